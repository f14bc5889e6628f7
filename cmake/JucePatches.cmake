# The project carries a few fixes to JUCE's VST3 client (patches/juce/, applied by
# tools/fetch-juce.sh to the fetched tree). A tree of the user's own is never modified: this
# only checks whether each fix is there, and says plainly which host-boundary faults the
# plug-in keeps without it.
function(quorlen_check_juce_patches juce_dir)
    set(patch_dir "${PROJECT_SOURCE_DIR}/patches/juce")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch_dir}/series")

    find_program(QUORLEN_PATCH_TOOL patch)
    if(NOT QUORLEN_PATCH_TOOL)
        message(WARNING "Quorlen: the 'patch' tool (Debian package patch) is missing, so the JUCE tree "
                        "cannot be checked for the project's VST3 client fixes")
        return()
    endif()

    file(STRINGS "${patch_dir}/series" series REGEX "^[^#]")
    list(TRANSFORM series STRIP)

    # A copy of just the files the series changes, in which the fixes are taken out again, last
    # first, as later patches can change the context of earlier ones. A fix is present when its
    # patch comes out cleanly.
    set(copy "${CMAKE_BINARY_DIR}/juce-patch-check")
    file(REMOVE_RECURSE "${copy}")
    foreach(name IN LISTS series)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch_dir}/${name}")
        file(STRINGS "${patch_dir}/${name}" targets REGEX "^\\+\\+\\+ b/")
        foreach(target IN LISTS targets)
            string(REGEX REPLACE "^\\+\\+\\+ b/([^\t\r]*).*" "\\1" target "${target}")
            get_filename_component(folder "${copy}/${target}" DIRECTORY)
            if(EXISTS "${juce_dir}/${target}")
                file(COPY "${juce_dir}/${target}" DESTINATION "${folder}")
            endif()
        endforeach()
    endforeach()

    set(reversed_series ${series})
    list(REVERSE reversed_series)
    set(missing 0)
    foreach(name IN LISTS reversed_series)
        execute_process(COMMAND "${QUORLEN_PATCH_TOOL}" -d "${copy}" -p1 --reverse --batch --force
                                --fuzz=0 --quiet --no-backup-if-mismatch --reject-file=-
                        INPUT_FILE "${patch_dir}/${name}"
                        RESULT_VARIABLE reversed OUTPUT_QUIET ERROR_QUIET)
        if(NOT reversed EQUAL 0)
            file(STRINGS "${patch_dir}/${name}" description LIMIT_COUNT 1 REGEX "^Description: ")
            string(REPLACE "Description: " "" description "${description}")
            message(WARNING "Quorlen: ${juce_dir} lacks the fix patches/juce/${name} (${description}); "
                            "the built plug-in keeps that host-boundary fault")
            math(EXPR missing "${missing} + 1")
        endif()
    endforeach()
    file(REMOVE_RECURSE "${copy}")

    list(LENGTH series total)
    if(missing EQUAL 0)
        message(STATUS "Quorlen: the JUCE tree carries all ${total} of the project's VST3 client fixes")
    endif()
endfunction()
