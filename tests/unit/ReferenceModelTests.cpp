// The measurement engine against the slow reference model of ReferenceModel.h, fed the same
// audio, compared after every block within the model's stated tolerance. The audio is the soak's
// segmented signal in segments of at most six windows, so a few seconds hold every kind of it.
#include "ProcessorFixture.h"
#include "ReferenceModel.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

using namespace quorlen::test;

//==============================================================================
/** Block lengths: many 0 and 1, mostly short, sometimes longer than the window. */
int nextBlockLength (std::mt19937_64& random, int windowLength)
{
    const auto roll = random() % 100;
    if (roll < 10) return 0;
    if (roll < 20) return 1;
    if (roll < 50) return 2 + (int) (random() % 63);
    if (roll < 85) return 65 + (int) (random() % 960);
    return 1 + (int) (random() % (std::uint64_t) (3 * windowLength + 8));
}

struct Deviation
{
    double level = 0.0, correlationValue = 0.0, peak = 0.0;
    long long blocks = 0, samples = 0, widened = 0;
};

template <typename SampleType>
Deviation compareWithReference (double sampleRate, std::uint64_t seed, long long totalSamples, double rePrepareRate)
{
    auto processor = makeProcessor();
    auto* holdParameter  = dynamic_cast<juce::AudioParameterFloat*> (processor->getParameters()[peakHoldIndex]);
    auto* decayParameter = dynamic_cast<juce::AudioParameterFloat*> (processor->getParameters()[decaySpeedIndex]);
    EXPECT_NE (holdParameter, nullptr);
    EXPECT_NE (decayParameter, nullptr);
    if (holdParameter == nullptr || decayParameter == nullptr)
        return {};

    ReferenceModel reference;
    processor->prepareToPlay (sampleRate, 512);
    reference.prepare (sampleRate);

    std::mt19937_64 random (seed ^ 0x9e3779b97f4a7c15ULL);
    Random signalRandom (seed);
    SegmentedSignal source (signalRandom, sampleRate > 0.0 ? sampleRate : 48000.0, reference.windowLength(),
                            6LL * reference.windowLength());
    source.setDoublePrecision (std::is_same_v<SampleType, double>);
    juce::AudioBuffer<SampleType> buffer (2, 3 * 9600 + 8);
    juce::MidiBuffer midi;
    Deviation worst;
    int failures = 0;
    bool rePrepared = false;

    static constexpr float holds[] = { 0.0f, 0.01f, 0.05f, 0.2f, 1.0f, 5.0f };

    while (worst.samples < totalSamples)
    {
        // Parameter edits and resets between blocks, as a host or the editor makes them.
        const auto roll = random() % 100;
        if (roll < 5)
            setPlain (*processor, peakHoldIndex, holds[random() % 6]);
        else if (roll < 10)
            setPlain (*processor, decaySpeedIndex, 6.0f + 66.0f * (float) (random() % 1000) / 999.0f);
        else if (roll < 15)
            parameter (*processor, resetIndex).setValueNotifyingHost (1.0f);

        // A full restart part way through, possibly at another rate.
        if (! rePrepared && rePrepareRate > 0.0 && worst.samples > totalSamples / 2)
        {
            rePrepared = true;
            processor->prepareToPlay (rePrepareRate, 512);
            reference.prepare (rePrepareRate);
        }

        const int length = nextBlockLength (random, reference.windowLength());
        buffer.setSize (2, length, false, false, true);
        for (int i = 0; i < length; ++i)
        {
            const auto pair = source.next();
            buffer.setSample (0, i, toSample<SampleType> (pair.first));
            buffer.setSample (1, i, toSample<SampleType> (pair.second));
        }

        // The reference reads the parameters and the reset as the engine does at the block's start.
        const float hold = holdParameter->get(), decay = decayParameter->get();
        if (roll >= 10 && roll < 15)
            reference.takeReset();

        processor->processBlock (buffer, midi);
        reference.process (buffer, hold, decay);
        ++worst.blocks;
        worst.samples += length;

        const auto expected = reference.expected();
        for (int slot = 0; slot < numSlots; ++slot)
        {
            const auto& e = expected[(size_t) slot];
            const double actual = parameter (*processor, peakLIndex + slot).getValue();
            const auto verdict = judge (slot, e, actual);

            if (! verdict.withinTolerance && failures++ < 10)
                ADD_FAILURE() << slotNames[slot] << " at " << sampleRate << " Hz, block " << worst.blocks
                              << " ending at sample " << worst.samples << ": engine " << actual << ", reference "
                              << e.centre << " (accepted " << e.low << " to " << e.high << (e.alsoHalf ? " or 0.5)" : ")");

            const double fromCentre = verdict.fromCentre;
            if (e.isWidened())
                ++worst.widened;
            else if (isPeakSlot (slot))
                worst.peak = std::max (worst.peak, fromCentre);
            else if (slot == correlation)
                worst.correlationValue = std::max (worst.correlationValue, fromCentre);
            else
                worst.level = std::max (worst.level, fromCentre);
        }
    }

    std::cout << "[ reference ] " << (sizeof (SampleType) == 4 ? "float" : "double") << " at " << sampleRate
              << " Hz: " << worst.blocks << " blocks, " << worst.samples << " samples; largest deviation where the"
              << " bound is a point: level " << worst.level << ", correlation " << worst.correlationValue
              << ", peak/hold " << worst.peak << "; widened checks " << worst.widened << std::endl;

    // Only the signal decides where the model widens a bound (after a drop of some 80 dB within a
    // window, or around huge samples), and these signals do that rarely. A comparison in which
    // many checks were widened would let a real error through unnoticed, so their share is bounded.
    const long long checks = worst.blocks * numSlots;
    EXPECT_LE (worst.widened * 10, checks) << worst.widened << " of " << checks << " checks had a widened bound";
    return worst;
}

template <typename T>
class ReferenceModelComparison : public ::testing::Test {};

using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE (ReferenceModelComparison, SampleTypes);

TYPED_TEST (ReferenceModelComparison, At48000Hz)
{
    compareWithReference<TypeParam> (48000.0, 1, 48000 * 6, 0.0);
}

TYPED_TEST (ReferenceModelComparison, At44100HzThenRePreparedAt96000Hz)
{
    compareWithReference<TypeParam> (44100.0, 2, 44100 * 6, 96000.0);
}

TYPED_TEST (ReferenceModelComparison, AtTinyWindowLengths)
{
    compareWithReference<TypeParam> (70.0, 3, 20000, 0.0);   // N = 4
    compareWithReference<TypeParam> (50.0, 4, 20000, 0.0);   // N = 2
    compareWithReference<TypeParam> (8.0, 5, 20000, 22050.0);   // N = 1, then 1102
}

// The model itself on independently known figures, so that agreement above means something.
TEST (ReferenceModelSelfCheck, KnownFigures)
{
    ReferenceModel model;
    EXPECT_EQ ((model.prepare (22050.0), model.windowLength()), 1102);
    EXPECT_EQ ((model.prepare (70.0), model.windowLength()), 4);
    EXPECT_EQ ((model.prepare (50.0), model.windowLength()), 2);
    EXPECT_EQ ((model.prepare (8.0), model.windowLength()), 1);
    EXPECT_EQ ((model.prepare (-1.0), model.windowLength()), 2400);

    model.prepare (48000.0);
    juce::AudioBuffer<double> buffer (2, 1200);
    for (int i = 0; i < 1200; ++i)
    {
        buffer.setSample (0, i, 0.5);
        buffer.setSample (1, i, 0.5);
    }
    model.process (buffer, 1.0f, 24.0f);
    EXPECT_NEAR (model.expected()[rmsL].centre, 0.924743, 1.0e-6);
    model.process (buffer, 1.0f, 24.0f);
    const auto e = model.expected();
    EXPECT_NEAR (e[rmsL].centre, 0.949828, 1.0e-6);
    EXPECT_NEAR (e[correlation].centre, 1.0, 1.0e-6);
    EXPECT_NEAR (e[sideRms].centre, 0.0, 1.0e-12);
    EXPECT_LT (e[rmsL].high - e[rmsL].low, 1.0e-9);

    // Past 2N samples the model keeps only the latest pairs: 0.25 for a full window, then half
    // a window of silence, reads -12.04 dBFS, then sqrt (0.0625 / 2) = -15.05 dBFS.
    for (int i = 0; i < 1200; ++i)
    {
        buffer.setSample (0, i, 0.25);
        buffer.setSample (1, i, -0.25);
    }
    model.process (buffer, 1.0f, 24.0f);
    model.process (buffer, 1.0f, 24.0f);
    EXPECT_NEAR (model.expected()[rmsL].centre, 0.899657, 1.0e-6);
    EXPECT_NEAR (model.expected()[correlation].centre, 0.0, 1.0e-6);
    buffer.clear();
    model.process (buffer, 1.0f, 24.0f);
    EXPECT_NEAR (model.expected()[rmsR].centre, 0.874571, 1.0e-6);
    EXPECT_NEAR (model.expected()[midRms].centre, 0.0, 1.0e-12);
}

} // namespace
