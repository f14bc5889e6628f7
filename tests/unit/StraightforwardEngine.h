// The measurement engine in its first, straightforward form, kept as an oracle: one window cell
// of five products per sample pair, every piece of state a member, one sample at a time. The
// shipped engine stores and orders its work differently for speed, and must publish exactly
// what this one publishes, bit for bit, and notify exactly the meters this one changes.
// Shared by the equivalence tests only; nothing here ships.
#pragma once

#include "PluginFacts.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorlen_test
{

class StraightforwardEngine final
{
public:
    static constexpr int numMeters = numSlots;

    /** As the processor's prepareToPlay: the window sized and cleared, every meter at rest. */
    void prepare (double sampleRate)
    {
        sampleRateHz = sampleRate > 0.0 ? sampleRate : 48000.0;

        if (sampleRateHz <= 3072000.0)
        {
            const int cells = juce::roundToInt (sampleRateHz * 0.05);
            window.assign (cells > 1 ? static_cast<std::size_t> (cells) : 1u, Products {});
        }
        else
        {
            window.clear();
        }

        windowSums = {};
        writeIndex = 0;
        freshSums = {};
        holdCountdownL = holdCountdownR = 0;
        heldPeakL = heldPeakR = 0.0;
        peakEnvelopeL = peakEnvelopeR = 0.0;
        resetPending = false;
        published = restingValues();
    }

    void requestReset() noexcept     { resetPending = true; }

    /** One block, with the settings' plain values as the engine would use them (a NaN setting
        already replaced by its default). Returns which meters changed, in slot order. */
    template <typename SampleType>
    std::array<bool, numMeters> measureBlock (const SampleType* left, const SampleType* right, int numSamples,
                                              double holdSeconds, double decayDbPerSecond)
    {
        std::array<bool, numMeters> changed {};

        if (window.empty())
            return changed;

        const juce::ScopedNoDenormals noDenormals;

        if (resetPending)
        {
            resetPending = false;
            heldPeakL = heldPeakR = 0.0;
            holdCountdownL = holdCountdownR = 0;
        }

        const std::int32_t holdSamples = juce::roundToInt (holdSeconds * sampleRateHz);
        const double decayFactor = std::pow (10.0, -decayDbPerSecond / (sampleRateHz * 20.0));
        const auto windowLength = static_cast<std::uint64_t> (window.size());

        for (int i = 0; i < numSamples; ++i)
        {
            const double l = sanitiseSample (static_cast<double> (left[i]));
            const double r = sanitiseSample (static_cast<double> (right[i]));
            const double mid  = (l + r) * 0.5;
            const double side = (l - r) * 0.5;
            const Products products { l * l, r * r, mid * mid, side * side, l * r };

            auto& cell = window[writeIndex];
            windowSums.squareL    = (products.squareL    - cell.squareL)    + windowSums.squareL;
            windowSums.squareR    = (products.squareR    - cell.squareR)    + windowSums.squareR;
            windowSums.midSquare  = (products.midSquare  - cell.midSquare)  + windowSums.midSquare;
            windowSums.sideSquare = (products.sideSquare - cell.sideSquare) + windowSums.sideSquare;
            windowSums.productLR  = (products.productLR  - cell.productLR)  + windowSums.productLR;
            freshSums.squareL    = products.squareL    + freshSums.squareL;
            freshSums.squareR    = products.squareR    + freshSums.squareR;
            freshSums.midSquare  = products.midSquare  + freshSums.midSquare;
            freshSums.sideSquare = products.sideSquare + freshSums.sideSquare;
            freshSums.productLR  = products.productLR  + freshSums.productLR;
            cell = products;

            if (++writeIndex == windowLength)
            {
                writeIndex = 0;
                windowSums = freshSums;
                freshSums = {};
            }

            followPeak (std::abs (l), decayFactor, holdSamples, peakEnvelopeL, heldPeakL, holdCountdownL);
            followPeak (std::abs (r), decayFactor, holdSamples, peakEnvelopeR, heldPeakR, holdCountdownR);
        }

        const auto n = static_cast<double> (windowLength);
        const auto rmsOf = [n] (double sum) { return std::sqrt ((sum > 0.0 ? sum : 0.0) / n); };

        const double rmsLeft  = rmsOf (windowSums.squareL);
        const double rmsRight = rmsOf (windowSums.squareR);
        const double rmsMid   = rmsOf (windowSums.midSquare);
        const double rmsSide  = rmsOf (windowSums.sideSquare);
        const double meanLR   = windowSums.productLR / n;

        double coefficient = 0.0;

        if (rmsLeft > 1.0e-6 && rmsRight > 1.0e-6)
            coefficient = juce::jlimit (-1.0, 1.0, meanLR / (rmsRight * rmsLeft));

        const std::array<float, numMeters> values { meterScale (peakEnvelopeL), meterScale (peakEnvelopeR),
                                                    meterScale (rmsLeft), meterScale (rmsRight),
                                                    static_cast<float> ((coefficient + 1.0) * 0.5),
                                                    meterScale (rmsMid), meterScale (rmsSide),
                                                    meterScale (heldPeakL), meterScale (heldPeakR) };

        for (size_t slot = 0; slot < values.size(); ++slot)
        {
            changed[slot] = ! juce::exactlyEqual (published[slot], values[slot]);
            published[slot] = values[slot];
        }

        return changed;
    }

    /** The nine published values, in slot order. */
    const std::array<float, numMeters>& values() const noexcept   { return published; }

private:
    struct Products
    {
        double squareL = 0.0, squareR = 0.0, midSquare = 0.0, sideSquare = 0.0, productLR = 0.0;
    };

    static std::array<float, numMeters> restingValues() noexcept
    {
        std::array<float, numMeters> values {};

        for (int slot = 0; slot < numMeters; ++slot)
            values[static_cast<std::size_t> (slot)] = restingValue (slot);

        return values;
    }

    static double sanitiseSample (double sample) noexcept
    {
        if (! std::isfinite (sample))
            return 0.0;

        constexpr double limit = 1.0e100;
        return sample < -limit ? -limit : (sample > limit ? limit : sample);
    }

    static void followPeak (double m, double decayFactor, std::int32_t holdSamples,
                            double& envelope, double& heldPeak, std::int32_t& holdCountdown) noexcept
    {
        const double fallen = decayFactor * envelope;
        envelope = fallen > m ? fallen : m;

        if (holdCountdown > 0)
            --holdCountdown;
        else
            heldPeak = decayFactor * heldPeak;

        if (m > 1.0e-6 && m >= heldPeak)
        {
            heldPeak = m;
            holdCountdown = holdSamples;
        }
    }

    std::vector<Products> window;
    Products windowSums, freshSums;
    std::uint64_t writeIndex = 0;
    double sampleRateHz = 48000.0;
    double peakEnvelopeL = 0.0, peakEnvelopeR = 0.0;
    double heldPeakL = 0.0, heldPeakR = 0.0;
    std::int32_t holdCountdownL = 0, holdCountdownR = 0;
    bool resetPending = false;
    std::array<float, numMeters> published = restingValues();
};

} // namespace quorlen_test
