// The Quorlen bundle hosted through JUCE's VST3 hosting, driven as an offline host drives it:
// prepared at a file's sample rate, fed in blocks, its meters read after each block.
#pragma once

#include "Readings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace quorlen::meter
{

class HostedPlugin
{
public:
    /** Loads the bundle. On failure returns nullptr and says why in `error`. */
    static std::unique_ptr<HostedPlugin> load (const juce::File& bundle, juce::String& error);

    ~HostedPlugin();

    /** Sets Peak Hold (parameter 0) or Decay Speed (parameter 1) to a plain value through the
        parameter's own text conversion, as a host's text entry does. Returns an error text when
        the value lies outside the parameter's range. */
    juce::String setPlainValue (int parameterIndex, double plainValue);

    /** The parameter's current value as the plug-in writes it, with its unit: "1.00 s". */
    juce::String describeParameter (int parameterIndex) const;

    /** A full restart at this rate: the plug-in clears its measurements and meters. */
    void prepare (double sampleRate, int maximumBlockSize);

    /** One process call on two channels of `numSamples` samples; the audio is left as it is. */
    void process (float* const* stereo, int numSamples);

    /** The nine meters, read with getValue as a host reads them. */
    Reading readMeters() const noexcept;

    juce::AudioPluginInstance& getInstance() noexcept  { return *instance; }
    const juce::File& getBundle() const noexcept       { return bundle; }

private:
    HostedPlugin (const juce::File&, std::unique_ptr<juce::AudioPluginInstance>);

    static juce::String checkIsQuorlen (juce::AudioPluginInstance&);

    juce::File bundle;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::array<juce::AudioProcessorParameter*, numMeters> meters {};
    juce::MidiBuffer midi;
};

} // namespace quorlen::meter
