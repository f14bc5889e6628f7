# Steinberg's VST3 validator, built at build time from the SDK source that the test campaign keeps
# beside the project (QUORLEN_THIRD_PARTY_DIR, ../shared/third-party/ by default) and never copied
# into it: unpacked, patched (patches/vst3sdk/) and built under this build tree. A cross build
# builds it with the same toolchain, and the test runs it through the toolchain's emulator.
#
# quorlen_add_validator_test (NAME <test> BUNDLE <bundle> LABELS <labels...>)
#   registers a test that runs `validator -e` on the bundle and accepts the one known failure
#   (tests/validator/run-validator.sh). Where the source is absent, the test is still registered
#   and skips, saying so.

set(QUORLEN_THIRD_PARTY_DIR "${PROJECT_SOURCE_DIR}/../shared/third-party" CACHE PATH
    "Where the campaign's third-party validator sources are (vst3sdk-3.7.14-validator-src.tar.xz)")
get_filename_component(quorlen_validator_source
                       "${QUORLEN_THIRD_PARTY_DIR}/vst3sdk-3.7.14-validator-src.tar.xz" ABSOLUTE)

set(quorlen_validator_runner "${PROJECT_SOURCE_DIR}/tests/validator/run-validator.sh")

function(quorlen_add_validator_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;BUNDLE" "LABELS")

    if(NOT EXISTS "${quorlen_validator_source}")
        add_test(NAME ${arg_NAME} COMMAND ${quorlen_validator_runner} --absent "${quorlen_validator_source}")
        set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}" SKIP_RETURN_CODE 77)
        return()
    endif()

    if(NOT TARGET steinberg_validator)
        quorlen_build_validator()
    endif()

    get_property(validator GLOBAL PROPERTY quorlen_validator_program)
    add_test(NAME ${arg_NAME}
             COMMAND ${quorlen_validator_runner} "${validator}" "${arg_BUNDLE}" ${CMAKE_CROSSCOMPILING_EMULATOR})
    # Under Wine the extended tests take a few seconds; natively, about one.
    set_tests_properties(${arg_NAME} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT 300)
endfunction()

function(quorlen_build_validator)
    include(ExternalProject)

    # The series in order, as one PATCH_COMMAND: `patch ...` then `COMMAND patch ...` for each next.
    set(patches)
    file(STRINGS "${PROJECT_SOURCE_DIR}/patches/vst3sdk/series" series)
    foreach(patch IN LISTS series)
        if(patches)
            list(APPEND patches COMMAND)
        endif()
        list(APPEND patches patch --quiet -p1 -i "${PROJECT_SOURCE_DIR}/patches/vst3sdk/${patch}")
    endforeach()

    # Only the validator: no editor library, no example plug-ins or hosts, and no self-test run
    # after the link (a cross-built program cannot run there).
    set(sdk_options
        -DCMAKE_BUILD_TYPE=Release
        -DSMTG_ENABLE_VSTGUI_SUPPORT=OFF
        -DSMTG_ENABLE_VST3_PLUGIN_EXAMPLES=OFF
        -DSMTG_ENABLE_VST3_HOSTING_EXAMPLES=OFF
        -DSMTG_RUN_VST_VALIDATOR=OFF)
    # The SDK puts programs into bin/ on Windows and into bin/<build type>/ elsewhere.
    set(program_dir "bin/Release")
    set(suffix "")

    if(CMAKE_CROSSCOMPILING)
        # The SDK detects its platform before project(), from CMAKE_SYSTEM_NAME given here (and
        # patch 0001). The validator's entry point is wmain, which MinGW links with -municode: it
        # goes into the Release flags, since setting CMAKE_EXE_LINKER_FLAGS would replace the
        # toolchain's static runtime.
        list(APPEND sdk_options
            "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
            "-DCMAKE_SYSTEM_NAME=${CMAKE_SYSTEM_NAME}"
            -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-municode)
        set(program_dir "bin")
        set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
    endif()

    set(build_dir "${CMAKE_BINARY_DIR}/steinberg-validator/build")
    set(program "${build_dir}/${program_dir}/validator${suffix}")

    ExternalProject_Add(steinberg_validator
        PREFIX "${CMAKE_BINARY_DIR}/steinberg-validator"
        URL "${quorlen_validator_source}"
        # The source is run as a test tool: it must be the release it is named for.
        URL_HASH SHA256=52ad48ed0da8cd57876a6dd53e7614c23c7e90331194ebc00ec9b57b7352d875
        DOWNLOAD_EXTRACT_TIMESTAMP TRUE
        PATCH_COMMAND ${patches}
        BINARY_DIR "${build_dir}"
        CMAKE_GENERATOR Ninja
        CMAKE_ARGS ${sdk_options}
        # Two jobs, like the outer build: Ninja would otherwise start one per core here.
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target validator --parallel 2
        BUILD_BYPRODUCTS "${program}"
        INSTALL_COMMAND ""
        STEP_TARGETS build)

    set_property(GLOBAL PROPERTY quorlen_validator_program "${program}")
endfunction()
