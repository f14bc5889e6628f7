// The measurement engine: a rolling 50 ms window of sample pairs with running sums of their
// products, decaying peak envelopes and held peaks, turned into nine display values per block.
// Everything here runs on the audio thread (or in prepareToPlay) and neither allocates
// nor locks once the window has been sized. Included only by Quorlen.cpp.
#pragma once

#include "MeasurementKernel.h"
#include "MeterParameters.h"
#include "QuorlenProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

/** Linear amplitude to the display scale: 0 is -120 dBFS and below, 1 is 0 dBFS and above. */
float meterScale (double amplitude) noexcept
{
    if (amplitude <= 1.0e-6)
        return 0.0f;

    if (amplitude >= 1.0)
        return 1.0f;

    return static_cast<float> ((std::log10 (amplitude) * 20.0 + 120.0) / 120.0);
}

/** The four RMS levels and the correlation coefficient that the window's five sums give,
    over a window of n sample pairs. */
WindowReadings readingsOf (const Products& sums, double n) noexcept
{
    const auto rmsOf = [n] (double sum) { return std::sqrt ((sum > 0.0 ? sum : 0.0) / n); };

    WindowReadings r;
    r.rmsLeft  = rmsOf (sums.squareL);
    r.rmsRight = rmsOf (sums.squareR);
    r.rmsMid   = rmsOf (sums.midSquare);
    r.rmsSide  = rmsOf (sums.sideSquare);

    if (r.rmsLeft > 1.0e-6 && r.rmsRight > 1.0e-6)
        r.coefficient = juce::jlimit (-1.0, 1.0, (sums.productLR / n) / (r.rmsRight * r.rmsLeft));

    return r;
}

/** Whether two numbers have the same bits: unlike ==, tells 0 from -0, and a NaN equals itself. */
template <typename Number>
bool sameBits (Number a, Number b) noexcept
{
    return std::memcmp (&a, &b, sizeof (Number)) == 0;
}

/** A parameter's plain value, or its default when the value is not finite. The VST3 client
    passes a host's normalised value straight through, so a NaN from the host becomes a NaN
    setting, and one NaN decay factor would leave the held peaks NaN until the next reset. */
double usableSetting (const juce::AudioParameterFloat& parameter) noexcept
{
    const float value = parameter.get();

    if (std::isfinite (value))
        return static_cast<double> (value);

    const juce::AudioProcessorParameter& base = parameter;
    return static_cast<double> (parameter.convertFrom0to1 (base.getDefaultValue()));
}

/** The highest sample rate measured: 64 times 48 kHz, far above any converter's, where the
    window still takes a few megabytes. A host that claims more (or infinity) is not believed:
    rather than ask for a window of gigabytes, the engine stays unprepared, so the audio passes
    untouched and the meters rest at their defaults until a usable rate arrives. */
constexpr double maxMeasuredSampleRateHz = 3072000.0;

//==============================================================================
void Quorlen::prepareToPlay (double sampleRate, int)
{
    sampleRateHz = sampleRate > 0.0 ? sampleRate : 48000.0;

    if (sampleRateHz <= maxMeasuredSampleRateHz)
    {
        const int cells = juce::roundToInt (sampleRateHz * 0.05);
        window.assign (cells > 1 ? static_cast<std::size_t> (cells) : 1u, WindowCell {});
    }
    else
    {
        window.clear();
    }

    state = {};
    decayFactorKnown = false;
    readingsFrom = {};
    readings = {};

    // Everything is cleared anyway, so a reset requested before now has nothing left to do.
    resetParam->resetPending.exchange (false);

    for (int slot = 0; slot < numMeterSlots; ++slot)
        publishMeter (slot, meterParams[(size_t) slot]->getDefaultValue());
}

void Quorlen::publishMeter (int slot, float value)
{
    auto* meter = meterParams[(size_t) slot];

    // The engine is the value's only writer, so reading it tells what was published last, and
    // an unchanged value costs no locked exchange.
    const float previous = meter->meterValue.load (std::memory_order_relaxed);

    if (sameBits (previous, value))
        return;

    // Readers need only this one value, which a release store gives them; the default order
    // would make it a locked exchange on x86, one more read-modify-write with every change.
    meter->meterValue.store (value, std::memory_order_release);

    // Only a change reaches the host; a NaN on either side counts as one.
    if (! juce::exactlyEqual (previous, value))
        meter->setValueNotifyingHost (value);
}

float Quorlen::displayLevel (int slot, double amplitude) noexcept
{
    auto& last = lastLevels[(size_t) slot];

    if (! sameBits (last.amplitude, amplitude))
        last = { amplitude, meterScale (amplitude) };

    return last.display;
}

double Quorlen::decayFactorFor (double decayDbPerSecond) noexcept
{
    if (! decayFactorKnown || ! juce::exactlyEqual (decayDbPerSecond, decaySettingUsed))
    {
        decaySettingUsed = decayDbPerSecond;
        decayFactorUsed = std::pow (10.0, -decayDbPerSecond / (sampleRateHz * 20.0));
        decayFactorKnown = true;
    }

    return decayFactorUsed;
}

template <typename SampleType>
void Quorlen::measureBlock (const juce::AudioBuffer<SampleType>& buffer)
{
    if (window.empty() || buffer.getNumChannels() < 2)
        return;

    const juce::ScopedNoDenormals noDenormals;

    // Read first: the exchange is a locked operation, and a reset is rarely pending.
    if (resetParam->resetPending.load() && resetParam->resetPending.exchange (false))
    {
        state.heldPeakL = state.heldPeakR = 0.0;
        state.holdCountdownL = state.holdCountdownR = 0;
    }

    const std::int32_t holdSamples = juce::roundToInt (usableSetting (*peakHoldParam) * sampleRateHz);
    const double decayFactor = decayFactorFor (usableSetting (*decaySpeedParam));

    const auto windowLength = static_cast<std::uint64_t> (window.size());
    const KernelSetup setup { window.data(), windowLength, decayFactor, holdSamples };
    measureSamples (buffer.getReadPointer (0), buffer.getReadPointer (1), buffer.getNumSamples(), setup, state);

    if (! sameBits (readingsFrom, state.windowSums))
    {
        readingsFrom = state.windowSums;
        readings = readingsOf (state.windowSums, static_cast<double> (windowLength));
    }

    publishMeter (peakL,       displayLevel (peakL, state.peakEnvelopeL));
    publishMeter (peakR,       displayLevel (peakR, state.peakEnvelopeR));
    publishMeter (rmsL,        displayLevel (rmsL, readings.rmsLeft));
    publishMeter (rmsR,        displayLevel (rmsR, readings.rmsRight));
    publishMeter (correlation, static_cast<float> ((readings.coefficient + 1.0) * 0.5));
    publishMeter (midRms,      displayLevel (midRms, readings.rmsMid));
    publishMeter (sideRms,     displayLevel (sideRms, readings.rmsSide));
    publishMeter (holdL,       displayLevel (holdL, state.heldPeakL));
    publishMeter (holdR,       displayLevel (holdR, state.heldPeakR));
}

} // namespace
