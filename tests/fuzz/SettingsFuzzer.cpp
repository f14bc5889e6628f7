// libFuzzer target: arbitrary bytes as a stored settings chunk, restored into one live processor.
// Whatever the bytes, restoring must not crash, must not overflow the stack of a restoring
// thread with a small stack, and must leave both settings finite, inside their ranges and on
// their steps. Any failure stops the run with a trap, which libFuzzer reports as a finding.
#include "SmallStackThread.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{

juce::AudioProcessor& processor()
{
    // Created once, as a host keeps one instance and restores state into it again and again.
    static const std::unique_ptr<juce::AudioProcessor> instance (createPluginFilter());
    return *instance;
}

[[noreturn]] void fail() { __builtin_trap(); }

bool same (float a, float b) noexcept { return juce::exactlyEqual (a, b); }

/** Hosts restore state on worker threads whose stacks can be small. */
void restoreOnSmallStack (const std::uint8_t* data, int size)
{
    using namespace quorlen::test;

    if (runOnThreadWithStack (restoringStackBytes, [data, size] { processor().setStateInformation (data, size); }) != ThreadRun::returned)
        fail();
}

void checkSetting (juce::AudioProcessorParameter* parameter)
{
    auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

    if (ranged == nullptr)
        fail();

    const auto& range = ranged->getNormalisableRange();
    const float normalised = ranged->getValue();
    const float plain = ranged->convertFrom0to1 (normalised);

    if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
        fail();

    if (! std::isfinite (plain) || plain < range.start || plain > range.end)
        fail();

    // On the step: a whole number of intervals from the start, to single-precision accuracy.
    const double steps = (static_cast<double> (plain) - static_cast<double> (range.start)) / static_cast<double> (range.interval);

    if (std::abs (steps - std::round (steps)) > 1.0e-3)
        fail();

    // And settled there: snapping the value again changes nothing.
    if (! same (ranged->convertFrom0to1 (ranged->convertTo0to1 (plain)), plain))
        fail();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > static_cast<std::size_t> (std::numeric_limits<int>::max()))
        return 0;

    auto& p = processor();
    restoreOnSmallStack (data, static_cast<int> (size));

    const auto& parameters = p.getParameters();

    if (parameters.size() < 2)
        fail();

    checkSetting (parameters[0]);   // Peak Hold, 0 to 5 s in steps of 0.01
    checkSetting (parameters[1]);   // Decay Speed, 6 to 72 dB/s in steps of 0.1

    // What was restored saves as a chunk that restores to the same values.
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    const float hold = parameters[0]->getValue(), decay = parameters[1]->getValue();
    p.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));

    if (! same (parameters[0]->getValue(), hold) || ! same (parameters[1]->getValue(), decay))
        fail();

    return 0;
}
