// Test audio: reproducible randomness, a long signal of random segments of every kind the
// measurements must handle, and samples of every value a host may hand over.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorlen::test
{

//==============================================================================
/** Reproducible randomness: the engine is fully specified by the C++ standard and the conversions
    are our own, so a seed gives the same run with any standard library. */
class Random
{
public:
    explicit Random (std::uint64_t seed) : engine (seed) {}

    double unit()                                   { return static_cast<double> (engine() >> 11) * 0x1.0p-53; }
    double between (double low, double high)        { return low + (high - low) * unit(); }
    bool chance (double probability)                { return unit() < probability; }
    std::uint64_t below (std::uint64_t count)       { return engine() % count; }
    double logUniform (double low, double high)     { return low * std::pow (high / low, unit()); }
    double decibels (double low, double high)       { return std::pow (10.0, between (low, high) / 20.0); }
    double sign()                                   { return chance (0.5) ? 1.0 : -1.0; }

    /** Bell-shaped noise of unit variance, within +-3. */
    double noise()                                  { return (unit() + unit() + unit() - 1.5) * 2.0; }

private:
    std::mt19937_64 engine;
};

//==============================================================================
/** Stereo audio as a random succession of segments: noise at many levels and correlations,
    sines, silence, sudden steps and slow sweeps of level, denormal and non-finite samples, spikes
    far above full scale, constant and impulsive signals, each also as mono, anti-phase or
    one-sided. Levels are mostly within the display, often close to its -120 dBFS floor (which is
    also the correlation's), sometimes far below it or above full scale. The values are doubles;
    toSample turns them into a host's samples. */
class SegmentedSignal
{
public:
    /** `windowLength` is the measurement window in samples, which sets the length of steps and
        impulse spacings; segments last from one sample to `longestSegment`. */
    SegmentedSignal (Random& random, double sampleRate, int windowLength, long long longestSegment);

    /** Double buffers can carry samples far beyond anything a float holds: with double precision,
        the largest spikes reach 1e300 instead of 3e38. */
    void setDoublePrecision (bool isDouble) noexcept   { largestSpike = isDouble ? 1.0e300 : 3.0e38; }

    /** The next sample pair, left and right. */
    std::pair<double, double> next();

    long long samplesLeftInSegment() const noexcept     { return remaining; }

private:
    enum class Kind { noise, sine, silence, steps, sweep, denormals, nonFinite, spikes, constant, impulses };
    enum class Layout { asGenerated, mono, antiPhase, leftOnly, rightOnly };

    double level();
    Kind chooseKind();
    double spikeCeiling();
    void startSegment();
    std::pair<double, double> correlatedNoise (double left, double right);
    std::pair<double, double> generate();
    std::pair<double, double> arrange (std::pair<double, double> pair) const noexcept;

    Random& random;
    const double sampleRate;
    const int windowLength;
    const long long longestSegment;
    double largestSpike = 3.0e38;

    Kind kind = Kind::silence;
    Layout layout = Layout::asGenerated;
    long long remaining = 0, position = 0, stepLength = 1;
    double levelL = 0.0, levelR = 0.0, correlated = 0.0, independent = 1.0;
    double phase = 0.0, phaseStep = 0.0, phaseOffset = 0.0;
    double density = 0.0, ceiling = 1.0, sweepGain = 0.0, sweepRatio = 1.0;
};

/** A generated value as a sample: beyond the float range a float sample is infinite, as a host's
    own conversion would make it. */
template <typename SampleType>
SampleType toSample (double value) noexcept
{
    constexpr auto largest = static_cast<double> (std::numeric_limits<SampleType>::max());
    constexpr auto infinity = std::numeric_limits<SampleType>::infinity();

    if (std::isfinite (value) && std::abs (value) > largest)
        return value > 0.0 ? infinity : -infinity;

    return static_cast<SampleType> (value);
}

//==============================================================================
/** Random samples with every kind of value a host might hand over: ordinary numbers, subnormals,
    signed zeros, NaNs, infinities, the largest values, and any bit pattern at all (NaN payloads
    and signalling NaNs included). */
template <typename Sample>
void fillAwkward (std::mt19937& rng, std::vector<Sample>& samples)
{
    using Limits = std::numeric_limits<Sample>;
    using Bits = std::conditional_t<sizeof (Sample) == 4, std::uint32_t, std::uint64_t>;
    std::uniform_int_distribution<int> kind (0, 9);
    std::uniform_real_distribution<double> ordinary (-1.5, 1.5);
    std::uniform_int_distribution<Bits> anyBits;

    for (auto& s : samples)
    {
        switch (kind (rng))
        {
            case 0: s = Limits::denorm_min() * static_cast<Sample> (1 + rng() % 1000); break;
            case 1: s = -Limits::min() / static_cast<Sample> (3); break;                        // subnormal
            case 2: s = (rng() & 1) ? static_cast<Sample> (0) : -static_cast<Sample> (0); break;
            case 3: s = Limits::quiet_NaN(); break;
            case 4: s = (rng() & 1) ? Limits::infinity() : -Limits::infinity(); break;
            case 5: s = (rng() & 1) ? Limits::max() : Limits::lowest(); break;
            case 6:
            {
                const Bits bits = anyBits (rng);
                std::memcpy (&s, &bits, sizeof (s));
                break;
            }
            default: s = static_cast<Sample> (ordinary (rng)); break;
        }
    }
}

/** `n` awkward samples, as fillAwkward makes them. */
template <typename Sample>
std::vector<Sample> awkwardSamples (std::mt19937& rng, std::size_t n)
{
    std::vector<Sample> samples (n);
    fillAwkward (rng, samples);
    return samples;
}

} // namespace quorlen::test
