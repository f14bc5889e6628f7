// The soak: long stretches of varied audio through the processor, as fast as it will go, with the
// nine published meters checked against the reference model at intervals.
//
//     quorlen_soak [--seconds N] [--seed S]
//
// N is the length of audio at 48 kHz (default 3600, an hour); S seeds the audio, the block
// lengths and the parameter edits (default 1), so a run can be repeated exactly. The program
// prints its progress and exits with 1 if any meter left the model's tolerance, 2 on bad usage.
//
// What the hour covers: noise at many levels and correlations, sines, silence, sudden steps and
// slow sweeps of level, denormal and non-finite samples, spikes far above full scale, constant
// and impulsive signals, each also as mono, anti-phase or one-sided; blocks of random length
// (0 and 1 included, up to several windows); Peak Hold, Decay Speed and Reset changed now and
// then; re-preparation every so often, each preparation at single or double precision as a host
// chooses it. Checks fall on every second of audio, right after each preparation, around window
// wraps, right after segment changes and at random blocks.
//
// The reference keeps only the last 2N sample pairs and adds up its window sums at a check, so
// its cost per sample is the envelopes and holds alone.
#include "ProcessorFixture.h"
#include "ReferenceModel.h"
#include "Signals.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace quorlen::test;

constexpr double sampleRate = 48000.0;
constexpr long long samplesPerSecond = 48000;
constexpr int largestBlock = 16384;

//==============================================================================
struct Options
{
    double seconds = 3600.0;
    std::uint64_t seed = 1;
};

std::optional<Options> parseOptions (int argc, char** argv)
{
    Options options;

    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return std::nullopt;

        const char* const text = argv[++i];
        char* end = nullptr;

        if (name == "--seconds")
            options.seconds = std::strtod (text, &end);
        else if (name == "--seed")
            options.seed = std::strtoull (text, &end, 10);
        else
            return std::nullopt;

        if (end == text || *end != '\0')
            return std::nullopt;
    }

    if (! (options.seconds > 0.0 && options.seconds < 1.0e7))
        return std::nullopt;

    return options;
}

//==============================================================================
/** Worst agreement so far, per meter. */
struct Record
{
    std::array<double, numSlots> worstDeviation {};   // |engine - reference| where the bound is a point
    std::array<long long, numSlots> widened {};       // checks whose bound the model widened
    std::array<double, numSlots> widenedDeviation {}; // |engine - reference| at those, for the record
    long long checks = 0, failures = 0;
};

class Soak
{
public:
    explicit Soak (const Options& optionsToUse)
        : options (optionsToUse),
          totalSamples (std::llround (options.seconds * samplesPerSecond)),
          random (options.seed),
          processor (makeProcessor()),
          peakHold (dynamic_cast<juce::AudioParameterFloat*> (processor->getParameters()[peakHoldIndex])),
          decaySpeed (dynamic_cast<juce::AudioParameterFloat*> (processor->getParameters()[decaySpeedIndex])),
          audio (random, sampleRate, static_cast<int> (std::nearbyint (sampleRate * 0.05)), 30 * samplesPerSecond),
          leftFloat (largestBlock), rightFloat (largestBlock),
          leftDouble (largestBlock), rightDouble (largestBlock)
    {
        doubleBlocks = random.chance (0.5);
    }

    int run()
    {
        if (peakHold == nullptr || decaySpeed == nullptr)
        {
            std::printf ("[soak] the processor's first two parameters are not the expected floats\n");
            return 1;
        }

        std::printf ("[soak] %.0f s of audio at 48 kHz, seed %llu\n", options.seconds, static_cast<unsigned long long> (options.seed));
        started = std::chrono::steady_clock::now();

        while (processed < totalSamples)
        {
            if (processed >= preparationEnds)
                prepare();

            editParameters();

            bool checkAfter = false;
            const int length = chooseBlockLength (checkAfter);

            if (doubleBlocks)
                runBlock (length, leftDouble, rightDouble);
            else
                runBlock (length, leftFloat, rightFloat);

            const long long previous = processed;
            processed += length;

            if (processed / samplesPerSecond != previous / samplesPerSecond || checkAfter || random.chance (0.1))
                check();

            if (processed / progressInterval != previous / progressInterval && processed < totalSamples)
                printProgress();
        }

        check();
        printProgress();
        printWidened();

        if (record.failures > 0)
        {
            std::printf ("[soak] FAILED: %lld of %lld meter readings beyond tolerance\n", record.failures, record.checks * numSlots);
            return 1;
        }

        std::printf ("[soak] passed: %lld checks of nine meters, all within tolerance\n", record.checks);
        return 0;
    }

private:
    /** A full restart, as a host makes it: precision first, then prepareToPlay. */
    void prepare()
    {
        doubleBlocks = ! doubleBlocks;

        if (random.chance (0.5))
            processor->releaseResources();

        processor->setProcessingPrecision (doubleBlocks ? juce::AudioProcessor::doublePrecision
                                                        : juce::AudioProcessor::singlePrecision);
        processor->prepareToPlay (sampleRate, static_cast<int> (random.below (largestBlock)) + 1);
        reference.prepare (sampleRate);
        resetRaised = false;
        audio.setDoublePrecision (doubleBlocks);
        ++preparations;

        // Mostly long runs, sometimes one that ends before the first window has filled.
        const double longest = std::min (600.0, std::max (1.0, options.seconds / 3.0));
        const double seconds = random.chance (0.15) ? random.between (0.0, 0.15) : random.logUniform (1.0, longest);
        preparationEnds = processed + std::llround (seconds * samplesPerSecond);

        check();   // the defaults, published by the preparation itself
    }

    /** Host automation, the editor's sliders and the Reset button, now and then between blocks. */
    void editParameters()
    {
        if (random.chance (0.005))
            peakHold->setValueNotifyingHost (randomNormalised());

        if (random.chance (0.005))
            decaySpeed->setValueNotifyingHost (randomNormalised());

        if (random.chance (0.003))
        {
            auto& reset = parameter (*processor, resetIndex);
            const int presses = random.chance (0.2) ? 2 : 1;

            for (int i = 0; i < presses; ++i)
            {
                reset.beginChangeGesture();
                reset.setValueNotifyingHost (1.0f);
                reset.setValueNotifyingHost (0.0f);
                reset.endChangeGesture();
            }

            resetRaised = true;
        }
    }

    float randomNormalised()
    {
        const auto roll = random.below (10);
        return roll == 0 ? 0.0f : roll == 1 ? 1.0f : static_cast<float> (random.unit());
    }

    /** Block lengths as hosts use them, sometimes cut to end around a window wrap or just after
        the audio changes, where a check follows. */
    int chooseBlockLength (bool& checkAfter)
    {
        int length = hostBlockLength();
        const auto roll = random.below (100);
        const long long nudge = static_cast<long long> (random.below (5)) - 2;

        if (roll < 8)
        {
            const long long window = reference.windowLength();
            const long long toWrap = window - reference.samplesSincePreparation() % window;
            length = static_cast<int> (std::clamp (toWrap + nudge, 0LL, (long long) largestBlock));
            checkAfter = true;
        }
        else if (roll < 16 && audio.samplesLeftInSegment() < largestBlock)
        {
            length = static_cast<int> (std::clamp (audio.samplesLeftInSegment() + 2 + nudge, 0LL, (long long) largestBlock));
            checkAfter = true;
        }

        return static_cast<int> (std::min<long long> (length, std::max (0LL, totalSamples - processed)));
    }

    int hostBlockLength()
    {
        const auto roll = random.below (100);
        if (roll < 5)  return 0;
        if (roll < 10) return 1;
        if (roll < 30) return 2 + static_cast<int> (random.below (62));
        if (roll < 60) return 32 << random.below (8);   // 32 to 4096
        if (roll < 92) return 64 + static_cast<int> (random.below (1985));
        return 1 + static_cast<int> (random.below (largestBlock));
    }

    template <typename SampleType>
    void runBlock (int length, std::vector<SampleType>& left, std::vector<SampleType>& right)
    {
        // The engine takes a raised reset and reads each parameter once, at the block's start.
        if (std::exchange (resetRaised, false))
            reference.takeReset();

        reference.beginBlock (peakHold->get(), decaySpeed->get());

        for (size_t i = 0; i < static_cast<size_t> (length); ++i)
        {
            const auto pair = audio.next();
            left[i]  = toSample<SampleType> (pair.first);
            right[i] = toSample<SampleType> (pair.second);
            reference.addSample (left[i], right[i]);
        }

        SampleType* const channels[] = { left.data(), right.data() };
        juce::AudioBuffer<SampleType> buffer (channels, 2, length);
        processor->processBlock (buffer, midi);
    }

    void check()
    {
        const auto expected = reference.expected();
        ++record.checks;

        for (int slot = 0; slot < numSlots; ++slot)
        {
            const auto& e = expected[(size_t) slot];
            const double actual = parameter (*processor, peakLIndex + slot).getValue();
            const auto verdict = judge (slot, e, actual);

            if (! verdict.withinTolerance)
                reportFailure (slot, e, actual);

            if (e.isWidened())
            {
                ++record.widened[(size_t) slot];
                record.widenedDeviation[(size_t) slot] = std::max (record.widenedDeviation[(size_t) slot], verdict.fromCentre);
            }
            else
                record.worstDeviation[(size_t) slot] = std::max (record.worstDeviation[(size_t) slot], verdict.fromCentre);
        }
    }

    void reportFailure (int slot, const Expected& e, double actual)
    {
        if (record.failures++ < 20)
            std::printf ("[soak] %s beyond tolerance at %.6f s of audio (%s, sample %lld of preparation %d): engine %.9g,"
                         " reference %.9g, accepted %.9g to %.9g%s\n",
                         slotNames[slot], static_cast<double> (processed) / samplesPerSecond,
                         doubleBlocks ? "double" : "float", reference.samplesSincePreparation(), preparations,
                         actual, e.centre, e.low, e.high, e.alsoHalf ? " or 0.5" : "");
    }

    void printProgress() const
    {
        const double audioSeconds = static_cast<double> (processed) / samplesPerSecond;
        const double realSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        long long widened = 0;
        for (auto count : record.widened)
            widened += count;

        std::printf ("[soak] %7.0f s audio in %7.2f s real (%5.0fx), %lld checks (%lld widened), %lld failures; worst",
                     audioSeconds, realSeconds, audioSeconds / std::max (realSeconds, 1.0e-9),
                     record.checks, widened, record.failures);
        for (int slot = 0; slot < numSlots; ++slot)
            std::printf (" %s %.1e", slotNames[slot], record.worstDeviation[(size_t) slot]);
        std::printf ("\n");
        std::fflush (stdout);
    }

    /** Where a steep drop or a huge sample let the model accept a range, how far the engine
        actually strayed from the fresh sums: the rounding the running sums carry until a wrap. */
    void printWidened() const
    {
        std::printf ("[soak] widened checks per meter, largest |engine - reference| among them:");
        for (int slot = 0; slot < numSlots; ++slot)
            if (record.widened[(size_t) slot] > 0)
                std::printf (" %s %lld %.1e", slotNames[slot], record.widened[(size_t) slot], record.widenedDeviation[(size_t) slot]);
        std::printf ("\n");
    }

    static constexpr long long progressInterval = 60 * samplesPerSecond;

    const Options options;
    const long long totalSamples;
    Random random;

    std::unique_ptr<juce::AudioProcessor> processor;
    juce::AudioParameterFloat* const peakHold;
    juce::AudioParameterFloat* const decaySpeed;
    ReferenceModel reference;
    SegmentedSignal audio;

    std::vector<float> leftFloat, rightFloat;
    std::vector<double> leftDouble, rightDouble;
    juce::MidiBuffer midi;

    bool doubleBlocks = false, resetRaised = false;
    long long processed = 0, preparationEnds = 0;
    int preparations = 0;
    Record record;
    std::chrono::steady_clock::time_point started;
};

} // namespace

int main (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);
    if (! options)
    {
        std::fprintf (stderr, "usage: quorlen_soak [--seconds N] [--seed S]\n"
                              "  N: seconds of audio at 48 kHz (default 3600); S: seed (default 1)\n");
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return Soak (*options).run();
}
