# How a plug-in of this project is built, in one place: the product and the host benchmark's
# pass-through are both made by it, so that the benchmark compares like with like.
#
#   quorlen_add_vst3(TARGET name PRODUCT_NAME "name" PLUGIN_CODE Abcd CATEGORIES Fx SOURCES file...)
#
# The identity that every plug-in of the project shares (company, manufacturer code, version) is
# the caller's QUORLEN_COMPANY_NAME, QUORLEN_MANUFACTURER_CODE and PROJECT_VERSION. Afterwards
# <TARGET>_BUNDLE holds the path of the built bundle, as a generator expression, for every folder
# of the build.
function(quorlen_add_vst3)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;PRODUCT_NAME;PLUGIN_CODE;CATEGORIES" "SOURCES")

    juce_add_plugin(${arg_TARGET}
        PRODUCT_NAME "${arg_PRODUCT_NAME}"
        COMPANY_NAME "${QUORLEN_COMPANY_NAME}"
        COMPANY_WEBSITE ""
        COMPANY_EMAIL ""
        VERSION ${PROJECT_VERSION}
        PLUGIN_MANUFACTURER_CODE ${QUORLEN_MANUFACTURER_CODE}
        PLUGIN_CODE ${arg_PLUGIN_CODE}
        FORMATS VST3
        IS_SYNTH FALSE
        NEEDS_MIDI_INPUT FALSE
        NEEDS_MIDI_OUTPUT FALSE
        IS_MIDI_EFFECT FALSE
        EDITOR_WANTS_KEYBOARD_FOCUS FALSE
        VST3_CATEGORIES ${arg_CATEGORIES}
        COPY_PLUGIN_AFTER_BUILD FALSE)

    target_sources(${arg_TARGET} PRIVATE ${arg_SOURCES})
    quorlen_instrument_module(${arg_TARGET}_VST3)

    # The measurements are exact by design: a compiler that fused a multiply and an add (one
    # rounding instead of two) would change published values, so no path of ours may contract.
    set_source_files_properties(${arg_SOURCES} PROPERTIES
        COMPILE_OPTIONS $<$<NOT:$<CXX_COMPILER_ID:MSVC>>:-ffp-contract=off>)

    # No plug-in here replaces an older one, so the VST3 factory lists the component and the
    # controller and no compatibility class (an option the project's JUCE patches add).
    target_compile_definitions(${arg_TARGET}
        PUBLIC
            JUCE_WEB_BROWSER=0
            JUCE_USE_CURL=0
            JUCE_VST3_CAN_REPLACE_VST2=0
            JUCE_VST3_LIST_COMPATIBILITY_CLASS=0)

    target_link_libraries(${arg_TARGET}
        PRIVATE
            juce::juce_audio_processors
            juce::juce_gui_basics
        PUBLIC
            juce::juce_recommended_config_flags
            juce::juce_recommended_warning_flags)

    # A Linux module exports its VST3 entry points and nothing else.
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
        set(module_exports "${PROJECT_SOURCE_DIR}/source/ModuleExports.map")
        target_link_options(${arg_TARGET}_VST3 PRIVATE "LINKER:--version-script=${module_exports}")
        set_property(TARGET ${arg_TARGET}_VST3 APPEND PROPERTY LINK_DEPENDS "${module_exports}")
    endif()

    set(${arg_TARGET}_BUNDLE
        "$<TARGET_GENEX_EVAL:${arg_TARGET}_VST3,$<TARGET_PROPERTY:${arg_TARGET}_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
        CACHE INTERNAL "The built bundle of ${arg_TARGET}")
endfunction()
