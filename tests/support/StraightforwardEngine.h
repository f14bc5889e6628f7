// The measurement engine in its first, straightforward form, kept as an oracle: one window cell
// of five products per sample pair, every piece of state a member, one sample at a time, in
// double precision under flush-to-zero and denormals-are-zero as the plug-in measures. The
// shipped engine stores and orders its work differently for speed, and must publish exactly
// what this one publishes, bit for bit, and notify exactly the meters this one changes: the unit
// tests hold the processor to it block by block, the host-level tests the loaded bundle's output
// parameter changes call by call. Nothing here ships, and nothing here uses JUCE.
//
// ReferenceModel.h is the other model, on purpose a different one: written from the documented
// algorithm with the window summed afresh, it agrees with the engine within a stated error bound
// rather than bit for bit, so a rounding this one shares with the engine cannot hide there.
#pragma once

#include "PluginFacts.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quorlen::test
{

class StraightforwardEngine final
{
public:
    static constexpr int numMeters = numSlots;

    /** As the processor's prepareToPlay: the window sized and cleared, every meter at rest. A
        rate above the highest the plug-in measures leaves the window empty and the meters at rest. */
    void prepare (double sampleRate);

    void requestReset() noexcept     { resetPending = true; }

    /** One block, with the settings' plain values as the engine would use them (a NaN setting
        already replaced by its default). Returns which meters changed, in slot order. */
    std::array<bool, numMeters> measureBlock (const float* left, const float* right, int numSamples,
                                              double holdSeconds, double decayDbPerSecond);
    std::array<bool, numMeters> measureBlock (const double* left, const double* right, int numSamples,
                                              double holdSeconds, double decayDbPerSecond);

    /** The nine published values, in slot order. */
    const std::array<float, numMeters>& values() const noexcept   { return published; }

    /** Which meters changed since the last call (a preparation's fall to rest included), as JUCE's
        VST3 client reports them to the host once per process call; clears the marks. */
    std::array<bool, numMeters> takeChanges() noexcept;

private:
    struct Products
    {
        double squareL = 0.0, squareR = 0.0, midSquare = 0.0, sideSquare = 0.0, productLR = 0.0;
    };

    template <typename SampleType>
    std::array<bool, numMeters> measure (const SampleType* left, const SampleType* right, int numSamples,
                                         double holdSeconds, double decayDbPerSecond);

    std::array<bool, numMeters> publish (const std::array<float, numMeters>& values) noexcept;

    std::vector<Products> window;
    Products windowSums, freshSums;
    std::uint64_t writeIndex = 0;
    double sampleRateHz = 48000.0;
    double peakEnvelopeL = 0.0, peakEnvelopeR = 0.0;
    double heldPeakL = 0.0, heldPeakR = 0.0;
    std::int32_t holdCountdownL = 0, holdCountdownR = 0;
    bool resetPending = false;
    std::array<float, numMeters> published { restingValue (0), restingValue (1), restingValue (2),
                                             restingValue (3), restingValue (4), restingValue (5),
                                             restingValue (6), restingValue (7), restingValue (8) };
    std::array<bool, numMeters> changedSinceTaken {};
};

} // namespace quorlen::test
