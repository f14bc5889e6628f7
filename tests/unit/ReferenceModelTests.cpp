// The measurement engine against a slow reference model written from the documented algorithm, fed
// the same audio, compared after every block.
//
// The reference keeps every sanitised sample pair since preparation and, after each block,
// recomputes each of the five window sums from the last N pairs with a plain loop: no running
// sums, no wrap. Envelopes and held peaks are followed sample by sample; meterScale is the
// display scale (0 at or below 1e-6, 1 at or above 1, else (20 log10 x + 120) / 120). Denormals: the engine runs each block with flush-to-zero and denormals-are-zero
// on, so a subnormal input reads as 0 and a subnormal result becomes 0; the reference (which
// runs with the CPU's default modes) does both explicitly.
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
#include "ProcessorFixture.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace quorlen_test;

constexpr int numSlots = 9;
enum Slot { peakL, peakR, rmsL, rmsR, correlation, midRms, sideRms, holdL, holdR };
const char* const slotNames[numSlots] = { "peakL", "peakR", "rmsL", "rmsR", "correlation",
                                          "midRms", "sideRms", "holdL", "holdR" };

constexpr double displayTolerance = 1.0e-5;
constexpr double peakTolerance = 1.0e-6;

//==============================================================================
/** What FTZ does to a result: a subnormal becomes zero. */
double flush (double x)
{
    return std::fpclassify (x) == FP_SUBNORMAL ? 0.0 : x;
}

/** A sample as the engine sees it under DAZ: non-finite is silence, the limit is +-1e100. */
template <typename SampleType>
double sanitise (SampleType x)
{
    if (! std::isfinite (x) || std::fpclassify (x) == FP_SUBNORMAL)
        return 0.0;

    return std::clamp (static_cast<double> (x), -1.0e100, 1.0e100);
}

/** The display scale of every published level. */
float meterScale (double x)
{
    if (x <= 1.0e-6) return 0.0f;
    if (x >= 1.0)    return 1.0f;
    return static_cast<float> ((std::log10 (x) * 20.0 + 120.0) / 120.0);
}

struct Products { double v[5]; };   // L*L, R*R, mid*mid, side*side, L*R

/** An accepted range of a published value, and whether 0.5 (no correlation) is also accepted. */
struct Expected
{
    double low = 0.0, high = 0.0, centre = 0.0;
    bool alsoHalf = false;
};

//==============================================================================
class ReferenceModel
{
public:
    void prepare (double sampleRate)
    {
        rate = sampleRate > 0.0 ? sampleRate : 48000.0;
        cells = std::max (1, static_cast<int> (std::nearbyint (rate * 0.05)));   // ties to even
        history.clear();
        envelope = { 0.0, 0.0 };
        held = { 0.0, 0.0 };
        countdown = { 0, 0 };
    }

    void takeReset()
    {
        held = { 0.0, 0.0 };
        countdown = { 0, 0 };
    }

    /** One block: Peak Hold in seconds and Decay Speed in dB/s as the engine reads them. */
    template <typename SampleType>
    void process (const juce::AudioBuffer<SampleType>& buffer, float holdSeconds, float decaySpeed)
    {
        const auto holdSamples = static_cast<std::int32_t> (std::nearbyint (static_cast<double> (holdSeconds) * rate));
        const double u = std::pow (10.0, -static_cast<double> (decaySpeed) / (rate * 20.0));

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const double l = sanitise (buffer.getSample (0, i));
            const double r = sanitise (buffer.getSample (1, i));
            history.emplace_back (l, r);

            const double m[2] = { std::abs (l), std::abs (r) };
            for (size_t c = 0; c < 2; ++c)
            {
                const double fallen = flush (u * envelope[c]);
                envelope[c] = fallen > m[c] ? fallen : m[c];

                if (countdown[c] > 0)
                    --countdown[c];
                else
                    held[c] = flush (u * held[c]);

                if (m[c] > 1.0e-6 && m[c] >= held[c])
                {
                    held[c] = m[c];
                    countdown[c] = holdSamples;
                }
            }
        }
    }

    /** The nine values after the block, each as a range (with the bound E on the sums). */
    std::array<Expected, numSlots> expected() const
    {
        double sums[5] = {}, magnitudes[5] = {};
        const auto total = static_cast<long long> (history.size());

        // Cells before preparation's first N samples are zeros and add nothing.
        for (long long k = std::max (0LL, total - 2LL * cells); k < total; ++k)
        {
            const auto p = productsOf (history[(size_t) k]);
            const bool inWindow = k >= total - cells;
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

    int windowLength() const { return cells; }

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
    std::vector<std::pair<double, double>> history;
    std::array<double, 2> envelope {}, held {};
    std::array<std::int32_t, 2> countdown {};
};

//==============================================================================
/** Long test signals: a random succession of structured segments. */
class SignalSource
{
public:
    SignalSource (std::uint64_t seed, double sampleRate, int windowLength)
        : random (seed), rate (sampleRate), cells (windowLength) {}

    std::pair<double, double> next()
    {
        if (remaining <= 0)
            startSegment();

        --remaining;
        ++position;

        switch (kind)
        {
            case Kind::noise:
            {
                const double a = gaussian (random) * levelL;
                const double b = correlated * a / std::max (levelL, 1.0e-300) * levelR + uncorrelated * gaussian (random) * levelR;
                return { a, b };
            }
            case Kind::sine:
            {
                const double phase = 2.0 * 3.14159265358979323846 * frequency * (double) position / rate;
                return { levelL * std::sin (phase), levelR * std::sin (phase + phaseOffset) };
            }
            case Kind::silence:
                return { 0.0, 0.0 };
            case Kind::steps:
            {
                const bool loud = (position / stepLength) % 2 == 0;
                const double level = loud ? levelL : levelR;
                return { level * uniform (random), level * uniform (random) };
            }
            case Kind::denormals:
            {
                static constexpr double tiny[] = { 1.0e-310, -4.9e-324, 1.0e-40, -1.0e-44, 1.0e-160, -1.0e-155, 2.0e-308, 0.0 };
                const auto pick = [&] { return tiny[random() % (sizeof (tiny) / sizeof (tiny[0]))]; };
                const bool withSignal = levelL > 0.0;
                return { pick() + (withSignal ? levelL * uniform (random) : 0.0), pick() };
            }
            case Kind::nonFinite:
            {
                static constexpr double specials[] = { std::numeric_limits<double>::quiet_NaN(),
                                                       std::numeric_limits<double>::infinity(),
                                                       -std::numeric_limits<double>::infinity() };
                auto pair = std::make_pair (levelL * uniform (random), levelR * uniform (random));
                if (chance (random) < 0.05) pair.first  = specials[random() % 3];
                if (chance (random) < 0.05) pair.second = specials[random() % 3];
                return pair;
            }
            case Kind::constant:
                return { levelL, levelR };
            case Kind::impulses:
                return { position % stepLength == 0 ? levelL : 0.0, position % stepLength == stepLength / 2 ? levelR : 0.0 };
        }
        return { 0.0, 0.0 };
    }

private:
    enum class Kind { noise, sine, silence, steps, denormals, nonFinite, constant, impulses };

    double decibels (double low, double high) { return std::pow (10.0, (low + (high - low) * chance (random)) / 20.0); }

    void startSegment()
    {
        kind = static_cast<Kind> (random() % 8);
        // From a single sample to three windows.
        remaining = 1 + (long long) (random() % (std::uint64_t) (3 * cells));
        levelL = decibels (-140.0, 12.0);
        levelR = chance (random) < 0.2 ? levelL : decibels (-140.0, 12.0);
        correlated = 2.0 * chance (random) - 1.0;
        uncorrelated = std::sqrt (1.0 - correlated * correlated);
        frequency = rate * 0.45 * chance (random) * chance (random);
        phaseOffset = chance (random) < 0.3 ? 3.14159265358979323846 * (double) (random() % 4) / 2.0 : 6.283 * chance (random);
        stepLength = 1 + (long long) (random() % (std::uint64_t) (2 * cells));

        if (kind == Kind::steps)   // loud against very quiet: drops of 60 to 140 dB
        {
            levelL = decibels (-20.0, 6.0);
            levelR = decibels (-160.0, -80.0);
        }
        if (kind == Kind::denormals && chance (random) < 0.5)
            levelL = 0.0;
        if (kind == Kind::constant && chance (random) < 0.5)
            levelR = -levelR;
    }

    std::mt19937_64 random;
    std::normal_distribution<double> gaussian { 0.0, 0.5 };
    std::uniform_real_distribution<double> uniform { -1.0, 1.0 };
    std::uniform_real_distribution<double> chance { 0.0, 1.0 };

    double rate;
    int cells;
    Kind kind = Kind::silence;
    long long remaining = 0, position = 0, stepLength = 1;
    double levelL = 0.0, levelR = 0.0, correlated = 0.0, uncorrelated = 1.0, frequency = 0.0, phaseOffset = 0.0;
};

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
    SignalSource source (seed, sampleRate > 0.0 ? sampleRate : 48000.0, reference.windowLength());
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
            buffer.setSample (0, i, static_cast<SampleType> (pair.first));
            buffer.setSample (1, i, static_cast<SampleType> (pair.second));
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
            const bool isPeak = slot == peakL || slot == peakR || slot == holdL || slot == holdR;
            const double tolerance = isPeak ? peakTolerance : displayTolerance;

            const bool inRange = actual >= e.low - tolerance && actual <= e.high + tolerance;
            const bool isHalf = e.alsoHalf && std::abs (actual - 0.5) <= tolerance;
            if (! (inRange || isHalf) && failures++ < 10)
                ADD_FAILURE() << slotNames[slot] << " at " << sampleRate << " Hz, block " << worst.blocks
                              << " ending at sample " << worst.samples << ": engine " << actual << ", reference "
                              << e.centre << " (accepted " << e.low << " to " << e.high << (e.alsoHalf ? " or 0.5)" : ")");

            const double fromCentre = std::abs (actual - e.centre);
            if (e.high - e.low > 1.0e-9 || e.alsoHalf)
                ++worst.widened;
            else if (isPeak)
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
}

} // namespace
