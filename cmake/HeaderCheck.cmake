# Compiles each header on its own, in a translation unit that includes nothing else, so a header
# that leans on what another happened to include first fails the build instead of waiting for the
# day someone reorders the includes.
#
#   quorlen_add_header_check(NAME <target> HEADERS <header>... LIBRARIES <what they see>...)
function(quorlen_add_header_check)
    cmake_parse_arguments(check "" "NAME" "HEADERS;LIBRARIES" ${ARGN})
    set(sources "")

    foreach(header IN LISTS check_HEADERS)
        get_filename_component(header_path "${header}" ABSOLUTE)
        get_filename_component(header_name "${header}" NAME_WE)
        set(source "${CMAKE_CURRENT_BINARY_DIR}/${check_NAME}/${header_name}.cpp")
        file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header_path}\"\n")
        list(APPEND sources "${source}")
    endforeach()

    add_library(${check_NAME} OBJECT ${sources})
    target_link_libraries(${check_NAME} PRIVATE ${check_LIBRARIES})
    # Only whether each compiles alone matters here: no optimiser time. The plug-in's classes
    # live in an anonymous namespace, so a header that defines members of a class nothing in its
    # lone translation unit creates would warn that they are unused.
    target_compile_options(${check_NAME} PRIVATE $<IF:$<CXX_COMPILER_ID:MSVC>,/Od,-O0 -Wno-unused-function>)
endfunction()
