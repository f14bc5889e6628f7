// What the host-level test files share: the module, loaded once for the whole program as in a
// DAW, and the VST3 parameter IDs that hosts store in projects and automation.
#pragma once

#include "Vst3Host.h"

#include <memory>

namespace quorlen::host::test
{

/** The loaded bundle; a global test environment loads it before the first test. */
std::shared_ptr<Module>& theModule();

namespace ParamId
{
constexpr Vst::ParamID peakHold = 3165055, decaySpeed = 1983986861, reset = 108404047,
                       peakL = 106539853, peakR = 106539859, rmsL = 3504564, rmsR = 3504570,
                       correlation = 1706464642, midRms = 1073124912, sideRms = 2085212353,
                       holdL = 99459949, holdR = 99459955, bypass = 1652125811;
}

} // namespace quorlen::host::test
