// Writes a VST3 component state exactly as the built bundle saves it, for the state fuzzer's
// seed corpus (make-state-corpus.py). The bundle is loaded through the VST3 host, the settings
// and Bypass are set as a host sets them, as parameter changes in a process call, and what
// IComponent::getState writes goes to standard output.
//
//   quorlen_state_writer                                   a fresh instance's state
//   quorlen_state_writer HOLD_SECONDS DECAY_DB_PER_SECOND BYPASS(0|1)
#include "PluginFacts.h"
#include "Vst3Host.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace quorlen::test::vst3;
using namespace quorlen::test;

bool parseNumber (const char* text, double low, double high, double& value)
{
    char* end = nullptr;
    value = std::strtod (text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

/** One block of silence carrying the host's edits, as when a user moves the controls. */
bool applyEdits (Plugin& plugin, double holdSeconds, double decayDbPerSecond, double bypass)
{
    constexpr int blockSize = 64;

    if (! plugin.prepare (Vst::kSample32, 48000.0, blockSize))
        return false;

    ParameterChanges changes;
    changes.add (ParamId::peakHold, 0, peakHoldSetting.normalised (holdSeconds));
    changes.add (ParamId::decaySpeed, 0, decaySpeedSetting.normalised (decayDbPerSecond));
    changes.add (ParamId::bypass, 0, bypass);

    std::vector<float> left (blockSize), right (blockSize);
    const float* in[] { left.data(), right.data() };
    float* out[] { left.data(), right.data() };
    const auto result = plugin.process (in, out, blockSize, &changes, nullptr);
    plugin.release();
    return result == Steinberg::kResultOk;
}

} // namespace

int main (int argc, char** argv)
{
    double hold = 0.0, decay = 0.0, bypass = 0.0;

    if (argc != 1 && (argc != 4
                      || ! parseNumber (argv[1], peakHoldSetting.minimum, peakHoldSetting.maximum, hold)
                      || ! parseNumber (argv[2], decaySpeedSetting.minimum, decaySpeedSetting.maximum, decay)
                      || ! parseNumber (argv[3], 0.0, 1.0, bypass)
                      || (bypass != 0.0 && bypass != 1.0)))
    {
        std::fprintf (stderr, "usage: quorlen_state_writer [HOLD_SECONDS(0..5) DECAY_DB_PER_SECOND(6..72) BYPASS(0|1)]\n");
        return 2;
    }

    std::string error;
    auto module = Module::load (defaultBundlePath(), error);
    auto plugin = module != nullptr ? Plugin::create (module, error) : nullptr;

    if (plugin == nullptr)
    {
        std::fprintf (stderr, "quorlen_state_writer: cannot load %s: %s\n", defaultBundlePath().c_str(), error.c_str());
        return 1;
    }

    if (argc == 4 && ! applyEdits (*plugin, hold, decay, bypass))
    {
        std::fprintf (stderr, "quorlen_state_writer: the plug-in refused the edits\n");
        return 1;
    }

    const auto state = plugin->getState();

    if (state.empty() || std::fwrite (state.data(), 1, state.size(), stdout) != state.size() || std::fflush (stdout) != 0)
    {
        std::fprintf (stderr, "quorlen_state_writer: no state written\n");
        return 1;
    }

    return 0;
}
