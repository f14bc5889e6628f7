// The shipped engine against the straightforward one it replaced: on long, varied signals, at
// every sample rate the tests use, at both precisions, with random block sizes (0 and 1 among
// them), settings and Reset changed mid-run, and every awkward sample value, each block must
// publish bit-identical values and notify exactly the meters the straightforward engine changes.
// The per-sample kernel's two forms, scalar and two-lane, must also agree with each other.
#include "MeasurementKernel.h"
#include "ProcessorFixture.h"
#include "Signals.h"
#include "StraightforwardEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
using namespace quorlen::test;

constexpr int numMeters = StraightforwardEngine::numMeters;

/** Counts each meter's host notifications. */
struct ChangeRecorder final : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int parameterIndex, float) override
    {
        const int slot = parameterIndex - peakLIndex;
        if (slot >= 0 && slot < numMeters)
            ++counts[(size_t) slot];
    }

    void parameterGestureChanged (int, bool) override {}

    std::array<int, numMeters> counts {};
};

bool sameBits (float a, float b) noexcept
{
    return std::memcmp (&a, &b, sizeof (float)) == 0;
}

/** The value the engine uses for a setting: its plain value, or its default when not finite. */
double usedSetting (juce::AudioProcessor& p, int index)
{
    auto& setting = dynamic_cast<juce::AudioParameterFloat&> (*p.getParameters()[index]);
    const float value = setting.get();

    if (std::isfinite (value))
        return value;

    const juce::AudioProcessorParameter& base = setting;
    return setting.convertFrom0to1 (base.getDefaultValue());
}

/** The soak's segmented signal, as samples of one precision, in segments of up to 30,000 samples:
    every kind of signal the engine must treat alike, awkward sample values included. */
template <typename SampleType>
class Samples
{
public:
    Samples (unsigned seed, double sampleRate)
        : random (seed),
          signal (random, sampleRate, std::max (1, (int) std::lround (sampleRate * 0.05)), 30000)
    {
        signal.setDoublePrecision (std::is_same_v<SampleType, double>);
    }

    void next (SampleType& left, SampleType& right)
    {
        const auto pair = signal.next();
        left = toSample<SampleType> (pair.first);
        right = toSample<SampleType> (pair.second);
    }

private:
    Random random;
    SegmentedSignal signal;
};

template <typename SampleType>
void expectSameAsStraightforwardEngine (double sampleRate, unsigned seed, long long totalFrames)
{
    SCOPED_TRACE ("sample rate " + std::to_string (sampleRate) + ", seed " + std::to_string (seed));

    auto processor = makeProcessor();
    ChangeRecorder recorder;
    for (int slot = 0; slot < numMeters; ++slot)
        parameter (*processor, peakLIndex + slot).addListener (&recorder);

    StraightforwardEngine oracle;
    processor->prepareToPlay (sampleRate, 4096);
    oracle.prepare (sampleRate);

    Samples<SampleType> signal (seed, sampleRate);
    std::mt19937 random (seed * 7919u + 1u);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    juce::AudioBuffer<SampleType> buffer (2, 4096);
    juce::MidiBuffer midi;
    int mismatchedBlocks = 0;
    long long frames = 0;

    for (int block = 0; frames < totalFrames && mismatchedBlocks < 5; ++block)
    {
        // Settings and Reset as a user or automation changes them, between blocks.
        const double dice = unit (random);
        if (dice < 0.01)
            setPlain (*processor, peakHoldIndex, (float) (unit (random) * 5.0));
        else if (dice < 0.02)
            setPlain (*processor, decaySpeedIndex, (float) (6.0 + unit (random) * 66.0));
        else if (dice < 0.025)
            parameter (*processor, unit (random) < 0.5 ? peakHoldIndex : decaySpeedIndex)
                .setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());

        if (unit (random) < 0.01)
        {
            parameter (*processor, resetIndex).setValueNotifyingHost (1.0f);
            oracle.requestReset();
        }

        // Mostly ordinary host block sizes, sometimes 0, 1 or anything up to 4096.
        const double sizeDice = unit (random);
        const int n = sizeDice < 0.05 ? 0
                    : sizeDice < 0.10 ? 1
                    : sizeDice < 0.40 ? (int) (1 + unit (random) * 4095.0)
                    : (32 << (int) (unit (random) * 7.0));

        buffer.setSize (2, n, false, false, true);
        for (int i = 0; i < n; ++i)
            signal.next (buffer.getWritePointer (0)[i], buffer.getWritePointer (1)[i]);

        const auto expectedChanges = oracle.measureBlock (buffer.getReadPointer (0), buffer.getReadPointer (1), n,
                                                          usedSetting (*processor, peakHoldIndex),
                                                          usedSetting (*processor, decaySpeedIndex));
        recorder.counts = {};
        processor->processBlock (buffer, midi);
        frames += n;

        bool same = true;
        for (int slot = 0; slot < numMeters; ++slot)
        {
            const float published = parameter (*processor, peakLIndex + slot).getValue();
            const float expected = oracle.values()[(size_t) slot];
            const int expectedCount = expectedChanges[(size_t) slot] ? 1 : 0;

            if (! sameBits (published, expected) || recorder.counts[(size_t) slot] != expectedCount)
            {
                same = false;
                ADD_FAILURE() << "block " << block << " (" << n << " frames, " << frames << " in all), meter " << slot
                              << ": published " << published << " with " << recorder.counts[(size_t) slot]
                              << " notifications, the straightforward engine " << expected << " with " << expectedCount;
            }
        }

        if (! same)
            ++mismatchedBlocks;
    }

    for (int slot = 0; slot < numMeters; ++slot)
        parameter (*processor, peakLIndex + slot).removeListener (&recorder);
}

// Every rate the other tests use, from a window of one cell up to the highest rate measured.
const double sampleRates[] = { 1.0, 30.0, 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 384000.0 };

TEST (EngineEquivalence, PublishesWhatTheStraightforwardEnginePublishesInFloat)
{
    unsigned seed = 1;
    for (const double rate : sampleRates)
        expectSameAsStraightforwardEngine<float> (rate, seed++, std::max (1000000LL, (long long) (rate * 5.0)));
}

TEST (EngineEquivalence, PublishesWhatTheStraightforwardEnginePublishesInDouble)
{
    unsigned seed = 101;
    for (const double rate : sampleRates)
        expectSameAsStraightforwardEngine<double> (rate, seed++, std::max (1000000LL, (long long) (rate * 5.0)));
}

#if QUORLEN_SSE2_KERNEL
/** Equal bits, or both subnormal or zero: with denormals read as zero, as the engine runs, the
    two read alike, and which of them a flushed result keeps is the instruction's business. */
bool sameUnderFlush (double a, double b) noexcept
{
    if (std::abs (a) < std::numeric_limits<double>::min() && std::abs (b) < std::numeric_limits<double>::min())
        return true;

    return std::memcmp (&a, &b, sizeof (double)) == 0;
}

std::string differenceBetween (const EngineState& scalar, const EngineState& lanes)
{
    const struct { const char* name; double scalar, lanes; } fields[] = {
        { "window sum L", scalar.windowSums.squareL, lanes.windowSums.squareL },
        { "window sum R", scalar.windowSums.squareR, lanes.windowSums.squareR },
        { "window sum mid", scalar.windowSums.midSquare, lanes.windowSums.midSquare },
        { "window sum side", scalar.windowSums.sideSquare, lanes.windowSums.sideSquare },
        { "window sum LR", scalar.windowSums.productLR, lanes.windowSums.productLR },
        { "fresh sum L", scalar.freshSums.squareL, lanes.freshSums.squareL },
        { "fresh sum R", scalar.freshSums.squareR, lanes.freshSums.squareR },
        { "fresh sum mid", scalar.freshSums.midSquare, lanes.freshSums.midSquare },
        { "fresh sum side", scalar.freshSums.sideSquare, lanes.freshSums.sideSquare },
        { "fresh sum LR", scalar.freshSums.productLR, lanes.freshSums.productLR },
        { "envelope L", scalar.peakEnvelopeL, lanes.peakEnvelopeL },
        { "envelope R", scalar.peakEnvelopeR, lanes.peakEnvelopeR },
        { "held peak L", scalar.heldPeakL, lanes.heldPeakL },
        { "held peak R", scalar.heldPeakR, lanes.heldPeakR },
    };

    for (const auto& field : fields)
        if (! sameUnderFlush (field.scalar, field.lanes))
            return std::string (field.name) + ": scalar " + std::to_string (field.scalar) + ", lanes " + std::to_string (field.lanes);

    if (scalar.writeIndex != lanes.writeIndex || scalar.holdCountdownL != lanes.holdCountdownL
        || scalar.holdCountdownR != lanes.holdCountdownR)
        return "write index or hold countdowns";

    return {};
}

template <typename SampleType>
void expectBothKernelFormsAgree (unsigned seed)
{
    const juce::ScopedNoDenormals noDenormals;
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    Samples<SampleType> signal (seed, 48000.0);

    for (const std::uint64_t windowLength : { 1u, 2u, 7u, 441u, 2400u })
    {
        SCOPED_TRACE ("window of " + std::to_string (windowLength));
        std::vector<WindowCell> scalarWindow (windowLength), laneWindow (windowLength);
        EngineState scalarState, laneState;
        std::vector<SampleType> left, right;

        for (int chunk = 0; chunk < 400; ++chunk)
        {
            const int n = (int) (unit (random) * unit (random) * 3000.0);
            left.resize ((size_t) n);
            right.resize ((size_t) n);
            for (int i = 0; i < n; ++i)
                signal.next (left[(size_t) i], right[(size_t) i]);

            const double decayFactor = std::pow (10.0, -(6.0 + 66.0 * unit (random)) / (48000.0 * 20.0));
            const auto holdSamples = (std::int32_t) (unit (random) * 2000.0);
            measureSamplesScalar (left.data(), right.data(), n, { scalarWindow.data(), windowLength, decayFactor, holdSamples }, scalarState);
            measureSamplesSse2 (left.data(), right.data(), n, { laneWindow.data(), windowLength, decayFactor, holdSamples }, laneState);

            const auto difference = differenceBetween (scalarState, laneState);
            ASSERT_TRUE (difference.empty()) << "after chunk " << chunk << ": " << difference;

            for (size_t c = 0; c < windowLength; ++c)
                ASSERT_TRUE (sameUnderFlush (scalarWindow[c].left, laneWindow[c].left)
                             && sameUnderFlush (scalarWindow[c].right, laneWindow[c].right)) << "window cell " << c;
        }
    }
}

TEST (EngineEquivalence, BothFormsOfTheKernelAgreeInFloat)
{
    for (unsigned seed : { 11u, 12u, 13u })
        expectBothKernelFormsAgree<float> (seed);
}

TEST (EngineEquivalence, BothFormsOfTheKernelAgreeInDouble)
{
    for (unsigned seed : { 21u, 22u, 23u })
        expectBothKernelFormsAgree<double> (seed);
}
#endif

} // namespace
