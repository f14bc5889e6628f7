# quorlen-meter's loudness comes from Debian's libebur128, compiled here from the source package
# of this machine's release (tools/fetch-libebur128.sh) with the project's own patches
# (patches/libebur128/): they make its filter and sums take the two channels of a stereo file
# side by side, and change no result. tests/meter holds every reading to Debian's own build, bit
# for bit. A tree of the user's own (QUORLEN_EBUR128_DIR) is built as it is.
set(QUORLEN_EBUR128_DIR "" CACHE PATH
    "A libebur128 1.2 source tree to build quorlen-meter's loudness with; empty fetches Debian's source package")

# The tree built, also read by packaging/ for its licence.
set(QUORLEN_EBUR128_SOURCE "${QUORLEN_EBUR128_DIR}")
if(NOT QUORLEN_EBUR128_SOURCE)
    # The script is quick once the tree is there; run at every configuration, it unpacks a fresh
    # tree when the series has changed.
    file(GLOB ebur128_patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/patches/libebur128/*")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ebur128_patches})
    quorlen_fetch_debian_source(fetch-libebur128.sh "set QUORLEN_EBUR128_DIR to a libebur128 1.2 tree instead"
                                QUORLEN_EBUR128_SOURCE)
endif()

if(NOT EXISTS "${QUORLEN_EBUR128_SOURCE}/ebur128/ebur128.c")
    message(FATAL_ERROR "${QUORLEN_EBUR128_SOURCE} holds no libebur128 source (ebur128/ebur128.c)")
endif()
message(STATUS "Quorlen: building libebur128 from ${QUORLEN_EBUR128_SOURCE}")

add_library(quorlen_ebur128 STATIC "${QUORLEN_EBUR128_SOURCE}/ebur128/ebur128.c")
target_include_directories(quorlen_ebur128 SYSTEM PUBLIC "${QUORLEN_EBUR128_SOURCE}/ebur128")
# Compiled with the compiler's defaults, as Debian compiles it (a default such as whether a
# multiply and an add may fuse differs between architectures, and must match Debian's there).
target_link_libraries(quorlen_ebur128 PUBLIC m)
set_target_properties(quorlen_ebur128 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Debian's own build of the library (package libebur128-dev), which the tests hold the one above
# to and the loudness benchmark times beside it.
if(QUORLEN_BUILD_TESTS)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QUORLEN_DEBIAN_EBUR128 REQUIRED IMPORTED_TARGET GLOBAL libebur128)
endif()
