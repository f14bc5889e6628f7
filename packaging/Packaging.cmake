# Installing Quorlen as Linux users install plug-ins: a Debian package that CPack makes from this
# build (`cmake --build build --target package`). It puts the bundle in /usr/lib/vst3, the system
# folder VST3 hosts scan on Linux, quorlen-meter in /usr/bin with its man page, and the licences
# as Debian's copyright file; dpkg-shlibdeps finds the dependencies from the binaries themselves.
# `cmake --install` lays out the same tree under any prefix.

option(QUORLEN_PACKAGE "Install rules and the Debian package (needs help2man for the man page)" ON)

# A sanitizer build is for finding faults, never for shipping: no package is made from one.
set(QUORLEN_PACKAGE_ENABLED ${QUORLEN_PACKAGE})
if(QUORLEN_SANITIZER)
    set(QUORLEN_PACKAGE_ENABLED OFF)
endif()
if(NOT QUORLEN_PACKAGE_ENABLED)
    return()
endif()

set(QUORLEN_PACKAGE_NAME quorlen)
set(QUORLEN_MAINTAINER "Tembrik <packages@tembrik.invalid>")
get_target_property(quorlen_product_name Quorlen JUCE_PRODUCT_NAME)
set(QUORLEN_BUNDLE_NAME "${quorlen_product_name}.vst3")
set(quorlen_built_bundle
    "${Quorlen_BUNDLE}")
set(quorlen_packaging_dir "${PROJECT_BINARY_DIR}/packaging")

#==================================================================================================
# What is installed where. quorlen-meter finds the bundle at ../lib/vst3 from its own folder
# (meter/BundleLocation.cpp), so these two places move only together.

set(quorlen_bundle_destination "lib/vst3/${QUORLEN_BUNDLE_NAME}")

# The module itself through its target, so that the package's copy is stripped like any library
# (and not executable: a host loads it, nobody runs it); then the rest of the bundle, the
# moduleinfo.json hosts read without loading the module.
install(TARGETS Quorlen_VST3
        LIBRARY DESTINATION "${quorlen_bundle_destination}/Contents/${JUCE_TARGET_ARCHITECTURE}-linux"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY "${quorlen_built_bundle}/Contents/Resources"
        DESTINATION "${quorlen_bundle_destination}/Contents")

install(TARGETS quorlen-meter RUNTIME DESTINATION bin)

#==================================================================================================
# The man page, made from quorlen-meter's own --help by help2man, so it never says less than the
# program does; packaging/quorlen-meter.h2m.in adds what --help has no room for: where the bundle
# is looked for, examples, the licence.

find_program(QUORLEN_HELP2MAN help2man)
find_program(QUORLEN_GZIP gzip)
if(NOT QUORLEN_HELP2MAN OR NOT QUORLEN_GZIP)
    message(FATAL_ERROR "help2man and gzip make quorlen-meter's man page for the package: install "
                        "the Debian packages 'help2man' and 'gzip' (tools/setup.sh does), or "
                        "configure with -DQUORLEN_PACKAGE=OFF")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/quorlen-meter.h2m.in" "${quorlen_packaging_dir}/quorlen-meter.h2m" @ONLY)
set(quorlen_man_page "${quorlen_packaging_dir}/quorlen-meter.1")

add_custom_command(OUTPUT "${quorlen_man_page}.gz"
    COMMAND "${QUORLEN_HELP2MAN}" --no-info --section=1
            "--name=measure audio files through the Quorlen VST3 plug-in"
            "--include=${quorlen_packaging_dir}/quorlen-meter.h2m"
            "--output=${quorlen_man_page}"
            "$<TARGET_FILE:quorlen-meter>"
    # Debian's manuals are gzipped at the highest level, without a time stamp or name inside.
    COMMAND "${QUORLEN_GZIP}" -9 --no-name --force "${quorlen_man_page}"
    DEPENDS quorlen-meter "${quorlen_packaging_dir}/quorlen-meter.h2m"
    COMMENT "Writing quorlen-meter's man page from its --help"
    VERBATIM)
add_custom_target(quorlen_man_page ALL DEPENDS "${quorlen_man_page}.gz")

install(FILES "${quorlen_man_page}.gz" DESTINATION share/man/man1)

#==================================================================================================
# Debian's copyright file, in its machine-readable format: Quorlen's licence and those of the
# code JUCE compiles into both binaries, and libebur128's, compiled into quorlen-meter. The licence texts are read from LICENSE and from the
# JUCE tree being built, so they are always those of the code in the package.

# Debian's format sets a licence text one space in, with " ." for an empty line.
function(quorlen_debian_licence_text text out_var)
    string(REGEX REPLACE "[ \t\r]+\n" "\n" text "${text}")
    string(STRIP "${text}" text)
    # Twice: each pass marks every other line of a run of empty lines.
    string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
    string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
    string(REPLACE "\n" "\n " text "${text}")
    set(${out_var} " ${text}" PARENT_SCOPE)
endfunction()

# An MIT-style licence from a COPYING file: its text from "Permission is hereby granted" on, and
# its holders from its "Copyright" lines, a line each.
function(quorlen_mit_licence_from_copying file text_var holders_var)
    quorlen_licence_from_file("${file}" "Permission is hereby granted.*" licence)
    quorlen_debian_licence_text("${licence}" text)
    file(STRINGS "${file}" holders ENCODING UTF-8 REGEX "^Copyright ")
    list(TRANSFORM holders REPLACE "^Copyright [^ 0-9]* *" "")
    list(JOIN holders "\n " holders)
    set(${text_var} "${text}" PARENT_SCOPE)
    set(${holders_var} "${holders}" PARENT_SCOPE)
endfunction()

function(quorlen_licence_from_file file pattern out_var)
    file(READ "${file}" contents)
    string(REGEX MATCH "${pattern}" found "${contents}")
    if(NOT found)
        message(FATAL_ERROR "The package's copyright file quotes ${file}, which no longer holds the "
                            "expected licence text; check what it says now")
    endif()
    set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

file(READ "${PROJECT_SOURCE_DIR}/LICENSE" agpl)
quorlen_debian_licence_text("${agpl}" QUORLEN_AGPL_TEXT)

# The VST3 SDK's base library carries its BSD licence in each file's head, behind "// ".
quorlen_licence_from_file(
    "${QUORLEN_JUCE_SOURCE}/modules/juce_audio_processors/format_types/VST3_SDK/base/source/fstring.cpp"
    "// Redistribution and use[^\n]*\n(//[^\n]*\n)*// OF THE POSSIBILITY OF SUCH DAMAGE\\."
    vst3_base_licence)
string(REGEX REPLACE "(^|\n)//[ ]?" "\\1" vst3_base_licence "${vst3_base_licence}")
quorlen_debian_licence_text("${vst3_base_licence}" QUORLEN_VST3_BASE_LICENCE_TEXT)

quorlen_mit_licence_from_copying("${QUORLEN_JUCE_SOURCE}/modules/juce_graphics/fonts/harfbuzz/COPYING"
                                 QUORLEN_HARFBUZZ_LICENCE_TEXT QUORLEN_HARFBUZZ_COPYRIGHT)

# libebur128 is compiled into quorlen-meter; its MIT licence and holders are in its COPYING.
quorlen_mit_licence_from_copying("${QUORLEN_EBUR128_SOURCE}/COPYING"
                                 QUORLEN_EBUR128_LICENCE_TEXT QUORLEN_EBUR128_COPYRIGHT)

set(QUORLEN_JUCE_VERSION "${juce_version}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/copyright.in" "${quorlen_packaging_dir}/copyright" @ONLY)
install(FILES "${quorlen_packaging_dir}/copyright" DESTINATION "share/doc/${QUORLEN_PACKAGE_NAME}")

# The package's history, which Debian asks of every package that has a documentation folder.
# A new version needs its entry in packaging/changelog: the package tests compare the two.
set(quorlen_changelog "${quorlen_packaging_dir}/changelog")
add_custom_command(OUTPUT "${quorlen_changelog}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_LIST_DIR}/changelog" "${quorlen_changelog}"
    COMMAND "${QUORLEN_GZIP}" -9 --no-name --force "${quorlen_changelog}"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/changelog"
    VERBATIM)
add_custom_target(quorlen_changelog ALL DEPENDS "${quorlen_changelog}.gz")
install(FILES "${quorlen_changelog}.gz" DESTINATION "share/doc/${QUORLEN_PACKAGE_NAME}")

#==================================================================================================
# The package.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORLEN_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Tembrik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORLEN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stereo analysis VST3 plug-in and command-line meter")
set(CPACK_PACKAGE_DESCRIPTION
"Quorlen is a stereo analysis VST3 effect. The audio passes through bit for
bit while it measures sample peak, RMS, mid and side RMS, the stereo
correlation and held peaks over a 50 ms window; the readings are published to
the host as nine read-only meter parameters and drawn by the plug-in's editor.

quorlen-meter measures audio files through the same plug-in from the command
line, with loudness and true peak (EBU R128), JSON and CSV output, and gates
for pipelines.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORLEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps reads the libraries both binaries link and names the packages that hold them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
