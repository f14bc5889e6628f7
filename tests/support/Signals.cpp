#include "Signals.h"

#include <algorithm>
#include <iterator>

namespace quorlen::test
{

namespace
{
constexpr double pi = 3.14159265358979323846;
}

SegmentedSignal::SegmentedSignal (Random& randomToUse, double sampleRateToUse, int windowLengthToUse, long long longestSegmentToUse)
    : random (randomToUse),
      sampleRate (sampleRateToUse),
      windowLength (windowLengthToUse),
      longestSegment (std::max (1LL, longestSegmentToUse))
{
}

std::pair<double, double> SegmentedSignal::next()
{
    if (remaining <= 0)
        startSegment();

    --remaining;
    ++position;
    return arrange (generate());
}

double SegmentedSignal::level()
{
    const auto roll = random.below (20);
    if (roll < 2)  return random.decibels (-126.0, -114.0);
    if (roll < 3)  return random.decibels (-180.0, -126.0);
    if (roll < 4)  return random.decibels (0.0, 12.0);
    return random.decibels (-114.0, 0.0);
}

/** Plain noise and sines most often, the awkward cases less. */
SegmentedSignal::Kind SegmentedSignal::chooseKind()
{
    static constexpr std::pair<Kind, int> weights[] = {
        { Kind::noise, 22 }, { Kind::sine, 16 }, { Kind::silence, 6 }, { Kind::steps, 12 }, { Kind::sweep, 10 },
        { Kind::denormals, 6 }, { Kind::nonFinite, 6 }, { Kind::spikes, 6 }, { Kind::constant, 10 }, { Kind::impulses, 6 }
    };
    int total = 0;
    for (const auto& w : weights)
        total += w.second;

    auto roll = static_cast<int> (random.below (static_cast<std::uint64_t> (total)));
    for (const auto& w : weights)
    {
        if (roll < w.second)
            return w.first;
        roll -= w.second;
    }
    return Kind::noise;
}

/** Spikes mostly up to 60 dB above full scale; a few reach as far as the sample type allows,
    which holds the peaks at full scale for a long time. */
double SegmentedSignal::spikeCeiling()
{
    const auto roll = random.below (20);
    return roll < 15 ? 1.0e3 : roll < 19 ? 1.0e20 : largestSpike;
}

void SegmentedSignal::startSegment()
{
    kind = chooseKind();
    remaining = std::llround (random.logUniform (1.0, static_cast<double> (longestSegment)));
    position = 0;

    levelL = level();
    levelR = random.chance (0.3) ? levelL : (random.chance (0.5) ? levelL * random.decibels (-20.0, 20.0) : level());

    const auto roll = random.below (4);
    correlated = roll == 0 ? 1.0 : roll == 1 ? -1.0 : roll == 2 ? 0.0 : random.between (-1.0, 1.0);
    independent = std::sqrt (1.0 - correlated * correlated);

    phase = 0.0;
    phaseStep = 2.0 * pi * (random.chance (0.2) ? 1000.0 : random.logUniform (5.0, 23000.0)) / sampleRate;
    const auto offset = random.below (5);
    phaseOffset = offset < 4 ? pi * 0.5 * static_cast<double> (offset) : random.between (0.0, 2.0 * pi);

    stepLength = std::max (1LL, std::llround (random.logUniform (1.0, 3.0 * windowLength)));
    density = random.logUniform (1.0e-4, 0.1);
    ceiling = spikeCeiling();
    sweepGain = levelL;
    sweepRatio = std::pow (random.decibels (-150.0, 150.0), 1.0 / static_cast<double> (remaining));

    if (kind == Kind::steps)   // loud against very quiet: drops of 40 to 160 dB
    {
        levelL = random.decibels (-20.0, 6.0);
        levelR = random.decibels (-160.0, -60.0);
    }

    const auto arrangement = random.below (20);
    layout = arrangement < 12 ? Layout::asGenerated
           : arrangement < 15 ? Layout::mono
           : arrangement < 18 ? Layout::antiPhase
           : arrangement < 19 ? Layout::leftOnly
                              : Layout::rightOnly;
}

std::pair<double, double> SegmentedSignal::correlatedNoise (double left, double right)
{
    const double a = random.noise();
    const double b = correlated * a + independent * random.noise();
    return { left * a, right * b };
}

std::pair<double, double> SegmentedSignal::generate()
{
    switch (kind)
    {
        case Kind::noise:
            return correlatedNoise (levelL, levelR);

        case Kind::sine:
        {
            phase += phaseStep;
            if (phase >= 2.0 * pi)
                phase -= 2.0 * pi;
            return { levelL * std::sin (phase), levelR * std::sin (phase + phaseOffset) };
        }

        case Kind::silence:
            return { 0.0, 0.0 };

        case Kind::steps:
        {
            const double stepLevel = (position / stepLength) % 2 == 0 ? levelL : levelR;
            return correlatedNoise (stepLevel, stepLevel);
        }

        case Kind::sweep:
            sweepGain = std::min (sweepGain * sweepRatio, 1.0e3);
            return correlatedNoise (sweepGain, sweepGain);

        case Kind::denormals:
        {
            // Subnormal doubles, subnormal floats, and the smallest normals of each.
            static constexpr double tiny[] = { 1.0e-310, -4.9e-324, 2.2250738585072014e-308, 1.0e-40,
                                               -1.4e-45, 5.0e-39, -1.1754944e-38, 1.0e-160, 0.0 };
            const auto pick = [this] { return tiny[random.below (std::size (tiny))]; };
            const double carrier = levelL < 1.0e-3 ? 0.0 : random.noise() * levelL;
            return { pick() + carrier, pick() };
        }

        case Kind::nonFinite:
        {
            static constexpr double specials[] = { std::numeric_limits<double>::quiet_NaN(),
                                                   std::numeric_limits<double>::infinity(),
                                                   -std::numeric_limits<double>::infinity() };
            auto pair = correlatedNoise (levelL, levelR);
            if (random.chance (density)) pair.first  = specials[random.below (3)];
            if (random.chance (density)) pair.second = specials[random.below (3)];
            return pair;
        }

        case Kind::spikes:
        {
            auto pair = correlatedNoise (levelL, levelR);
            if (random.chance (density * 0.1))
            {
                const double spike = random.sign() * random.logUniform (1.0, ceiling);
                (random.chance (0.5) ? pair.first : pair.second) = spike;
            }
            return pair;
        }

        case Kind::constant:
            return { levelL, correlated < 0.0 ? -levelR : levelR };

        case Kind::impulses:
            return { position % stepLength == 0 ? levelL : 0.0,
                     position % stepLength == stepLength / 2 ? levelR : 0.0 };
    }

    return { 0.0, 0.0 };
}

std::pair<double, double> SegmentedSignal::arrange (std::pair<double, double> pair) const noexcept
{
    switch (layout)
    {
        case Layout::mono:        return { pair.first, pair.first };
        case Layout::antiPhase:   return { pair.first, -pair.first };
        case Layout::leftOnly:    return { pair.first, 0.0 };
        case Layout::rightOnly:   return { 0.0, pair.second };
        case Layout::asGenerated: break;
    }

    return pair;
}

} // namespace quorlen::test
