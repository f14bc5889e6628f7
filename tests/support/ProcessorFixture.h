// The processor in the test's own process: made as the plug-in client makes it, its parameters
// by index, and blocks of audio to push through it. For programs that link the plug-in's code
// (quorlen_plugin_code), whose JUCE this compiles against.
#pragma once

#include "PluginFacts.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace quorlen::test
{

inline std::unique_ptr<juce::AudioProcessor> makeProcessor()
{
    return std::unique_ptr<juce::AudioProcessor> (createPluginFilter());
}

inline juce::AudioProcessorParameter& parameter (juce::AudioProcessor& p, int index)
{
    return *p.getParameters()[index];
}

inline juce::RangedAudioParameter& rangedParameter (juce::AudioProcessor& p, int index)
{
    return *dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[index]);
}

/** The nine meters' published values, in slot order. */
inline std::vector<float> meterValues (juce::AudioProcessor& p)
{
    std::vector<float> values;
    for (int i = peakLIndex; i <= holdRIndex; ++i)
        values.push_back (parameter (p, i).getValue());
    return values;
}

/** Sets a user parameter from its plain value, as a host or control would. */
inline void setPlain (juce::AudioProcessor& p, int index, float plainValue)
{
    auto& ranged = rangedParameter (p, index);
    ranged.setValueNotifyingHost (ranged.convertTo0to1 (plainValue));
}

/** Runs one block of the given left and right samples, at either precision. */
template <typename SampleType>
void processStereo (juce::AudioProcessor& p, const std::vector<SampleType>& left, const std::vector<SampleType>& right)
{
    const int n = (int) left.size();
    juce::AudioBuffer<SampleType> buffer (2, n);
    for (int i = 0; i < n; ++i)
    {
        buffer.setSample (0, i, left[(size_t) i]);
        buffer.setSample (1, i, right[(size_t) i]);
    }
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

} // namespace quorlen::test
