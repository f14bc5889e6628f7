// The Quorlen plug-in module: one translation unit, so that its classes stay private to it
// and createPluginFilter is the only symbol the framework's plug-in client needs.
//
//   MeterParameters.h     the nine output meters, the Reset trigger and their texts
//   QuorlenProcessor.h    the processor: buses, parameters, property answers
//   MeasurementEngine.h   the rolling-window measurements on the audio thread
//   SettingsChunk.h       the settings a host stores in its project
//   QuorlenPanel.h        the editor

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "MeterParameters.h"
#include "QuorlenProcessor.h"
#include "MeasurementEngine.h"
#include "SettingsChunk.h"
#include "QuorlenPanel.h"

namespace
{

/** The framework's texts for a user setting, except that a typed text is read with
    readLeadingNumber, so that an overlong exponent typed into a host cannot overflow
    the framework's reader. */
juce::AudioParameterFloatAttributes userSettingAttributes (const juce::String& label)
{
    return juce::AudioParameterFloatAttributes()
               .withLabel (label)
               .withValueFromStringFunction ([] (const juce::String& text) { return static_cast<float> (readLeadingNumber (text)); });
}

Quorlen::Quorlen()
    : juce::AudioProcessor (BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    peakHoldParam = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Peak Hold",
                                                   juce::NormalisableRange<float> (0.0f, 5.0f, 0.01f, 1.0f), 1.0f,
                                                   userSettingAttributes ("s"));
    addParameter (peakHoldParam);

    decaySpeedParam = new juce::AudioParameterFloat (juce::ParameterID { "decaySpeed", 1 }, "Decay Speed",
                                                     juce::NormalisableRange<float> (6.0f, 72.0f, 0.1f, 1.0f), 24.0f,
                                                     userSettingAttributes ("dB/s"));
    addParameter (decaySpeedParam);

    resetParam = new ResetAction();
    addParameter (resetParam);

    for (int slot = 0; slot < numMeterSlots; ++slot)
    {
        meterParams[(size_t) slot] = new OutputMeter (slot);
        addParameter (meterParams[(size_t) slot]);
    }

    setLatencySamples (0);
}

void Quorlen::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    measureBlock (buffer);
    midiMessages.clear();
}

void Quorlen::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages)
{
    measureBlock (buffer);
    midiMessages.clear();
}

bool Quorlen::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.inputBuses.size() == 1
        && layouts.outputBuses.size() == 1
        && layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

juce::AudioProcessorEditor* Quorlen::createEditor()
{
    return new QuorlenPanel (*this);
}

} // namespace

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Quorlen();
}
