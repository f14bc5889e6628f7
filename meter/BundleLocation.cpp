#include "BundleLocation.h"

namespace quorlen::meter
{

namespace
{
/** The program's own file, symbolic links resolved. JUCE's currentExecutableFile comes from
    argv[0] on Linux, which for a program started through PATH is a bare name that JUCE then
    takes as relative to the working directory; the kernel's link names the real file. */
juce::File runningProgram()
{
    return juce::File ("/proc/self/exe").getLinkedTarget();
}

/** The bundle built with this program; its file name is also the installed bundle's. */
juce::File builtBundle()
{
    return juce::File (QUORLEN_BUNDLE_PATH);
}
} // namespace

juce::File findDefaultBundle()
{
    // <prefix>/bin/quorlen-meter beside <prefix>/lib/vst3/<bundle>: the layout the package
    // installs, under /usr or under any folder it was unpacked into.
    const auto installed = runningProgram().getParentDirectory()
                                           .getSiblingFile ("lib")
                                           .getChildFile ("vst3")
                                           .getChildFile (builtBundle().getFileName());

    return installed.isDirectory() ? installed : builtBundle();
}

} // namespace quorlen::meter
