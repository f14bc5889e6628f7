// The plug-in object a host creates: stereo buses, the twelve parameters, the property
// answers and the measurement engine's state. Included only by Quorlen.cpp.
#pragma once

#include "MeasurementKernel.h"
#include "MeterParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <vector>

namespace
{

//==============================================================================
class Quorlen final : public juce::AudioProcessor
{
public:
    Quorlen();
    ~Quorlen() override = default;

    //==============================================================================
    const juce::String getName() const override                 { return "Quorlen 7c41e2d0"; }

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override                           {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midiMessages) override;

    bool supportsDoublePrecisionProcessing() const override    { return true; }
    double getTailLengthSeconds() const override               { return 0.0; }
    bool acceptsMidi() const override                          { return false; }
    bool producesMidi() const override                         { return false; }
    bool isMidiEffect() const override                         { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override                            { return true; }

    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    const juce::String getProgramName (int) override           { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // Written once in the constructor; the base owns the parameters themselves.
    juce::AudioParameterFloat* peakHoldParam = nullptr;
    juce::AudioParameterFloat* decaySpeedParam = nullptr;
    ResetAction* resetParam = nullptr;
    std::array<OutputMeter*, numMeterSlots> meterParams {};

private:
    template <typename SampleType>
    void measureBlock (const juce::AudioBuffer<SampleType>& buffer);

    void publishMeter (int slot, float value);
    float displayLevel (int slot, double amplitude) noexcept;

    double decayFactorFor (double decayDbPerSecond) noexcept;

    // Measurement state, touched only by prepareToPlay and measureBlock.
    std::vector<WindowCell> window;
    EngineState state;
    double sampleRateHz = 48000.0;

    // The decay setting rarely changes, so its per-sample factor is kept until it does.
    double decaySettingUsed = 0.0, decayFactorUsed = 1.0;
    bool decayFactorKnown = false;

    // A level that has not moved since the last block (silence, a held peak, a steady tone)
    // keeps its display value instead of taking another logarithm. 0 shows as 0, so the first
    // pair is already true.
    struct ScaledLevel { double amplitude = 0.0; float display = 0.0f; };
    std::array<ScaledLevel, numMeterSlots> lastLevels {};

    // The same for the window's sums: while they keep their bits (silence, a steady tone), the
    // levels and the correlation they give are kept rather than taken again through four
    // square roots and a chain of divisions. All-zero sums give all-zero readings.
    Products readingsFrom;
    WindowReadings readings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Quorlen)
};

} // namespace
