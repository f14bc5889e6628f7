/*
 * Converts between the meters' normalised values and the figures reported from them, and condenses
 * a run of readings into a Summary. SummaryAccumulator takes one reading per block through add(),
 * which updates the maxima and power sums for all time and, unless verdictOf() calls the reading
 * silent, the correlation figures for audible time. getSummary() turns those sums into decibels
 * and percentages without changing them, so it can be called between adds.
 */
#include "Readings.h"

#include <cmath>
#include <limits>

namespace quorlen::meter
{

const char* meterId (Meter m) noexcept
{
    static constexpr const char* ids[] { "peakL", "peakR", "rmsL", "rmsR", "correlation",
                                         "midRms", "sideRms", "holdL", "holdR" };
    // The table is indexed by the enumerator, so its order has to follow Meter.
    return ids[(size_t) m];
}

const char* meterName (Meter m) noexcept
{
    static constexpr const char* names[] { "Peak L", "Peak R", "RMS L", "RMS R", "Correlation",
                                           "Mid RMS", "Side RMS", "Hold L", "Hold R" };
    return names[(size_t) m];
}

Verdict verdictOf (const Reading& r) noexcept
{
    if (juce::exactlyEqual (r[Meter::rmsL], 0.0f) && juce::exactlyEqual (r[Meter::rmsR], 0.0f))
        return Verdict::silent;

    const auto v = r[Meter::correlation];

    // Normalised 0.495 is a coefficient of -0.01 and 0.505 is +0.01; the two limits themselves
    // count as neutral.
    if (v < 0.495f)
        return Verdict::outOfPhase;

    if (v > 0.505f)
        return Verdict::inPhase;

    return Verdict::neutral;
}

const char* verdictText (Verdict v) noexcept
{
    switch (v)
    {
        case Verdict::silent:      return "SILENT";
        case Verdict::outOfPhase:  return "OUT OF PHASE";
        case Verdict::inPhase:     return "IN PHASE";
        case Verdict::neutral:     break;
    }

    return "NEUTRAL";
}

//==============================================================================
namespace
{
double powerOf (float normalised) noexcept
{
    // Exact 0 stands for no power at all, not for -120 dBFS. Above it, 0.5 is -60 dBFS, amplitude
    // 0.001 and power 0.000001.
    if (normalised <= 0.0f)
        return 0.0;

    const auto amplitude = std::pow (10.0, (double) toDecibels (normalised) / 20.0);
    return amplitude * amplitude;
}

float decibelsOfPower (double power) noexcept
{
    // The plug-in's scale ends at -120 dBFS; a mean below it reads as the floor, as the meter would.
    if (power <= 1.0e-12)
        return -120.0f;

    return (float) juce::jmin (0.0, 10.0 * std::log10 (power));
}

// The order fixes what each index of powerSums means; getSummary() reads 0 to 3 by the same order.
constexpr Meter rmsMeters[] { Meter::rmsL, Meter::rmsR, Meter::midRms, Meter::sideRms };
} // namespace

SummaryAccumulator::SummaryAccumulator (float threshold) noexcept : phaseThreshold (threshold)
{
    maxima.fill (0.0f);
}

void SummaryAccumulator::add (const Reading& r, int numSamples) noexcept
{
    const auto weight = (double) numSamples;

    for (size_t i = 0; i < maxima.size(); ++i)
        maxima[i] = juce::jmax (maxima[i], r.values[i]);

    for (size_t i = 0; i < powerSums.size(); ++i)
        powerSums[i] += weight * powerOf (r[rmsMeters[i]]);

    totalSamples += weight;

    const auto verdict = verdictOf (r);

    // Silent time has already gone into totalSamples, which lowers the out-of-phase percentage,
    // but it must not touch the correlation figures.
    if (verdict == Verdict::silent)
        return;

    const auto c = toCorrelation (r[Meter::correlation]);
    audibleSamples += weight;
    correlationSum += weight * (double) c;
    minCorrelation = juce::jmin (minCorrelation, c);

    if (c < phaseThreshold)
        outOfPhaseSamples += weight;
}

Summary SummaryAccumulator::getSummary() const noexcept
{
    const auto maxOf = [this] (Meter m) { return toDecibels (maxima[(size_t) m]); };
    const auto meanOf = [this] (size_t i)
    {
        return decibelsOfPower (totalSamples > 0 ? powerSums[i] / totalSamples : 0.0);
    };

    Summary s;
    s.maxPeak = { maxOf (Meter::peakL), maxOf (Meter::peakR) };
    s.maxHold = { maxOf (Meter::holdL), maxOf (Meter::holdR) };
    s.maxRms  = { maxOf (Meter::rmsL),  maxOf (Meter::rmsR) };
    s.meanRms = { meanOf (0), meanOf (1) };
    s.maxMid  = maxOf (Meter::midRms);
    s.meanMid = meanOf (2);
    s.maxSide = maxOf (Meter::sideRms);
    s.meanSide = meanOf (3);

    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // minCorrelation still holds its start value of 1 when nothing was audible, so NaN is returned
    // instead of a false reading.
    s.minCorrelation  = audibleSamples > 0 ? minCorrelation : nan;
    s.meanCorrelation = audibleSamples > 0 ? (float) (correlationSum / audibleSamples) : nan;

    if (totalSamples > 0)
    {
        s.outOfPhasePercent = 100.0 * outOfPhaseSamples / totalSamples;
        s.silentPercent     = 100.0 * (totalSamples - audibleSamples) / totalSamples;
    }

    return s;
}

} // namespace quorlen::meter
