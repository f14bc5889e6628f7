# Runs the configuration's check of a JUCE tree against the patch series on its own:
#   cmake -DSOURCE=<project> -DJUCE=<tree> -DSCRATCH=<folder> -DMODE=REQUIRED|WARN -P CheckJuceTree.cmake
include("${SOURCE}/cmake/JucePatches.cmake")
quorlen_check_juce_patches("${JUCE}" "${SOURCE}/patches/juce" "${SCRATCH}" "${MODE}")
