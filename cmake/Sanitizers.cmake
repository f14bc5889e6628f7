# The instrumented builds, in one place. QUORLEN_SANITIZER names the instrumentation, and every
# object of the build gets it: the plug-in's code, its bundle, JUCE's modules, the VST3 SDK and the
# test programs, so that a fault inside the framework on the plug-in's behalf is caught too.
#
#   address   AddressSanitizer, UBSan and LeakSanitizer, with the framework's assertions compiled
#             in and logged (tools/sanitizer-tests.sh reads the log)
#   thread    ThreadSanitizer (tools/tsan-tests.sh)
#   fuzzer    libFuzzer's coverage hooks with AddressSanitizer and UBSan, with clang; the two fuzz
#             targets become libFuzzer programs (tools/fuzz.sh)
#
# An instrumented build keeps line tables only, so that reports name file and line and the
# framework stays affordable to compile (the address build also compiles at -O1); NDEBUG keeps
# JUCE in its shipped configuration. It builds no benchmarks and no package, and the heap-allocation tests, which
# replace malloc, are left to the plain build. Included once, before any target is made.
set(QUORLEN_SANITIZER "" CACHE STRING "Instrument the whole build: address, thread or fuzzer (empty: none)")
set_property(CACHE QUORLEN_SANITIZER PROPERTY STRINGS "" address thread fuzzer)

# The bundle, instrumented for the fuzzer, leaves the sanitizers' and libFuzzer's hooks for the
# program that loads it to provide (clang puts their runtimes only into executables), so the
# framework's -Wl,--no-undefined cannot hold for it.
function(quorlen_instrument_module target)
    if(QUORLEN_SANITIZER STREQUAL "fuzzer")
        get_target_property(options ${target} LINK_OPTIONS)
        list(REMOVE_ITEM options "-Wl,--no-undefined")
        set_property(TARGET ${target} PROPERTY LINK_OPTIONS "${options}")
    endif()
endfunction()

if(NOT QUORLEN_SANITIZER)
    return()
endif()

if(QUORLEN_SANITIZER STREQUAL "address")
    # float-cast-overflow: a sample or setting that does not fit its integer is undefined too.
    set(sanitizer_flags -fsanitize=address,undefined,float-cast-overflow)
    set(optimisation -O1)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-DJUCE_LOG_ASSERTIONS=1>
                        "$<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/tests/sanitizers/juce-assertion-log.h>")
elseif(QUORLEN_SANITIZER STREQUAL "thread")
    set(sanitizer_flags -fsanitize=thread)
    set(optimisation -O2)
elseif(QUORLEN_SANITIZER STREQUAL "fuzzer")
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "QUORLEN_SANITIZER=fuzzer needs clang (libFuzzer); configure with the fuzz preset")
    endif()
    # Coverage hooks everywhere; libFuzzer's own main goes only into the fuzz targets
    # (tests/fuzz/). Every report stops the run.
    set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
    set(optimisation -O2)
    add_compile_options(-fsanitize=fuzzer-no-link)
else()
    message(FATAL_ERROR "QUORLEN_SANITIZER is '${QUORLEN_SANITIZER}'; it takes address, thread or fuzzer")
endif()

# UBSan stays recoverable in the address build so that its suppression file works; the run's
# options still halt at the first report.
add_compile_options(${sanitizer_flags} -fno-omit-frame-pointer)
add_link_options(${sanitizer_flags})

if(NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
foreach(language C CXX)
    set(CMAKE_${language}_FLAGS_RELWITHDEBINFO "${optimisation} -g1 -DNDEBUG" CACHE STRING "" FORCE)
endforeach()

set(QUORLEN_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
set(QUORLEN_ALLOCATION_TESTS OFF CACHE BOOL "" FORCE)
