// Where quorlen-meter finds the Quorlen bundle when the command line does not name one.
#pragma once

#include <juce_core/juce_core.h>

namespace quorlen::meter
{

/** The bundle to load when --plugin is not given.

    An installed quorlen-meter (the Debian package puts it in /usr/bin and the bundle in
    /usr/lib/vst3, where Linux hosts scan) uses the bundle at ../lib/vst3 from its own folder,
    so an unpacked copy of the package works wherever it lies. In a build tree there is no such
    folder, and the bundle built beside the program is used.
*/
juce::File findDefaultBundle();

} // namespace quorlen::meter
