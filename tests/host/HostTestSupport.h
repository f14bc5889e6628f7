// What the host-level test files share: the module, loaded once for the whole program as in a
// DAW. The plug-in's parameter IDs and other facts come from PluginFacts.h.
#pragma once

#include "Vst3Host.h"

#include <memory>

namespace quorlen::host::test
{

/** The loaded bundle; a global test environment loads it before the first test. */
std::shared_ptr<Module>& theModule();

} // namespace quorlen::host::test
