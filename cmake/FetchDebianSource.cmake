# Runs one of the fetch scripts (tools/fetch-juce.sh, tools/fetch-libebur128.sh), which fetch a
# Debian source package, apply the project's patches to it and print the tree's path on their last
# line; stops the configuration with HINT when one fails.
function(quorlen_fetch_debian_source script hint out_var)
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/tools/${script}"
                    OUTPUT_VARIABLE fetched RESULT_VARIABLE fetch_result
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT fetch_result EQUAL 0)
        message(FATAL_ERROR "tools/${script} failed; ${hint}")
    endif()
    string(REGEX REPLACE ".*\n" "" fetched "${fetched}")
    set(${out_var} "${fetched}" PARENT_SCOPE)
endfunction()
