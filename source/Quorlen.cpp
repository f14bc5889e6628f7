// The Quorlen plug-in module: one translation unit, so that its classes stay private to it
// and createPluginFilter is the only symbol the framework's plug-in client needs.
//
//   UserSettings.h        Peak Hold and Decay Speed: IDs, names, ranges, defaults, state keys
//   MeterParameters.h     the nine output meters, the Reset trigger and their texts
//   QuorlenProcessor.h    the processor: buses, parameters, property answers
//   MeasurementEngine.h   the rolling-window measurements on the audio thread
//   SettingsChunk.h       the settings a host stores in its project
//   QuorlenPanel.h        the editor

#include "UserSettings.h"
#include "MeterParameters.h"
#include "QuorlenProcessor.h"
#include "MeasurementEngine.h"
#include "SettingsChunk.h"
#include "QuorlenPanel.h"

namespace
{

/** A user setting's parameter, with the framework's texts, except that a typed text is read
    with readLeadingNumber, so that an overlong exponent typed into a host cannot overflow the
    framework's reader. The processor's base takes ownership. */
juce::AudioParameterFloat* createParameter (const UserSetting& setting)
{
    return new juce::AudioParameterFloat (juce::ParameterID { setting.parameterId, 1 }, setting.name,
                                          juce::NormalisableRange<float> (setting.minimum, setting.maximum, setting.step, 1.0f),
                                          setting.defaultValue,
                                          juce::AudioParameterFloatAttributes()
                                              .withLabel (setting.label)
                                              .withValueFromStringFunction ([] (const juce::String& text)
                                                                            { return static_cast<float> (readLeadingNumber (text)); }));
}

Quorlen::Quorlen()
    : juce::AudioProcessor (BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    peakHoldParam = createParameter (peakHoldSetting);
    addParameter (peakHoldParam);

    decaySpeedParam = createParameter (decaySpeedSetting);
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
