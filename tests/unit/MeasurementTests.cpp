// The measurement engine through the juce::AudioProcessor interface: exact figures
// as tables at both sample precisions, then the engine's behaviour block by block.
//
// Every block that a test runs through a Rig also checks the publishing contract: a meter's
// listeners hear about it exactly once when its value changed in that block and not at all
// otherwise, and they are told the value that the meter then reads.
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

namespace
{

using namespace quorlen::test;

constexpr double pi = 3.14159265358979323846;
const float unchecked = std::numeric_limits<float>::quiet_NaN();

using Meters = std::array<float, numSlots>;
const Meters defaults { 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f };

double decayFactor (double decayDbPerSecond, double sampleRate)
{
    return std::pow (10.0, -decayDbPerSecond / (sampleRate * 20.0));
}

//==============================================================================
/** Counts, per meter slot, the listener calls a host's parameter listener would receive. */
struct NotificationCounter final : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int parameterIndex, float newValue) override
    {
        const int slot = parameterIndex - peakLIndex;
        if (slot < 0 || slot >= numSlots)
            return;

        ++counts[(size_t) slot];
        if (processor != nullptr && ! juce::exactlyEqual (parameter (*processor, parameterIndex).getValue(), newValue))
            ++valueMismatches;
    }

    void parameterGestureChanged (int, bool) override {}

    juce::AudioProcessor* processor = nullptr;
    std::array<int, numSlots> counts {};
    int valueMismatches = 0;
};

/** A processor made by createPluginFilter with a listener on each meter, fed at one precision. */
template <typename SampleType>
class Rig
{
public:
    explicit Rig (double sampleRate, bool prepareNow = true)
        : processor (makeProcessor())
    {
        counter.processor = processor.get();
        for (int slot = 0; slot < numSlots; ++slot)
            parameter (*processor, meterIndex (slot)).addListener (&counter);

        if (prepareNow)
            prepare (sampleRate);
    }

    ~Rig()
    {
        for (int slot = 0; slot < numSlots; ++slot)
            parameter (*processor, meterIndex (slot)).removeListener (&counter);
    }

    Rig (const Rig&) = delete;
    Rig& operator= (const Rig&) = delete;

    void prepare (double sampleRate)
    {
        checked ([&] { processor->prepareToPlay (sampleRate, 512); });
        clock = 0;
    }

    /** Runs n sample pairs from gen (sample index since preparation) -> (left, right). */
    template <typename Generator>
    void feed (long long n, Generator&& gen, int blockSize = 4096)
    {
        while (n > 0)
        {
            const int length = (int) std::min<long long> (n, blockSize);
            buffer.setSize (2, length, false, false, true);
            for (int i = 0; i < length; ++i)
            {
                const auto pair = gen (clock + i);
                buffer.setSample (0, i, static_cast<SampleType> (pair.first));
                buffer.setSample (1, i, static_cast<SampleType> (pair.second));
            }
            process (buffer);
            clock += length;
            n -= length;
        }
    }

    void constant (double left, double right, long long n, int blockSize = 4096)
    {
        feed (n, [=] (long long) { return std::make_pair (left, right); }, blockSize);
    }

    void silence (long long n)            { constant (0.0, 0.0, n); }
    void impulse (double left, double right) { block ({ left }, { right }); }

    /** One block holding exactly these samples. */
    void block (const std::vector<double>& left, const std::vector<double>& right)
    {
        juce::AudioBuffer<SampleType> b (2, (int) left.size());
        for (size_t i = 0; i < left.size(); ++i)
        {
            b.setSample (0, (int) i, static_cast<SampleType> (left[i]));
            b.setSample (1, (int) i, static_cast<SampleType> (right[i]));
        }
        process (b);
        clock += (long long) left.size();
    }

    void emptyBlock()
    {
        juce::AudioBuffer<SampleType> b (2, 0);
        process (b);
    }

    /** Any buffer, with the notification contract checked around it. */
    void process (juce::AudioBuffer<SampleType>& b)
    {
        checked ([&] { juce::MidiBuffer midi; processor->processBlock (b, midi); });
    }

    void setPeakHold (float seconds)   { setUserParameter (peakHoldIndex, seconds); }
    void setDecaySpeed (float dbPerS)  { setUserParameter (decaySpeedIndex, dbPerS); }
    void raiseReset()                  { parameter (*processor, resetIndex).setValueNotifyingHost (1.0f); }

    float value (int slot) const       { return parameter (*processor, meterIndex (slot)).getValue(); }

    Meters values() const
    {
        Meters m {};
        for (int slot = 0; slot < numSlots; ++slot)
            m[(size_t) slot] = value (slot);
        return m;
    }

    const std::array<int, numSlots>& counts() const { return counter.counts; }
    int totalNotifications() const
    {
        int total = 0;
        for (auto c : counter.counts) total += c;
        return total;
    }

    std::unique_ptr<juce::AudioProcessor> processor;
    long long clock = 0;

private:
    void setUserParameter (int index, float plain)
    {
        setPlain (*processor, index, plain);
        auto* p = dynamic_cast<juce::AudioParameterFloat*> (processor->getParameters()[index]);
        ASSERT_NE (p, nullptr);
        EXPECT_FLOAT_EQ (p->get(), plain);
    }

    /** Runs an engine call and checks that exactly the changed meters were notified, once. */
    template <typename Call>
    void checked (Call&& call)
    {
        const auto before = values();
        const auto countsBefore = counter.counts;
        call();
        const auto after = values();

        for (size_t slot = 0; slot < (size_t) numSlots; ++slot)
        {
            const bool changed = ! juce::exactlyEqual (before[slot], after[slot]);
            const int notified = counter.counts[slot] - countsBefore[slot];
            if (notified != (changed ? 1 : 0) && contractFailures++ < 5)
                ADD_FAILURE() << slotNames[slot] << ": went from " << before[slot] << " to " << after[slot]
                              << " and was notified " << notified << " times";
        }

        if (counter.valueMismatches != 0 && contractFailures++ < 5)
            ADD_FAILURE() << "a listener was told a value other than the meter's own";
    }

    NotificationCounter counter;
    juce::AudioBuffer<SampleType> buffer { 2, 4096 };
    int contractFailures = 0;
};

/** Compares all nine meters; NaN entries of expected are not checked. */
void expectMeters (const Meters& actual, const Meters& expected, float tolerance, const std::string& context)
{
    for (size_t slot = 0; slot < (size_t) numSlots; ++slot)
    {
        if (! std::isnan (expected[slot]))
        {
            EXPECT_NEAR (actual[slot], expected[slot], tolerance) << context << ", slot " << slotNames[slot];
        }
    }
}

void expectExactMeters (const Meters& actual, const Meters& expected, const std::string& context)
{
    for (size_t slot = 0; slot < (size_t) numSlots; ++slot)
        EXPECT_EQ (actual[slot], expected[slot]) << context << ", slot " << slotNames[slot];
}

const char* precisionName (float)  { return "float"; }
const char* precisionName (double) { return "double"; }

template <typename T>
class Measurement : public ::testing::Test
{
protected:
    const std::string precision = precisionName (T {});
};

using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE (Measurement, SampleTypes);

//==============================================================================
// Window length by sample rate. A single sample of 0.5 is seen in the RMS for exactly N
// samples (itself included) and is gone, leaving exactly 0, with the sample that evicts it.
// After N samples the RMS reads sqrt(0.25 / N).
TYPED_TEST (Measurement, WindowLengthBySampleRate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct { double sampleRate; int cells; } table[] = {
        { 44100.0, 2205 }, { 48000.0, 2400 }, { 88200.0, 4410 }, { 96000.0, 4800 }, { 192000.0, 9600 },
        { 22050.0, 1102 },   // 1102.5 goes to the even neighbour
        { 11025.0, 551 },
        { 70.0, 4 },         // 3.5 goes to 4
        { 50.0, 2 },         // 2.5 goes to 2
        { 8.0, 1 },          // 0.4 gives 0, raised to 1
        { 0.0, 2400 }, { -1.0, 2400 }, { nan, 2400 },
    };

    for (const auto& row : table)
    {
        const auto context = this->precision + " at " + std::to_string (row.sampleRate) + " Hz";
        Rig<TypeParam> rig (row.sampleRate);
        const auto impulse = [] (long long i) { return i == 0 ? std::make_pair (0.5, 0.5) : std::make_pair (0.0, 0.0); };

        if (row.cells > 1)
        {
            rig.feed (row.cells - 1, impulse);
            EXPECT_GT (rig.value (rmsL), 0.0f) << context;
        }

        rig.feed (1, impulse);   // the N-th sample: the impulse is still in the window
        const float filled = meterScale (0.5 / std::sqrt ((double) row.cells));
        EXPECT_NEAR (rig.value (rmsL), filled, 1.0e-6) << context;
        EXPECT_NEAR (rig.value (rmsR), filled, 1.0e-6) << context;
        EXPECT_NEAR (rig.value (midRms), filled, 1.0e-6) << context;

        rig.feed (1, impulse);   // evicts it
        EXPECT_EQ (rig.value (rmsL), 0.0f) << context;
        EXPECT_EQ (rig.value (rmsR), 0.0f) << context;
        EXPECT_EQ (rig.value (midRms), 0.0f) << context;
    }
}

// holdSamples = roundToInt (Peak Hold x rate): a held full-scale sample stays at exactly 1.0
// for holdSamples silent samples and falls, by one factor u, with the next one.
TYPED_TEST (Measurement, HoldSamplesByRateAndPeakHold)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct { double sampleRate; float seconds; int holdSamples; double effectiveRate; } table[] = {
        { 48000.0, 1.0f,  48000,  48000.0 },
        { 48000.0, 0.01f, 480,    48000.0 },
        { 44100.0, 0.01f, 441,    44100.0 },   // 0.01f x 44100 is 440.99999..., rounded up
        { 48000.0, 5.0f,  240000, 48000.0 },
        { 48000.0, 0.0f,  0,      48000.0 },
        { 44100.0, 1.0f,  44100,  44100.0 },
        { 0.0,     1.0f,  48000,  48000.0 },
        { -1.0,    0.01f, 480,    48000.0 },
        { nan,     1.0f,  48000,  48000.0 },
    };

    for (const auto& row : table)
    {
        const auto context = this->precision + " at " + std::to_string (row.sampleRate) + " Hz, hold "
                           + std::to_string (row.seconds) + " s";
        Rig<TypeParam> rig (row.sampleRate);
        rig.setPeakHold (row.seconds);
        rig.impulse (1.0, 1.0);
        EXPECT_EQ (rig.value (holdL), 1.0f) << context;

        if (row.holdSamples > 0)
        {
            rig.silence (row.holdSamples);
            EXPECT_EQ (rig.value (holdL), 1.0f) << context;
            EXPECT_EQ (rig.value (holdR), 1.0f) << context;
        }

        rig.silence (1);
        const float fallen = meterScale (decayFactor (24.0, row.effectiveRate));
        EXPECT_LT (rig.value (holdL), 1.0f) << context;
        EXPECT_NEAR (rig.value (holdL), fallen, 1.0e-7) << context;
        EXPECT_NEAR (rig.value (holdR), fallen, 1.0e-7) << context;
    }
}

// decayFactor u = 10^(-D / (rate x 20)): the envelope of a full-scale sample after K silent
// samples reads u^K on the display scale; over one second that is -D dB.
TYPED_TEST (Measurement, DecayFactorByRateAndDecaySpeed)
{
    const struct { double sampleRate; float decay; double statedU; int samples; float expected; } table[] = {
        { 48000.0, 24.0f, 0.9999424370, 48000, 0.8f },    // -24 dB after one second
        { 48000.0, 6.0f,  0.9999856089, 48000, 0.95f },   // -6 dB
        { 48000.0, 72.0f, 0.9998273210, 48000, 0.4f },    // -72 dB
        { 48000.0, 24.0f, 0.9999424370, 4800,  0.98f },   // -2.4 dB after 0.1 s
        { 48000.0, 72.0f, 0.9998273210, 1,     meterScale (0.9998273210) },
        { 44100.0, 24.0f, 0.0,          44100, 0.8f },
        { 0.0,     24.0f, 0.9999424370, 48000, 0.8f },    // an invalid rate is 48000
    };

    for (const auto& row : table)
    {
        const auto context = this->precision + " at " + std::to_string (row.sampleRate) + " Hz, "
                           + std::to_string (row.decay) + " dB/s after " + std::to_string (row.samples);
        Rig<TypeParam> rig (row.sampleRate);
        rig.setDecaySpeed (row.decay);
        rig.impulse (1.0, 1.0);
        rig.silence (row.samples);

        EXPECT_NEAR (rig.value (peakL), row.expected, 1.0e-6) << context;
        EXPECT_NEAR (rig.value (peakR), row.expected, 1.0e-6) << context;
        if (row.statedU > 0.0)   // u as documented, to ten decimals, compounded K times
        {
            EXPECT_NEAR (rig.value (peakL), meterScale (std::pow (row.statedU, row.samples)), 1.0e-6) << context;
        }
    }
}

// meterScale through constant signals. After a full window a constant x leaves the envelope
// and the held peak at exactly |x| and the RMS at |x| up to rounding.
TYPED_TEST (Measurement, MeterScaleThroughConstantSignals)
{
    const struct { double amplitude; float expected; bool exact; } table[] = {
        { 0.5,             0.949828f, false },   // -6.02 dBFS
        { -0.5,            0.949828f, false },
        { 0.001,           0.5f,      false },   // -60 dBFS
        { std::sqrt (0.5), 0.974914f, false },   // -3.01 dBFS
        { 0.25,            0.899657f, false },   // -12.04 dBFS
        { 1.0e-5,          20.0f / 120.0f, false },
        { 1.0e-6,          0.0f,      true },    // at or below 1e-6: 0
        { 5.0e-7,          0.0f,      true },
        { 1.0e-30,         0.0f,      true },
        { 0.0,             0.0f,      true },
        { 1.0,             1.0f,      true },    // at or above 1: 1
        { 1.5,             1.0f,      true },
        { -3.0,            1.0f,      true },
    };

    for (const auto& row : table)
    {
        const auto context = this->precision + ", constant " + std::to_string (row.amplitude);
        Rig<TypeParam> rig (48000.0);
        rig.constant (row.amplitude, row.amplitude, 2400 * 2, 480);

        for (int slot : { peakL, peakR, holdL, holdR })
        {
            if (row.exact)
                EXPECT_EQ (rig.value (slot), row.expected) << context << ", " << slotNames[slot];
            else
                EXPECT_NEAR (rig.value (slot), row.expected, 1.0e-6) << context << ", " << slotNames[slot];
        }

        for (int slot : { rmsL, rmsR, midRms })
            EXPECT_NEAR (rig.value (slot), row.expected, 1.0e-6) << context << ", " << slotNames[slot];

        EXPECT_EQ (rig.value (sideRms), 0.0f) << context;
    }
}

// Steady signals at 48000 Hz, checked after two and after three full windows.
TYPED_TEST (Measurement, SteadySignals)
{
    using Gen = std::function<std::pair<double, double> (long long)>;
    const auto sine   = [] (long long i) { return std::sin (2.0 * pi * (double) i / 48.0); };   // 1 kHz
    const auto cosine = [] (long long i) { return std::cos (2.0 * pi * (double) i / 48.0); };
    const float u = unchecked;   // the peaks of a sampled sine depend on where the block ends

    const struct { const char* name; Gen gen; Meters expected; } table[] = {
        //                                                     peakL      peakR      rmsL       rmsR       corr  mid        side       holdL      holdR
        { "silence",        [] (long long) { return std::make_pair (0.0, 0.0); },
                                                             { 0.0f,      0.0f,      0.0f,      0.0f,      0.5f, 0.0f,      0.0f,      0.0f,      0.0f } },
        { "both 0.5",       [] (long long) { return std::make_pair (0.5, 0.5); },
                                                             { 0.949828f, 0.949828f, 0.949828f, 0.949828f, 1.0f, 0.949828f, 0.0f,      0.949828f, 0.949828f } },
        { "+0.5 / -0.5",    [] (long long) { return std::make_pair (0.5, -0.5); },
                                                             { 0.949828f, 0.949828f, 0.949828f, 0.949828f, 0.0f, 0.0f,      0.949828f, 0.949828f, 0.949828f } },
        { "left 0.5 only",  [] (long long) { return std::make_pair (0.5, 0.0); },
                                                             { 0.949828f, 0.0f,      0.949828f, 0.0f,      0.5f, 0.899657f, 0.899657f, 0.949828f, 0.0f } },
        { "+2 / -2",        [] (long long) { return std::make_pair (2.0, -2.0); },
                                                             { 1.0f,      1.0f,      1.0f,      1.0f,      0.0f, 0.0f,      1.0f,      1.0f,      1.0f } },
        { "-2 / -2",        [] (long long) { return std::make_pair (-2.0, -2.0); },
                                                             { 1.0f,      1.0f,      1.0f,      1.0f,      1.0f, 1.0f,      0.0f,      1.0f,      1.0f } },
        { "sine in phase",  [=] (long long i) { return std::make_pair (sine (i), sine (i)); },
                                                             { u,         u,         0.974914f, 0.974914f, 1.0f, 0.974914f, 0.0f,      u,         u } },
        { "sine inverted",  [=] (long long i) { return std::make_pair (sine (i), -sine (i)); },
                                                             { u,         u,         0.974914f, 0.974914f, 0.0f, 0.0f,      0.974914f, u,         u } },
        { "sine / cosine",  [=] (long long i) { return std::make_pair (sine (i), cosine (i)); },
                                                             { u,         u,         0.974914f, 0.974914f, 0.5f, 0.949828f, 0.949828f, u,         u } },
    };

    for (const auto& row : table)
    {
        Rig<TypeParam> rig (48000.0);
        rig.feed (4800, row.gen, 480);
        expectMeters (rig.values(), row.expected, 1.0e-6f, this->precision + ", " + row.name + ", 4800 samples");
        rig.feed (2400, row.gen, 480);
        expectMeters (rig.values(), row.expected, 1.0e-6f, this->precision + ", " + row.name + ", 7200 samples");
    }
}

//==============================================================================
TYPED_TEST (Measurement, SilenceAfterPreparePublishesDefaultsWithoutNotification)
{
    Rig<TypeParam> rig (48000.0);
    expectExactMeters (rig.values(), defaults, "after prepare");

    rig.emptyBlock();
    rig.silence (1);
    rig.silence (100000);
    expectExactMeters (rig.values(), defaults, "after silence");
    EXPECT_EQ (rig.totalNotifications(), 0);
}

TYPED_TEST (Measurement, BlocksBeforePrepareAreIgnored)
{
    Rig<TypeParam> rig (48000.0, false);
    rig.raiseReset();
    rig.constant (0.9, -0.3, 5000, 512);
    rig.emptyBlock();
    expectExactMeters (rig.values(), defaults, "before prepare");
    EXPECT_EQ (rig.totalNotifications(), 0);

    rig.prepare (48000.0);   // the meters already hold their defaults: nothing to notify
    EXPECT_EQ (rig.totalNotifications(), 0);
    rig.constant (0.5, 0.5, 1200, 512);
    EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6);   // the window starts empty
}

TYPED_TEST (Measurement, PrepareToPlayIsAFullRestart)
{
    Rig<TypeParam> rig (48000.0);
    rig.constant (0.5, 0.0, 3000);   // left only: peakR, rmsR, correlation and holdR stay at their defaults
    rig.impulse (1.0, 0.0);
    const auto countsBefore = rig.counts();

    rig.prepare (48000.0);
    expectExactMeters (rig.values(), defaults, "after the second prepare");
    for (int slot = 0; slot < numSlots; ++slot)
    {
        const bool changed = slot == peakL || slot == rmsL || slot == midRms || slot == sideRms || slot == holdL;
        EXPECT_EQ (rig.counts()[(size_t) slot] - countsBefore[(size_t) slot], changed ? 1 : 0) << slotNames[slot];
    }

    // Held peaks, their countdowns and the window all start again.
    rig.silence (1);
    EXPECT_EQ (rig.value (holdL), 0.0f);
    rig.constant (0.5, 0.5, 1200);
    EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6);

    // Both held peaks and the envelopes start again from 0.
    rig.impulse (1.0, 1.0);
    rig.prepare (48000.0);
    rig.emptyBlock();
    expectExactMeters (rig.values(), defaults, "empty block after a third prepare");
    rig.silence (1);
    expectExactMeters (rig.values(), defaults, "silence after a third prepare");

    // A prepare at another rate sizes the window anew, and nothing read from the old window
    // is kept: the same impulse leaves the sums with the same bits, and reads over the new length.
    rig.impulse (0.5, 0.5);
    EXPECT_EQ (rig.value (rmsL), meterScale (std::sqrt (0.25 / 2400.0)));
    rig.prepare (44100.0);
    rig.impulse (0.5, 0.5);
    EXPECT_EQ (rig.value (rmsL), meterScale (std::sqrt (0.25 / 2205.0)));
    rig.silence (2204);
    EXPECT_GT (rig.value (rmsL), 0.0f);
    rig.silence (1);
    EXPECT_EQ (rig.value (rmsL), 0.0f);
}

// A constant 0.5 from preparation: the means divide by N while the window fills.
TYPED_TEST (Measurement, WindowFilling)
{
    Rig<TypeParam> rig (48000.0);
    rig.constant (0.5, 0.5, 1200, 256);
    EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6);   // sqrt (0.25 x 1200 / 2400): -9.03 dBFS
    EXPECT_NEAR (rig.value (rmsR), 0.924743f, 1.0e-6);
    EXPECT_NEAR (rig.value (midRms), 0.924743f, 1.0e-6);

    rig.constant (0.5, 0.5, 1199, 256);
    EXPECT_NEAR (rig.value (rmsL), meterScale (0.5 * std::sqrt (2399.0 / 2400.0)), 1.0e-7);
    EXPECT_LT (rig.value (rmsL), 0.949828f - 1.0e-6f);

    for (const long long more : { 1, 1, 599, 2400, 3601 })
    {
        rig.constant (0.5, 0.5, more, 256);
        EXPECT_NEAR (rig.value (rmsL), 0.949828f, 1.0e-6) << "at " << rig.clock;
        EXPECT_NEAR (rig.value (rmsR), 0.949828f, 1.0e-6) << "at " << rig.clock;
    }
}

// A single sample of 1.0 on both channels, then silence, at 48000 Hz.
TYPED_TEST (Measurement, FullScaleSampleThenSilence)
{
    Rig<TypeParam> rig (48000.0);
    rig.impulse (1.0, 1.0);
    EXPECT_EQ (rig.value (peakL), 1.0f);
    EXPECT_EQ (rig.value (holdL), 1.0f);

    rig.silence (1);   // the peak falls from the first silent sample
    EXPECT_LT (rig.value (peakL), 1.0f);
    EXPECT_EQ (rig.value (holdL), 1.0f);

    rig.silence (47998);
    EXPECT_EQ (rig.value (holdL), 1.0f);
    rig.silence (1);   // the 48000th silent sample
    EXPECT_EQ (rig.value (holdL), 1.0f);
    EXPECT_EQ (rig.value (holdR), 1.0f);
    EXPECT_NEAR (rig.value (peakL), 0.8f, 1.0e-6);   // -24 dBFS after one second
    EXPECT_NEAR (rig.value (peakR), 0.8f, 1.0e-6);

    rig.silence (1);   // the 48001st falls
    EXPECT_LT (rig.value (holdL), 1.0f);
    EXPECT_NEAR (rig.value (holdL), meterScale (decayFactor (24.0, 48000.0)), 1.0e-7);

    rig.silence (47999);   // 96000 silent samples
    EXPECT_NEAR (rig.value (holdL), 0.8f, 1.0e-6);
    EXPECT_NEAR (rig.value (holdR), 0.8f, 1.0e-6);
}

// A host can send a NaN normalised value, which the framework passes straight through to the
// setting. The engine then works with the setting's default, so the meters stay numbers: the
// full-scale sample is held for the default second and falls at the default 24 dB/s.
// A host that claims a sample rate the engine could only meet with a window of gigabytes is not
// believed: prepareToPlay returns, the meters rest at their defaults, and a usable rate later
// measures again. 3.072 MHz is the highest rate measured.
TYPED_TEST (Measurement, UnbelievableSampleRatesLeaveTheMetersAtRest)
{
    const double unbelievable[] = { 3072000.5, 1.0e10, 1.0e300, std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::infinity() };

    for (const double rate : unbelievable)
    {
        const auto context = this->precision + " at " + std::to_string (rate) + " Hz";
        Rig<TypeParam> rig (48000.0);
        rig.constant (0.5, -0.5, 4800, 512);
        ASSERT_NE (rig.values(), defaults) << context;

        EXPECT_NO_THROW (rig.prepare (rate)) << context;
        expectExactMeters (rig.values(), defaults, context + ", after prepare");

        rig.constant (0.9, -0.3, 5000, 512);
        expectExactMeters (rig.values(), defaults, context + ", after audio");

        rig.prepare (48000.0);
        rig.constant (0.5, 0.5, 1200, 512);
        EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6) << context << ", then at 48 kHz";
    }

    // The highest rate measured still measures: one sample of 0.5 in a window of 153600 cells.
    Rig<TypeParam> rig (3072000.0);
    rig.impulse (0.5, 0.5);
    EXPECT_NEAR (rig.value (rmsL), meterScale (0.5 / std::sqrt (153600.0)), 1.0e-6);
}

TYPED_TEST (Measurement, NaNSettingsFromTheHostActAsTheirDefaults)
{
    Rig<TypeParam> rig (48000.0);
    parameter (*rig.processor, peakHoldIndex).setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
    parameter (*rig.processor, decaySpeedIndex).setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());

    rig.impulse (1.0, 1.0);
    rig.silence (48000);
    EXPECT_EQ (rig.value (holdL), 1.0f);
    EXPECT_NEAR (rig.value (peakL), 0.8f, 1.0e-6);

    rig.silence (48000);
    EXPECT_NEAR (rig.value (holdL), 0.8f, 1.0e-6);
    EXPECT_NEAR (rig.value (holdR), 0.8f, 1.0e-6);

    for (const float v : rig.values())
        EXPECT_TRUE (std::isfinite (v) && v >= 0.0f && v <= 1.0f) << v;
}

TYPED_TEST (Measurement, PeakHoldZeroFallsAtOnce)
{
    Rig<TypeParam> rig (48000.0);
    rig.setPeakHold (0.0f);
    rig.impulse (1.0, 1.0);
    EXPECT_EQ (rig.value (holdL), 1.0f);

    rig.silence (1);
    EXPECT_LT (rig.value (holdL), 1.0f);
    EXPECT_EQ (rig.value (holdL), rig.value (peakL));

    for (const long long more : { 10, 1000, 46989 })
    {
        rig.silence (more);
        EXPECT_EQ (rig.value (holdL), rig.value (peakL)) << "at " << rig.clock;
        EXPECT_EQ (rig.value (holdR), rig.value (peakR)) << "at " << rig.clock;
    }
    EXPECT_NEAR (rig.value (holdL), 0.8f, 1.0e-6);
}

// A sample equal to the held value re-arms the countdown, so a steady peak is held indefinitely.
TYPED_TEST (Measurement, EqualSampleReArmsTheHold)
{
    Rig<TypeParam> rig (48000.0);
    rig.impulse (0.5, -0.5);
    const float held = rig.value (holdL);
    EXPECT_NEAR (held, 0.949828f, 1.0e-6);

    rig.silence (24000);
    rig.impulse (-0.5, 0.5);   // equal in magnitude: the countdown starts again
    rig.silence (47999);       // 72000 samples after the first, past its own countdown
    EXPECT_EQ (rig.value (holdL), held);
    rig.silence (1);           // the 48000th after the re-arm
    EXPECT_EQ (rig.value (holdL), held);
    EXPECT_EQ (rig.value (holdR), held);
    rig.silence (1);
    EXPECT_LT (rig.value (holdL), held);

    Rig<TypeParam> steady (48000.0);
    steady.constant (0.5, 0.5, 48000 * 3, 4799);
    EXPECT_EQ (steady.value (holdL), held);
}

// The published peak is the envelope after the block's last sample, not the block's maximum.
TYPED_TEST (Measurement, EnvelopeAfterElevenSamples)
{
    Rig<TypeParam> rig (48000.0);
    std::vector<double> left (40, 0.3), right (40, 0.0);
    left[28] = -1.0;   // followed by 11 samples of 0.3, below the falling envelope
    right[28] = 1.0;
    rig.block (left, right);

    EXPECT_NEAR (rig.value (peakL), 0.999954f, 1.0e-6);
    EXPECT_NEAR (rig.value (peakR), 0.999954f, 1.0e-6);
    EXPECT_NEAR (rig.value (peakL), meterScale (std::pow (decayFactor (24.0, 48000.0), 11)), 1.0e-7);
    EXPECT_EQ (rig.value (holdL), 1.0f);
}

//==============================================================================
TYPED_TEST (Measurement, ResetWithAnEmptyBlockClearsOnlyTheHeldPeaks)
{
    Rig<TypeParam> rig (48000.0);
    rig.constant (0.8, -0.4, 3000);
    rig.impulse (1.0, 0.6);
    const auto before = rig.values();
    const auto countsBefore = rig.counts();
    ASSERT_EQ (before[holdL], 1.0f);

    rig.raiseReset();
    rig.emptyBlock();
    auto expected = before;
    expected[holdL] = expected[holdR] = 0.0f;
    expectExactMeters (rig.values(), expected, "after the reset");
    for (int slot = 0; slot < numSlots; ++slot)
        EXPECT_EQ (rig.counts()[(size_t) slot] - countsBefore[(size_t) slot], slot == holdL || slot == holdR ? 1 : 0)
            << slotNames[slot];

    // Held peaks already at 0: a second reset publishes nothing new.
    rig.raiseReset();
    rig.emptyBlock();
    expectExactMeters (rig.values(), expected, "after the second reset");

    // Several raises between two blocks act once; the next block rebuilds the hold from its samples.
    rig.raiseReset();
    rig.raiseReset();
    rig.constant (0.25, 0.125, 10);
    EXPECT_NEAR (rig.value (holdL), 0.899657f, 1.0e-6);
    EXPECT_NEAR (rig.value (holdR), meterScale (0.125), 1.0e-7);
}

TYPED_TEST (Measurement, ResetWithSamplesRestartsFromThatBlock)
{
    Rig<TypeParam> rig (48000.0);
    rig.impulse (1.0, 1.0);
    rig.silence (100);
    const float peakBefore = rig.value (peakL);

    rig.raiseReset();
    rig.constant (0.25, 0.0, 10);
    EXPECT_NEAR (rig.value (holdL), 0.899657f, 1.0e-6);   // 0.25, not the 1.0 held before
    EXPECT_EQ (rig.value (holdR), 0.0f);
    // The envelope is untouched by a reset and goes on falling from 1.0.
    EXPECT_LT (rig.value (peakL), peakBefore);
    EXPECT_NEAR (rig.value (peakL), meterScale (std::pow (decayFactor (24.0, 48000.0), 110)), 1.0e-7);

    // Without a reset the same history keeps 1.0.
    Rig<TypeParam> control (48000.0);
    control.impulse (1.0, 1.0);
    control.silence (100);
    control.constant (0.25, 0.0, 10);
    EXPECT_EQ (control.value (holdL), 1.0f);
}

TYPED_TEST (Measurement, OneChannelBufferChangesNothingAndKeepsAPendingReset)
{
    Rig<TypeParam> rig (48000.0);
    rig.constant (0.5, 0.25, 3000);
    const auto before = rig.values();
    const int notificationsBefore = rig.totalNotifications();

    juce::AudioBuffer<TypeParam> mono (1, 512);
    for (int i = 0; i < 512; ++i)
        mono.setSample (0, i, static_cast<TypeParam> (i % 2 == 0 ? 1.0 : -1.0));

    rig.raiseReset();
    for (int i = 0; i < 10; ++i)
        rig.process (mono);
    juce::AudioBuffer<TypeParam> emptyMono (1, 0);
    rig.process (emptyMono);

    expectExactMeters (rig.values(), before, "after one-channel blocks");
    EXPECT_EQ (rig.totalNotifications(), notificationsBefore);

    rig.emptyBlock();   // the first two-channel block takes the reset
    auto expected = before;
    expected[holdL] = expected[holdR] = 0.0f;
    expectExactMeters (rig.values(), expected, "after the stereo block");
}

TYPED_TEST (Measurement, FourChannelsAreMeasuredFromTheFirstTwo)
{
    Rig<TypeParam> four (48000.0), two (48000.0);
    juce::Random random (1234);

    for (int blockIndex = 0; blockIndex < 40; ++blockIndex)
    {
        const int length = random.nextInt (700);
        juce::AudioBuffer<TypeParam> wide (4, length), narrow (2, length);
        for (int i = 0; i < length; ++i)
        {
            const double l = (random.nextDouble() - 0.5) * (blockIndex < 20 ? 0.2 : 0.01);
            const double r = std::sin (0.01 * (double) (blockIndex * 1000 + i)) * 0.3;
            wide.setSample (0, i, static_cast<TypeParam> (l));
            wide.setSample (1, i, static_cast<TypeParam> (r));
            wide.setSample (2, i, static_cast<TypeParam> (random.nextDouble() * 4.0 - 2.0));
            wide.setSample (3, i, static_cast<TypeParam> (random.nextBool() ? 1.0 : -1.0));
            narrow.setSample (0, i, static_cast<TypeParam> (l));
            narrow.setSample (1, i, static_cast<TypeParam> (r));
        }
        if (blockIndex == 25)
        {
            four.raiseReset();
            two.raiseReset();
        }
        four.process (wide);
        two.process (narrow);
        expectExactMeters (four.values(), two.values(), "block " + std::to_string (blockIndex));
    }
}

// Lowering Peak Hold during a countdown does not shorten it; the new length applies from the
// next re-arm. Raising it does not lengthen a running countdown either.
TYPED_TEST (Measurement, PeakHoldChangesApplyFromTheNextReArm)
{
    Rig<TypeParam> rig (48000.0);
    rig.setPeakHold (5.0f);
    rig.impulse (1.0, 1.0);
    rig.silence (1000);
    rig.setPeakHold (0.0f);
    rig.silence (240000 - 1000);
    EXPECT_EQ (rig.value (holdL), 1.0f);   // still the 240000-sample countdown
    rig.silence (1);
    EXPECT_LT (rig.value (holdL), 1.0f);

    rig.impulse (1.0, 1.0);                // re-armed with a hold of 0
    EXPECT_EQ (rig.value (holdL), 1.0f);
    rig.silence (1);
    EXPECT_LT (rig.value (holdL), 1.0f);

    rig.setPeakHold (0.01f);
    rig.impulse (1.0, 1.0);                // 480 samples
    rig.silence (10);
    rig.setPeakHold (5.0f);
    rig.silence (470);
    EXPECT_EQ (rig.value (holdL), 1.0f);
    rig.silence (1);
    EXPECT_LT (rig.value (holdL), 1.0f);
}

TYPED_TEST (Measurement, NonFiniteSamplesActAsSilence)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    Rig<TypeParam> rig (48000.0);
    rig.block ({ inf, nan }, { -inf, 0.0 });
    expectExactMeters (rig.values(), defaults, "after (+inf, NaN) / (-inf, 0)");
    EXPECT_EQ (rig.totalNotifications(), 0);

    // Inside a signal they count as zeros: every other sample of a 0.5 constant replaced.
    Rig<TypeParam> halfNan (48000.0), halfZero (48000.0);
    halfNan.feed (4800, [=] (long long i) { return i % 2 == 0 ? std::make_pair (0.5, 0.5) : std::make_pair (nan, -inf); }, 300);
    halfZero.feed (4800, [=] (long long i) { return i % 2 == 0 ? std::make_pair (0.5, 0.5) : std::make_pair (0.0, 0.0); }, 300);
    expectExactMeters (halfNan.values(), halfZero.values(), "NaN and inf against zeros");
}

//==============================================================================
// Double buffers only: a sample beyond +-1e100 is limited to it.
TEST (MeasurementDouble, HugeSpikeInSilence)
{
    Rig<double> rig (48000.0);
    rig.silence (100);
    rig.impulse (1.0e300, 0.0);   // taken as 1e100
    for (int slot : { peakL, rmsL, midRms, sideRms, holdL })
        EXPECT_EQ (rig.value (slot), 1.0f) << slotNames[slot];
    EXPECT_EQ (rig.value (rmsR), 0.0f);
    EXPECT_EQ (rig.value (correlation), 0.5f);

    // In the window for 2400 samples (the spike's own included), in blocks of varying length.
    juce::Random random (99);
    long long inWindow = 1;
    while (inWindow < 2400)
    {
        const long long n = std::min<long long> (2400 - inWindow, 1 + random.nextInt (300));
        rig.silence (n);
        inWindow += n;
        for (int slot : { rmsL, midRms, sideRms })
            ASSERT_EQ (rig.value (slot), 1.0f) << slotNames[slot] << " after " << inWindow;
    }

    rig.silence (1);   // the evicting sample
    for (int slot : { rmsL, midRms, sideRms })
        EXPECT_EQ (rig.value (slot), 0.0f) << slotNames[slot];

    // 1e100 is 2000 dB above full scale: at 24 dB/s the peak reads 1.0 for 83.3 s, the held
    // peak for 1 s longer.
    rig.silence (4000000 - 2401 - 1600);   // 83.30 s after the spike
    EXPECT_EQ (rig.value (peakL), 1.0f);
    rig.silence (4800);                    // 83.40 s
    EXPECT_LT (rig.value (peakL), 1.0f);
    EXPECT_EQ (rig.value (holdL), 1.0f);
    rig.silence (43200);                   // 84.30 s
    EXPECT_EQ (rig.value (holdL), 1.0f);
    rig.silence (4800);                    // 84.40 s
    EXPECT_LT (rig.value (holdL), 1.0f);
    // 4003199 falls below 1e100, by u each: log10 = 100 + 4003199 log10 (u), about -1.6 dB.
    const double log10Held = 100.0 + 4003199.0 * std::log10 (decayFactor (24.0, 48000.0));
    EXPECT_NEAR (rig.value (holdL), (20.0 * log10Held + 120.0) / 120.0, 1.0e-5);
}

// The same spike inside a steady 0.5 sine: its neighbours' share of the running sum is lost in
// rounding, and comes back at the first wrap of the window after the spike has left.
TEST (MeasurementDouble, HugeSpikeInsideASine)
{
    Rig<double> rig (48000.0);
    const auto sine = [] (long long i)
    {
        const double s = 0.5 * std::sin (2.0 * pi * (double) i / 48.0);
        return std::make_pair (i == 3000 ? 1.0e300 : s, s);
    };

    rig.feed (3000, sine, 600);     // two full windows, then 600 cells into the third
    EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6);   // sqrt (0.125): -9.03 dBFS
    rig.feed (1, sine);             // the spike, at cell 600
    EXPECT_EQ (rig.value (rmsL), 1.0f);
    rig.feed (2399, sine, 500);     // still in the window
    EXPECT_EQ (rig.value (rmsL), 1.0f);
    EXPECT_EQ (rig.value (midRms), 1.0f);
    EXPECT_EQ (rig.value (sideRms), 1.0f);

    // Evicted at sample 5400; the window wraps again at 7200. In between the sum has lost the
    // sine's share.
    rig.feed (1, sine);
    EXPECT_LT (rig.value (rmsL), 0.5f);
    rig.feed (1799, sine, 300);
    ASSERT_EQ (rig.clock, 7200);
    EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6);
    EXPECT_NEAR (rig.value (midRms), 0.924743f, 1.0e-6);
    EXPECT_EQ (rig.value (sideRms), 0.0f);

    for (int i = 0; i < 6; ++i)
    {
        rig.feed (1000, sine, 250);
        EXPECT_NEAR (rig.value (rmsL), 0.924743f, 1.0e-6) << "at " << rig.clock;
        EXPECT_NEAR (rig.value (rmsR), 0.924743f, 1.0e-6) << "at " << rig.clock;
        EXPECT_NEAR (rig.value (correlation), 1.0f, 1.0e-6) << "at " << rig.clock;
    }
}

//==============================================================================
// Only changes are notified: a steady signal stops causing notifications once the window is
// full and the envelopes are level (the Rig checks every block against the changes).
TYPED_TEST (Measurement, NotificationsOnlyOnChange)
{
    Rig<TypeParam> rig (48000.0);
    rig.constant (0.5, -0.25, 2400, 100);
    EXPECT_GT (rig.totalNotifications(), 0);
    const int afterFilling = rig.totalNotifications();

    rig.constant (0.5, -0.25, 48000, 100);
    EXPECT_EQ (rig.totalNotifications(), afterFilling);

    for (int i = 0; i < 20; ++i)
        rig.emptyBlock();
    EXPECT_EQ (rig.totalNotifications(), afterFilling);

    // Changing audio: no more than one notification per meter per block.
    juce::Random random (7);
    for (int blockIndex = 0; blockIndex < 200; ++blockIndex)
    {
        const int before = rig.totalNotifications();
        const double level = std::pow (10.0, -random.nextDouble() * 6.0);
        rig.feed (random.nextInt (300), [&] (long long) { return std::make_pair ((random.nextDouble() - 0.5) * level, 0.1); }, 512);
        EXPECT_LE (rig.totalNotifications() - before, 9);
    }
}

} // namespace
