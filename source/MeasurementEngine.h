// The measurement engine: a rolling 50 ms window of sample pairs with running sums of their
// products, decaying peak envelopes and held peaks, turned into nine display values per block.
// Everything here runs on the audio thread (or in prepareToPlay) and neither allocates
// nor locks once the window has been sized. Included only by Quorlen.cpp.
#pragma once

#include "MeterParameters.h"
#include "QuorlenProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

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

/** Non-finite samples count as silence; the limit keeps every square and sum finite. */
double sanitiseSample (double sample) noexcept
{
    if (! std::isfinite (sample))
        return 0.0;

    // A finite sample, so min and max give what the comparisons would, without branches.
    constexpr double limit = 1.0e100;
    return std::min (std::max (sample, -limit), limit);
}

/** The same for a float, which can never reach the limit: only the finiteness test remains. */
double sanitiseSample (float sample) noexcept
{
    return std::isfinite (sample) ? static_cast<double> (sample) : 0.0;
}

/** One channel's decaying envelope and held peak, advanced by one sample of magnitude m. */
void followPeak (double m, double decayFactor, std::int32_t holdSamples,
                 double& envelope, double& heldPeak, std::int32_t& holdCountdown) noexcept
{
    const double fallen = decayFactor * envelope;
    envelope = fallen > m ? fallen : m;

    if (holdCountdown > 0)
        --holdCountdown;
    else
        heldPeak = decayFactor * heldPeak;

    // A sample reaching the held value re-arms the hold, so a steady peak is held indefinitely.
    if (m > 1.0e-6 && m >= heldPeak)
    {
        heldPeak = m;
        holdCountdown = holdSamples;
    }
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

Products productsOf (double l, double r) noexcept
{
    const double mid  = (l + r) * 0.5;
    const double side = (l - r) * 0.5;
    return { l * l, r * r, mid * mid, side * side, l * r };
}

/** a = (p - e) + a for the running sums: the difference is formed first, as the replaced
    cell's share must leave the sum exactly as it entered. */
void replaceInSums (Products& sums, const Products& added, const Products& removed) noexcept
{
    sums.squareL    = (added.squareL    - removed.squareL)    + sums.squareL;
    sums.squareR    = (added.squareR    - removed.squareR)    + sums.squareR;
    sums.midSquare  = (added.midSquare  - removed.midSquare)  + sums.midSquare;
    sums.sideSquare = (added.sideSquare - removed.sideSquare) + sums.sideSquare;
    sums.productLR  = (added.productLR  - removed.productLR)  + sums.productLR;
}

void addToSums (Products& sums, const Products& added) noexcept
{
    sums.squareL    = added.squareL    + sums.squareL;
    sums.squareR    = added.squareR    + sums.squareR;
    sums.midSquare  = added.midSquare  + sums.midSquare;
    sums.sideSquare = added.sideSquare + sums.sideSquare;
    sums.productLR  = added.productLR  + sums.productLR;
}

/** Advances the engine by one sample pair. */
void measureSample (double l, double r, WindowCell* window, std::uint64_t windowLength,
                    double decayFactor, std::int32_t holdSamples, EngineState& s) noexcept
{
    const auto added = productsOf (l, r);
    auto& cell = window[s.writeIndex];
    replaceInSums (s.windowSums, added, productsOf (cell.left, cell.right));
    addToSums (s.freshSums, added);
    cell = { l, r };

    // At the wrap the running sums give way to sums formed by additions alone over exactly
    // the cells now in the window, so rounding error cannot outlive one window period.
    if (++s.writeIndex == windowLength)
    {
        s.writeIndex = 0;
        s.windowSums = s.freshSums;
        s.freshSums = {};
    }

    followPeak (std::abs (l), decayFactor, holdSamples, s.peakEnvelopeL, s.heldPeakL, s.holdCountdownL);
    followPeak (std::abs (r), decayFactor, holdSamples, s.peakEnvelopeR, s.heldPeakR, s.holdCountdownR);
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

    // Everything is cleared anyway, so a reset requested before now has nothing left to do.
    resetParam->resetPending.exchange (false);

    for (int slot = 0; slot < numMeterSlots; ++slot)
        publishMeter (slot, meterParams[(size_t) slot]->getDefaultValue());
}

void Quorlen::publishMeter (int slot, float value)
{
    auto* meter = meterParams[(size_t) slot];
    const float previous = meter->meterValue.exchange (value);

    // Only a change reaches the host; a NaN on either side counts as one.
    if (! juce::exactlyEqual (previous, value))
        meter->setValueNotifyingHost (value);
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
    auto s = state;

    if (resetParam->resetPending.exchange (false))
    {
        s.heldPeakL = s.heldPeakR = 0.0;
        s.holdCountdownL = s.holdCountdownR = 0;
    }

    const std::int32_t holdSamples = juce::roundToInt (usableSetting (*peakHoldParam) * sampleRateHz);
    const double decayFactor = decayFactorFor (usableSetting (*decaySpeedParam));

    const SampleType* left  = buffer.getReadPointer (0);
    const SampleType* right = buffer.getReadPointer (1);
    const auto windowLength = static_cast<std::uint64_t> (window.size());
    auto* cells = window.data();

    for (int i = 0; i < buffer.getNumSamples(); ++i)
        measureSample (sanitiseSample (left[i]), sanitiseSample (right[i]), cells, windowLength, decayFactor, holdSamples, s);

    state = s;

    const auto n = static_cast<double> (windowLength);
    const auto rmsOf = [n] (double sum) { return std::sqrt ((sum > 0.0 ? sum : 0.0) / n); };

    const double rmsLeft  = rmsOf (s.windowSums.squareL);
    const double rmsRight = rmsOf (s.windowSums.squareR);
    const double rmsMid   = rmsOf (s.windowSums.midSquare);
    const double rmsSide  = rmsOf (s.windowSums.sideSquare);
    const double meanLR   = s.windowSums.productLR / n;

    double coefficient = 0.0;

    if (rmsLeft > 1.0e-6 && rmsRight > 1.0e-6)
        coefficient = juce::jlimit (-1.0, 1.0, meanLR / (rmsRight * rmsLeft));

    publishMeter (peakL,       meterScale (s.peakEnvelopeL));
    publishMeter (peakR,       meterScale (s.peakEnvelopeR));
    publishMeter (rmsL,        meterScale (rmsLeft));
    publishMeter (rmsR,        meterScale (rmsRight));
    publishMeter (correlation, static_cast<float> ((coefficient + 1.0) * 0.5));
    publishMeter (midRms,      meterScale (rmsMid));
    publishMeter (sideRms,     meterScale (rmsSide));
    publishMeter (holdL,       meterScale (s.heldPeakL));
    publishMeter (holdR,       meterScale (s.heldPeakR));
}

} // namespace
