# The project carries a few fixes to JUCE (patches/juce/, applied by tools/fetch-juce.sh to the
# fetched tree). This checks that a tree carries each of them, on every configuration: a fetched
# tree that lacks one, or holds only some (a cached tree from before the series changed, or one
# edited by hand), stops the configuration, since building it would ship a fault that the series
# mends. A tree of the user's own is never modified, and a missing fix there is only a warning
# that says plainly which host-boundary fault the plug-in keeps without it.
#
#   quorlen_check_juce_patches(JUCE_DIR PATCH_DIR SCRATCH_DIR REQUIRED|WARN)
#
# Usable in script mode too (tests/build/ calls it so).
function(quorlen_check_juce_patches juce_dir patch_dir scratch mode)
    if(mode STREQUAL "REQUIRED")
        set(severity FATAL_ERROR)
    else()
        set(severity WARNING)
    endif()

    find_program(QUORLEN_PATCH_TOOL patch)
    if(NOT QUORLEN_PATCH_TOOL)
        message(${severity} "Quorlen: the 'patch' tool (Debian package patch) is missing, so the JUCE tree "
                            "cannot be checked for the project's fixes")
        return()
    endif()

    file(STRINGS "${patch_dir}/series" series REGEX "^[^#]")
    list(TRANSFORM series STRIP)
    list(FILTER series EXCLUDE REGEX "^$")

    # A copy of just the files the series changes, in which the fixes are taken out again, last
    # first, as later patches can change the context of earlier ones. A fix is present when its
    # patch comes out cleanly.
    set(copy "${scratch}/juce-patch-check")
    file(REMOVE_RECURSE "${copy}")
    foreach(name IN LISTS series)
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
    set(missing "")
    foreach(name IN LISTS reversed_series)
        execute_process(COMMAND "${QUORLEN_PATCH_TOOL}" -d "${copy}" -p1 --reverse --batch --force
                                --fuzz=0 --quiet --no-backup-if-mismatch --reject-file=-
                        INPUT_FILE "${patch_dir}/${name}"
                        RESULT_VARIABLE reversed OUTPUT_QUIET ERROR_QUIET)
        if(NOT reversed EQUAL 0)
            file(STRINGS "${patch_dir}/${name}" description LIMIT_COUNT 1 REGEX "^Description: ")
            string(REPLACE "Description: " "" description "${description}")
            list(APPEND missing "patches/juce/${name} (${description})")
        endif()
    endforeach()
    file(REMOVE_RECURSE "${copy}")

    list(LENGTH series total)
    if(NOT missing)
        message(STATUS "Quorlen: the JUCE tree carries all ${total} of the project's fixes")
    elseif(mode STREQUAL "REQUIRED")
        list(REVERSE missing)
        list(JOIN missing "\n  " missing)
        message(FATAL_ERROR "Quorlen: the fetched JUCE tree ${juce_dir} does not carry the project's patch "
                            "series; it lacks\n  ${missing}\nRemove ${juce_dir} and configure again to "
                            "fetch and patch a fresh tree.")
    else()
        foreach(fix IN LISTS missing)
            message(WARNING "Quorlen: ${juce_dir} lacks the fix ${fix}; the built plug-in keeps that "
                            "host-boundary fault")
        endforeach()
    endif()
endfunction()
