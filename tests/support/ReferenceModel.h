// A slow reference model of the measurement engine, written from the documented algorithm, and
// the tolerance within which the engine must agree with it. Shared by the unit comparison and
// the soak program, so both judge the engine by one model.
//
// The reference keeps the last 2N sanitised sample pairs in a ring (N is the window length) and,
// whenever asked for the expected values, recomputes each of the five window sums from the last
// N pairs with a plain loop: no running sums, no wrap. The N pairs before them are kept only for
// the error bound below. Envelopes and held peaks are followed sample by sample; meterScale is
// the display scale (0 at or below 1e-6, 1 at or above 1, else (20 log10 x + 120) / 120).
// Denormals: the engine runs each block with flush-to-zero and denormals-are-zero on, so a
// subnormal input reads as 0 and a subnormal result becomes 0; the reference (which runs with
// the CPU's default modes) does both explicitly.
//
// Tolerance. Peaks and held peaks are the same arithmetic in the same order, so they must agree
// to float rounding; they are checked to 1e-6. The window sums differ: the engine keeps running
// sums (a difference added per sample, replaced by a sum of additions at each wrap), the
// reference adds up the window afresh. Standard error analysis bounds the engine's sum error,
// since its last wrap, by (2N + 1) u B and the reference's own by N u B, where u = 2^-53 and B is
// the sum of |products| over the last 2N samples (the window at the last wrap and every cell
// written since lie within them); to first order and with a margin of 2 this gives
//     E = 4 (N + 1) DBL_EPSILON B + N DBL_MIN    (DBL_MIN: flushed differences).
// Each RMS (and the correlation) is checked against the interval of values that sums within E of
// the reference's give, widened by 1e-5 display units. For signals whose level is steady over two
// windows E/S is about 1e-11 or less, so the interval is a point and the check is |engine - ref| <= 1e-5
// (1e-5 display units is 0.0012 dB; the float rounding of a published value is 3e-8, and the
// summation-order difference is N eps relative, 0.036 N eps in display units). Only after a
// drop of more than about 80 dB within a window, or around values far above full scale, does E
// widen the interval: there the engine's running sum may still carry the loud samples' rounding
// until its next wrap, which the design accepts: the error cannot build up over more than one window.
#pragma once

#include "PluginFacts.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorlen::test
{

constexpr double displayTolerance = 1.0e-5;
constexpr double peakTolerance = 1.0e-6;

constexpr bool isPeakSlot (int slot) noexcept
{
    return slot == peakL || slot == peakR || slot == holdL || slot == holdR;
}

//==============================================================================
/** What FTZ does to a result: a subnormal becomes zero. */
inline double flush (double x) noexcept
{
    return std::fpclassify (x) == FP_SUBNORMAL ? 0.0 : x;
}

/** A sample as the engine sees it under DAZ: non-finite is silence, the limit is +-1e100. */
template <typename SampleType>
double sanitise (SampleType x) noexcept
{
    if (! std::isfinite (x) || std::fpclassify (x) == FP_SUBNORMAL)
        return 0.0;

    return std::clamp (static_cast<double> (x), -1.0e100, 1.0e100);
}

struct Products { double v[5]; };   // L*L, R*R, mid*mid, side*side, L*R

/** An accepted range of a published value, and whether 0.5 (no correlation) is also accepted. */
struct Expected
{
    double low = 0.0, high = 0.0, centre = 0.0;
    bool alsoHalf = false;

    /** True when the error bound has widened the range beyond a single value. */
    bool isWidened() const noexcept { return high - low > 1.0e-9 || alsoHalf; }
};

/** One published value judged against its expected range. */
struct Verdict
{
    bool withinTolerance = false;
    double fromCentre = 0.0;   // |engine - reference|, meaningful where the range is a point
};

inline Verdict judge (int slot, const Expected& e, double actual) noexcept
{
    const double tolerance = isPeakSlot (slot) ? peakTolerance : displayTolerance;
    const bool inRange = actual >= e.low - tolerance && actual <= e.high + tolerance;
    const bool isHalf = e.alsoHalf && std::abs (actual - 0.5) <= tolerance;
    return { inRange || isHalf, std::abs (actual - e.centre) };
}

//==============================================================================
class ReferenceModel
{
public:
    ReferenceModel() { prepare (48000.0); }

    void prepare (double sampleRate)
    {
        rate = sampleRate > 0.0 ? sampleRate : 48000.0;
        cells = std::max (1, static_cast<int> (std::nearbyint (rate * 0.05)));   // ties to even
        recent.assign (2 * static_cast<size_t> (cells), {});
        nextPair = 0;
        pairsSincePreparation = 0;
        envelope = { 0.0, 0.0 };
        held = { 0.0, 0.0 };
        countdown = { 0, 0 };
    }

    void takeReset()
    {
        held = { 0.0, 0.0 };
        countdown = { 0, 0 };
    }

    /** Starts a block: Peak Hold in seconds and Decay Speed in dB/s as the engine reads them. */
    void beginBlock (float holdSeconds, float decaySpeed)
    {
        holdSamples = static_cast<std::int32_t> (std::nearbyint (static_cast<double> (holdSeconds) * rate));
        decayFactor = std::pow (10.0, -static_cast<double> (decaySpeed) / (rate * 20.0));
    }

    /** One sample pair of the current block. */
    template <typename SampleType>
    void addSample (SampleType left, SampleType right)
    {
        const double l = sanitise (left);
        const double r = sanitise (right);
        recent[nextPair] = { l, r };
        nextPair = nextPair + 1 == recent.size() ? 0 : nextPair + 1;
        ++pairsSincePreparation;

        const double m[2] = { std::abs (l), std::abs (r) };
        for (size_t c = 0; c < 2; ++c)
        {
            const double fallen = flush (decayFactor * envelope[c]);
            envelope[c] = fallen > m[c] ? fallen : m[c];

            if (countdown[c] > 0)
                --countdown[c];
            else
                held[c] = flush (decayFactor * held[c]);

            if (m[c] > 1.0e-6 && m[c] >= held[c])
            {
                held[c] = m[c];
                countdown[c] = holdSamples;
            }
        }
    }

    /** One whole block, from any stereo buffer with getNumSamples() and getSample (channel, index),
        such as juce::AudioBuffer. */
    template <typename Buffer>
    void process (const Buffer& buffer, float holdSeconds, float decaySpeed)
    {
        beginBlock (holdSeconds, decaySpeed);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            addSample (buffer.getSample (0, i), buffer.getSample (1, i));
    }

    /** The nine values after the last sample, each as a range (with the bound E on the sums). */
    std::array<Expected, numSlots> expected() const
    {
        double sums[5] = {}, magnitudes[5] = {};

        // Cells before preparation's first N samples are zeros and add nothing.
        const auto stored = static_cast<size_t> (std::min<long long> (pairsSincePreparation, (long long) recent.size()));
        const size_t oldest = (nextPair + recent.size() - stored) % recent.size();

        for (size_t k = 0; k < stored; ++k)
        {
            const auto p = productsOf (recent[(oldest + k) % recent.size()]);
            const bool inWindow = k + static_cast<size_t> (cells) >= stored;
            for (size_t f = 0; f < 5; ++f)
            {
                magnitudes[f] += std::abs (p.v[f]);
                if (inWindow)
                    sums[f] += p.v[f];
            }
        }

        const double n = cells;
        double error[5];
        for (size_t f = 0; f < 5; ++f)
            error[f] = 4.0 * (n + 1.0) * DBL_EPSILON * magnitudes[f] + n * DBL_MIN;

        const auto rmsRange = [&] (size_t f)
        {
            return std::make_pair (std::sqrt (std::max (sums[f] - error[f], 0.0) / n),
                                   std::sqrt (std::max (sums[f] + error[f], 0.0) / n));
        };
        const auto level = [&] (size_t f)
        {
            const auto range = rmsRange (f);
            return Expected { meterScale (range.first), meterScale (range.second),
                              meterScale (std::sqrt (std::max (sums[f], 0.0) / n)), false };
        };
        const auto point = [] (double amplitude)
        {
            const double v = meterScale (amplitude);
            return Expected { v, v, v, false };
        };

        std::array<Expected, numSlots> e;
        e[peakL]   = point (envelope[0]);
        e[peakR]   = point (envelope[1]);
        e[rmsL]    = level (0);
        e[rmsR]    = level (1);
        e[midRms]  = level (2);
        e[sideRms] = level (3);
        e[holdL]   = point (held[0]);
        e[holdR]   = point (held[1]);
        e[correlation] = correlationRange (sums, error, rmsRange (0), rmsRange (1));
        return e;
    }

    int windowLength() const noexcept { return cells; }
    long long samplesSincePreparation() const noexcept { return pairsSincePreparation; }

private:
    static Products productsOf (std::pair<double, double> pair)
    {
        const double l = pair.first, r = pair.second;
        const double mid  = flush (flush (l + r) * 0.5);
        const double side = flush (flush (l - r) * 0.5);
        return { { flush (l * l), flush (r * r), flush (mid * mid), flush (side * side), flush (l * r) } };
    }

    /** c = meanLR / (rmsR rmsL) = sumLR / sqrt (sumL sumR), limited to [-1, 1], or 0 when an RMS
        is at or below 1e-6; published as (c + 1) / 2. */
    static Expected correlationRange (const double* sums, const double* error,
                                      std::pair<double, double> left, std::pair<double, double> right)
    {
        const auto publish = [] (double c) { return static_cast<double> (static_cast<float> ((std::clamp (c, -1.0, 1.0) + 1.0) * 0.5)); };

        const bool bothSurelyAbove = left.first > 1.0e-6 && right.first > 1.0e-6;
        const bool eitherSurelyBelow = left.second <= 1.0e-6 || right.second <= 1.0e-6;
        if (eitherSurelyBelow)
            return { 0.5, 0.5, 0.5, false };

        Expected e;
        e.alsoHalf = ! bothSurelyAbove;

        const double sL = sums[0], sR = sums[1], p = sums[4];
        e.centre = (sL > 0.0 && sR > 0.0) ? publish (p / std::sqrt (sL * sR)) : 0.5;

        const double denominatorLow  = std::sqrt (std::max (sL - error[0], 0.0) * std::max (sR - error[1], 0.0));
        const double denominatorHigh = std::sqrt ((sL + error[0]) * (sR + error[1]));
        const double pLow = p - error[4], pHigh = p + error[4];

        if (denominatorLow <= 0.0)
        {
            e.low = 0.0;
            e.high = 1.0;
            return e;
        }

        const double cLow  = pLow  >= 0.0 ? pLow  / denominatorHigh : pLow  / denominatorLow;
        const double cHigh = pHigh >= 0.0 ? pHigh / denominatorLow  : pHigh / denominatorHigh;
        e.low = publish (cLow);
        e.high = publish (cHigh);
        return e;
    }

    double rate = 48000.0;
    int cells = 2400;
    std::vector<std::pair<double, double>> recent;   // the last 2N pairs, oldest at nextPair once full
    size_t nextPair = 0;
    long long pairsSincePreparation = 0;
    std::int32_t holdSamples = 0;
    double decayFactor = 1.0;
    std::array<double, 2> envelope {}, held {};
    std::array<std::int32_t, 2> countdown {};
};

} // namespace quorlen::test
