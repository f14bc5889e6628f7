# Cross-building the Windows x64 module on Debian with Debian's MinGW-w64 (the posix thread
# model: JUCE's threads and std::thread need it). Used by the `windows` configure preset.
#
# What Debian's MinGW-w64 lacks comes from the project's cache (tools/fetch-mingw-w64-deps.sh,
# run from here on the first read): libpng and libjpeg-turbo cross-built statically from Debian's
# source packages, and the few Windows SDK headers that JUCE needs and mingw-w64 10 does not have,
# taken from the next Debian release's mingw-w64 headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Windows programs that the build runs (the framework's moduleinfo.json writer) and the tests run
# under Wine, in a Wine prefix of the build tree's own.
get_filename_component(quorlen_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${quorlen_root}/tools/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")

# The cached libraries and headers, prepared once per toolchain read in this process (CMake reads
# this file again for every compiler check).
if(NOT DEFINED ENV{QUORLEN_MINGW_W64_DEPS})
    execute_process(COMMAND "${quorlen_root}/tools/fetch-mingw-w64-deps.sh"
                    OUTPUT_VARIABLE deps RESULT_VARIABLE deps_result OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT deps_result EQUAL 0)
        message(FATAL_ERROR "tools/fetch-mingw-w64-deps.sh failed: the Windows cross build needs its libraries")
    endif()
    string(REGEX REPLACE ".*\n" "" deps "${deps}")
    set(ENV{QUORLEN_MINGW_W64_DEPS} "${deps}")
endif()
set(quorlen_mingw_deps "$ENV{QUORLEN_MINGW_W64_DEPS}")

set(CMAKE_FIND_ROOT_PATH "${quorlen_mingw_deps}" /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The newer SDK headers come first, then the cached libraries' headers; system include folders
# keep the framework's warnings about Windows headers quiet.
set(quorlen_mingw_includes "${quorlen_mingw_deps}/include-sdk" "${quorlen_mingw_deps}/include")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${quorlen_mingw_includes})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${quorlen_mingw_includes})

# Windows 10 1809's API set: the Direct2D and UI Automation interfaces JUCE uses.
set(quorlen_mingw_flags "-DNTDDI_VERSION=0x0A000006 -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_C_FLAGS_INIT "${quorlen_mingw_flags}")
set(CMAKE_CXX_FLAGS_INIT "${quorlen_mingw_flags}")

# A module a user's Windows loads as it is: the C and C++ runtimes and winpthreads linked in, so it
# needs no MinGW DLL beside it.
set(quorlen_mingw_link "-static -static-libgcc -static-libstdc++ -L${quorlen_mingw_deps}/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${quorlen_mingw_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${quorlen_mingw_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${quorlen_mingw_link}")

# GCC ignores the framework's `#pragma comment (lib, ...)`: the image libraries and the Windows
# import libraries it names are linked into every program and module instead.
set(quorlen_mingw_libraries
    -lpng16 -ljpeg -lz
    -ld2d1 -ld3d11 -ldcomp -ldwrite -ldxgi -ldxguid -ldwmapi -lsapi
    -lwinmm -lws2_32 -lwininet -lversion -lshlwapi -limm32 -lcomdlg32 -lcomctl32 -lole32 -loleaut32
    -luuid -lrpcrt4 -lshell32 -luser32 -lgdi32 -ladvapi32 -ldbghelp -lkernel32)
string(JOIN " " CMAKE_C_STANDARD_LIBRARIES ${quorlen_mingw_libraries})
string(JOIN " " CMAKE_CXX_STANDARD_LIBRARIES ${quorlen_mingw_libraries})
