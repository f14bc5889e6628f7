// quorlen-meter's loudness meter, which spreads libebur128's work over threads and skips what
// cannot change a reading, held to libebur128 fed every sample in order, bit for bit. Compiled
// into the meter's tests, and on its own, with the plug-in's JUCE, into a program that runs under
// ThreadSanitizer: the meter's ring of stretches is shared by four threads.
#include "Loudness.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorlen::test::meter
{
namespace
{

//==============================================================================
// The tool's loudness meter against libebur128 used plainly: one state for loudness and true peak
// on the caller's thread, fed every sample, asked for the momentary and short-term loudness every
// millisecond (every 10 ms at 44.1 kHz, every 100 ms where no whole number of milliseconds divides
// libebur128's 100 ms), at each row's end and at the file's end, whose largest are the maximums;
// the true peak after every call.

using quorlen::meter::LoudnessFacts;
using quorlen::meter::LoudnessMeter;
using quorlen::meter::RowLoudness;

class SequentialMeter
{
public:
    /** A channel for each weight: 1 (front), 1.41 (surround) or 0 (left out, as an LFE). */
    SequentialMeter (double sampleRate, const std::vector<double>& weights)
        : state (ebur128_init ((unsigned int) weights.size(), (unsigned long) std::lround (sampleRate),
                               EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK)),
          channels ((int) weights.size()), step (readingFramesAt (sampleRate)), interleaved ((size_t) (step * channels)),
          peaks ((size_t) channels), rowTruePeak ((size_t) channels, 0.0)
    {
        for (int c = 0; c < channels; ++c)
        {
            const auto w = weights[(size_t) c];
            ebur128_set_channel (state.get(), (unsigned int) c, w <= 0.0 ? EBUR128_UNUSED : w > 1.0 ? EBUR128_RIGHT_SURROUND : EBUR128_LEFT);
            counted += w > 0.0 ? 1 : 0;
            locators.emplace_back (ebur128_init (1, (unsigned long) std::lround (sampleRate), EBUR128_MODE_TRUE_PEAK));
            ebur128_set_channel (locators.back().get(), 0, EBUR128_UNUSED);
        }
    }

    void add (const float* const* block, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            for (int c = 0; c < channels; ++c)
            {
                const auto sample = std::isfinite (block[c][i]) ? block[c][i] : 0.0f;
                interleaved[(size_t) (unadded * channels + c)] = sample;
                locate ((size_t) c, sample);
            }

            ++frame;

            ++unadded;

            if (++inStep == step)
                endStep();
        }
    }

    RowLoudness takeRow()
    {
        feed();
        RowLoudness row;
        row.momentary = read (ebur128_loudness_momentary);
        row.shortTerm = read (ebur128_loudness_shortterm);
        maxMomentary = juce::jmax (maxMomentary, row.momentary);
        maxShortTerm = juce::jmax (maxShortTerm, row.shortTerm);
        row.integratedSoFar = read (ebur128_loudness_global);
        row.truePeak = std::exchange (rowTruePeak, std::vector<double> ((size_t) channels, 0.0));
        return row;
    }

    LoudnessFacts getFacts()
    {
        endStep();

        LoudnessFacts facts;
        facts.measured = true;
        facts.channelsCounted = counted;
        facts.truePeak.resize ((size_t) channels);
        facts.truePeakFrame.resize ((size_t) channels);
        facts.integrated = read (ebur128_loudness_global);
        facts.maxMomentary = maxMomentary;
        facts.maxShortTerm = maxShortTerm;
        double value = 0.0;

        if (ebur128_loudness_range (state.get(), &value) == EBUR128_SUCCESS && std::isfinite (value))
            facts.range = value;

        for (int c = 0; c < channels; ++c)
        {
            ebur128_true_peak (state.get(), (unsigned int) c, &facts.truePeak[(size_t) c]);
            const auto& p = peaks[(size_t) c];

            // The first sample of the largest magnitude, where the largest reading is a sample's,
            // else the first frame that read it, less the interpolator's delay: libebur128's
            // filter has 49 taps, its centre 24 in, 6 frames at 4x (below 96 kHz) and 12 at 2x.
            // An output made of the file's first samples and the silence before them lies at 0.
            const auto rate = ebur128Rate();
            const auto delay = rate < 96000 ? 6 : rate < 192000 ? 12 : 0;
            facts.truePeakFrame[(size_t) c] = p.largest <= 0.0 ? -1
                                            : juce::exactlyEqual (p.largestSample, p.largest) ? p.largestSampleFrame
                                                                                              : juce::jmax ((juce::int64) 0, p.largestFrame - delay);
        }

        return facts;
    }

private:
    static int readingFramesAt (double sampleRate)
    {
        const auto rate = (int) std::lround (sampleRate);
        return rate % 1000 == 0 ? rate / 1000 : rate % 100 == 0 ? rate / 100 : (rate + 5) / 10;
    }

    struct Destroy
    {
        void operator() (ebur128_state* s) const noexcept  { ebur128_destroy (&s); }
    };

    double read (int (*reading) (ebur128_state*, double*)) const
    {
        double value = 0.0;
        return reading (state.get(), &value) == EBUR128_SUCCESS && std::isfinite (value) ? value : LoudnessFacts::minusInfinity;
    }

    void feed()
    {
        if (unadded == 0)
            return;

        ebur128_add_frames_float (state.get(), interleaved.data(), (size_t) std::exchange (unadded, 0));

        for (int c = 0; c < channels; ++c)
        {
            double peak = 0.0;
            ebur128_prev_true_peak (state.get(), (unsigned int) c, &peak);
            rowTruePeak[(size_t) c] = juce::jmax (rowTruePeak[(size_t) c], peak);
        }
    }

    unsigned long ebur128Rate() const noexcept  { return state->samplerate; }

    /** Where the true peak lies, found by brute force: a state of its own for each channel fed a
        frame per call, whose reading is then that frame's sample peak and the outputs it makes. */
    void locate (size_t channel, float sample)
    {
        auto& p = peaks[channel];
        ebur128_add_frames_float (locators[channel].get(), &sample, 1);
        double reading = 0.0;
        ebur128_prev_true_peak (locators[channel].get(), 0, &reading);

        if (reading > p.largest)
        {
            p.largest = reading;
            p.largestFrame = frame;
        }

        if ((double) std::abs (sample) > p.largestSample)
        {
            p.largestSample = (double) std::abs (sample);
            p.largestSampleFrame = frame;
        }
    }

    void endStep()
    {
        feed();
        inStep = 0;
        maxMomentary = juce::jmax (maxMomentary, read (ebur128_loudness_momentary));
        maxShortTerm = juce::jmax (maxShortTerm, read (ebur128_loudness_shortterm));
    }

    struct PeakPlace
    {
        double largest = 0.0, largestSample = 0.0;
        juce::int64 largestFrame = -1, largestSampleFrame = -1;
    };

    std::unique_ptr<ebur128_state, Destroy> state;
    std::vector<std::unique_ptr<ebur128_state, Destroy>> locators;
    juce::int64 frame = 0;
    const int channels, step;
    int counted = 0;
    std::vector<float> interleaved;
    std::vector<PeakPlace> peaks;
    int unadded = 0, inStep = 0;     // frames not yet given to the state; frames into the step
    std::vector<double> rowTruePeak;
    double maxMomentary = LoudnessFacts::minusInfinity, maxShortTerm = LoudnessFacts::minusInfinity;
};

/** Signals that make the skipping decide both ways, often, and near its limits. */
enum class Shape
{
    noise,            // white, up to full scale: little can be skipped
    nearNyquist,      // a full-scale sine at 0.49 of the rate, whose oversampled crest is far above its samples
    quarterRate,      // a full-scale sine at a quarter of the rate, 45 degrees off: every sample 3 dB under its crest
    clippedSquare,    // a sine driven into clipping: overs between flat tops
    clicks,           // silence with single and paired clicks, some at stretch and row boundaries
    bursts,           // noise and sines from -90 to 0 dBFS in short bursts with silent gaps
    windowLong,       // noise bursts as long as the momentary and short-term windows, rising into each other
    signBursts,       // a click at 0.91 at each half second, then runs of twelve random +-0.49 samples: some
                      // runs carry the signs of an interpolator phase's coefficients, whose output
                      // is 1.86 times a sample's, just above the click
    plateaus,         // flat runs, some with runs of twelve samples a little above or below them: a
                      // constant comes out of one phase 1.0009 times as large, and the ripple adds
                      // its size through the gain; the first run holds whole rows of the constant
    nonFinite         // bursts with NaN and infinite samples, fed to both meters as 0
};

juce::AudioBuffer<float> makeShape (Shape shape, double sampleRate, int numChannels, int numSamples)
{
    juce::AudioBuffer<float> signal (numChannels, numSamples);
    signal.clear();
    constexpr auto twoPi = juce::MathConstants<double>::twoPi;

    for (int c = 0; c < numChannels; ++c)
    {
        juce::Random random (7 + c);
        auto* out = signal.getWritePointer (c);

        switch (shape)
        {
            case Shape::noise:
                for (int i = 0; i < numSamples; ++i)
                    out[i] = random.nextFloat() * 2.0f - 1.0f;
                break;

            case Shape::nearNyquist:
                for (int i = 0; i < numSamples; ++i)
                    out[i] = (float) std::sin (twoPi * 0.49 * i + 0.3 + c);
                break;

            case Shape::quarterRate:
                for (int i = 0; i < numSamples; ++i)
                    out[i] = (float) std::sin (juce::MathConstants<double>::halfPi * i + juce::MathConstants<double>::pi / 4.0);
                break;

            case Shape::clippedSquare:
                for (int i = 0; i < numSamples; ++i)
                    out[i] = (float) juce::jlimit (-1.0, 1.0, 8.0 * std::sin (twoPi * (997.0 + 300.0 * c) * i / sampleRate));
                break;

            case Shape::clicks:
            {
                const int boundaries[] { 8191, 8192, 8193, 2 * 8192 - 1, numSamples / 3, numSamples - 1 };

                for (const auto at : boundaries)
                    out[at] = 0.7f;

                for (int at = random.nextInt (3000); at + 1 < numSamples; at += 12 + random.nextInt (random.nextBool() ? 200 : 20000))
                {
                    out[at] = std::pow (10.0f, -2.0f * random.nextFloat()) * (random.nextBool() ? 1.0f : -1.0f);

                    if (random.nextBool())
                        out[at + 1] = -out[at];
                }
                break;
            }

            case Shape::windowLong:
            {
                // A reading taken once a window is full of a burst is the largest so far, and its
                // oldest step matters as much as its newest.
                const std::pair<double, float> bursts[] { { 0.4, 0.3f }, { 3.0, 0.2f }, { 0.4, 0.5f }, { 3.0, 0.4f } };
                auto at = (int) (0.5 * sampleRate);

                for (const auto& [seconds, level] : bursts)
                {
                    const auto end = juce::jmin (numSamples, at + (int) (seconds * sampleRate));

                    for (; at < end; ++at)
                        out[at] = level * (random.nextFloat() * 2.0f - 1.0f);

                    at += (int) (0.7 * sampleRate);
                }
                break;
            }

            case Shape::signBursts:
                for (int at = 0; at < numSamples; ++at)
                {
                    const auto inRun = at % 24;
                    out[at] = at % (int) (sampleRate / 2) == 0 ? 0.91f
                            : inRun < 12 ? (random.nextBool() ? 0.49f : -0.49f) : 0.0f;
                }
                break;

            case Shape::plateaus:
            {
                // Each flat run is reached by a smooth rise or fall, which overshoots less than
                // the constant's own gain, so the run's true peak is that of its middle.
                auto previous = 0.0f;

                for (int start = 0; start < numSamples;)
                {
                    // The first run is long enough to hold whole rows of nothing but the constant.
                    const auto rise = 200 + random.nextInt (2000);
                    const auto flat = start == 0 ? (int) (1.2 * sampleRate) : 16 + random.nextInt (3000);
                    const auto length = juce::jmin (numSamples - start, rise + flat);
                    const auto level = (0.1f + 0.85f * random.nextFloat()) * (random.nextBool() ? 1.0f : -1.0f);
                    const auto rippled = random.nextBool();
                    const auto ripple = 0.3f * level * random.nextFloat();

                    for (int i = start; i < start + length; ++i)
                    {
                        const auto along = i - start;

                        if (along < rise)
                            out[i] = previous + (level - previous) * 0.5f * (1.0f - (float) std::cos (juce::MathConstants<double>::pi * along / rise));
                        else
                            out[i] = level + ((along - rise) % 24 < 12 && rippled ? (random.nextBool() ? ripple : -ripple) : 0.0f);
                    }

                    previous = level;
                    start += length;
                }
                break;
            }

            case Shape::bursts:
            case Shape::nonFinite:
                for (int start = 0; start < numSamples;)
                {
                    const auto length = juce::jmin (numSamples - start, (int) (sampleRate * (0.02 + 0.3 * random.nextDouble())));
                    const auto kind = random.nextInt (3);
                    const auto level = std::pow (10.0f, -4.5f * random.nextFloat());
                    const auto frequency = sampleRate * 0.5 * random.nextDouble();

                    for (int i = start; i < start + length; ++i)
                        out[i] = kind == 0 ? 0.0f
                               : level * (kind == 1 ? random.nextFloat() * 2.0f - 1.0f : (float) std::sin (twoPi * frequency * i / sampleRate));

                    start += length;
                }

                if (shape == Shape::nonFinite)
                    for (int at = 100; at < numSamples; at += 7919)
                        out[at] = at % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                              : (at % 3 == 1 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
                break;
        }
    }

    return signal;
}

void expectSameRow (const RowLoudness& tool, const RowLoudness& sequential)
{
    EXPECT_EQ (tool.momentary, sequential.momentary);
    EXPECT_EQ (tool.shortTerm, sequential.shortTerm);
    EXPECT_EQ (tool.integratedSoFar, sequential.integratedSoFar);
    EXPECT_EQ (tool.truePeak, sequential.truePeak);
}

/** The tool reads a window only where it could raise the largest reading by more than a part
    in 10^9 of its energy, so its maximums are libebur128's readings within that of the largest. */
void expectMaximumWithin (double tool, double largest)
{
    constexpr double room = 4.4e-9;     // dB: 10 log10 (1 + 1e-9)

    if (! std::isfinite (largest))
    {
        EXPECT_EQ (tool, largest);
        return;
    }

    EXPECT_LE (tool, largest);
    EXPECT_GE (tool, largest - room);
}

void expectSameFacts (const LoudnessFacts& tool, const LoudnessFacts& sequential)
{
    EXPECT_TRUE (tool.measured);
    EXPECT_EQ (tool.channelsCounted, sequential.channelsCounted);
    EXPECT_EQ (tool.integrated, sequential.integrated);
    EXPECT_EQ (tool.range, sequential.range);
    expectMaximumWithin (tool.maxMomentary, sequential.maxMomentary);
    expectMaximumWithin (tool.maxShortTerm, sequential.maxShortTerm);
    EXPECT_EQ (tool.truePeak, sequential.truePeak);
    EXPECT_EQ (tool.truePeakFrame, sequential.truePeakFrame);
}

/** BS.1770's weights for a channel count: mono and stereo, and in the order of WAV's 5.1
    (L R C LFE Ls Rs) and 7.1 (L R C LFE Lrs Rrs Ls Rs), whose LFE the loudness leaves out. */
std::vector<double> weightsFor (int numChannels)
{
    switch (numChannels)
    {
        case 6:  return { 1.0, 1.0, 1.0, 0.0, 1.41, 1.41 };
        case 8:  return { 1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.41, 1.41 };
        default: return std::vector<double> ((size_t) numChannels, 1.0);
    }
}

/** Each channel's samples from `start`, as `add` takes them. */
std::vector<const float*> blockAt (const juce::AudioBuffer<float>& signal, int start)
{
    std::vector<const float*> block;

    for (int c = 0; c < signal.getNumChannels(); ++c)
        block.push_back (signal.getReadPointer (c, start));

    return block;
}

struct ExactnessCase
{
    const char* description;
    Shape shape;
    double sampleRate;
    int numChannels;
    double seconds;
    double rowSeconds;      // a row's length; the input may end within one
    int blockSize;
    bool lastRowTaken;      // false: the figures are asked for with part of a row unread, as after an interruption
};

TEST (LoudnessMeter, ReadsExactlyWhatLibebur128FedEverySampleInOrderReads)
{
    // libebur128 oversamples 4x below 96 kHz, 2x below 192 kHz, and not at all from there; its
    // 100 ms window and step differ by a frame at 11025 Hz.
    const ExactnessCase cases[]
    {
        { "white noise, 48 kHz",                               Shape::noise,         48000.0,  2, 4.0,  0.5,   512,  true },
        { "full-scale sine near Nyquist, 44.1 kHz",            Shape::nearNyquist,   44100.0,  2, 3.5,  0.5,   512,  true },
        { "full-scale quarter-rate sine, 96 kHz, mono",        Shape::quarterRate,   96000.0,  1, 2.0,  0.25,  1000, true },
        { "clipped square, 48 kHz, rows of 37 ms",             Shape::clippedSquare, 48000.0,  2, 3.2,  0.037, 333,  true },
        { "clicks in silence, 48 kHz",                         Shape::clicks,        48000.0,  2, 6.0,  0.5,   512,  true },
        { "clicks in silence, 96 kHz, blocks across stretches", Shape::clicks,       96000.0,  2, 3.0,  1.3,   9000, true },
        { "clicks in silence, 192 kHz, mono",                  Shape::clicks,        192000.0, 1, 2.0,  0.5,   4096, true },
        { "bursts, 48 kHz, rows of 37 ms",                     Shape::bursts,        48000.0,  2, 12.0, 0.037, 512,  true },
        { "bursts, 44.1 kHz, one row",                         Shape::bursts,        44100.0,  2, 8.0,  100.0, 2048, true },
        { "bursts, 192 kHz",                                   Shape::bursts,        192000.0, 2, 4.0,  0.5,   512,  true },
        { "bursts, 11025 Hz, mono, rows of 1.3 s",             Shape::bursts,        11025.0,  1, 10.0, 1.3,   64,   true },
        { "window-long bursts, 48 kHz",                        Shape::windowLong,    48000.0,  2, 10.5, 0.5,   512,  true },
        { "sign bursts under a click, 48 kHz",                 Shape::signBursts,    48000.0,  2, 8.0,  0.5,   512,  true },
        { "sign bursts under a click, 44.1 kHz",               Shape::signBursts,    44100.0,  2, 8.0,  0.5,   1024, true },
        { "window-long bursts, 11025 Hz, mono, one row",       Shape::windowLong,    11025.0,  1, 10.5, 100.0, 512,  true },
        { "bursts, 32768 Hz, rows end where the ring's stretches do", Shape::bursts, 32768.0, 2, 6.0, 0.5,  512,  true },
        { "bursts, 48 kHz, ended within a row",                Shape::bursts,        48000.0,  2, 7.7,  1.0,   512,  false },
        { "plateaus, 48 kHz",                                  Shape::plateaus,      48000.0,  2, 6.0,  0.5,   512,  true },
        { "plateaus, 96 kHz, mono",                            Shape::plateaus,      96000.0,  1, 3.0,  0.25,  512,  true },
        { "non-finite samples, 48 kHz",                        Shape::nonFinite,     48000.0,  2, 5.0,  0.5,   512,  true },
        // Every channel of a surround file through the ring and a true peak each; its LFE
        // (the fourth) is left out of the loudness but not of the true peak.
        { "bursts, 48 kHz, 5.1",                               Shape::bursts,        48000.0,  6, 6.0,  0.5,   512,  true },
        { "clicks in silence, 44.1 kHz, 5.1, rows of 37 ms",   Shape::clicks,        44100.0,  6, 4.0,  0.037, 333,  true },
        { "sign bursts under a click, 96 kHz, 7.1",            Shape::signBursts,    96000.0,  8, 3.0,  0.5,   1024, true },
        { "noise, 48 kHz, five channels weighed as 5.0",       Shape::noise,         48000.0,  5, 3.0,  0.5,   512,  false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const auto numSamples = (int) (c.seconds * c.sampleRate);
        const auto rowLength = juce::jmax (1, (int) (c.rowSeconds * c.sampleRate));
        const auto signal = makeShape (c.shape, c.sampleRate, c.numChannels, numSamples);
        auto weights = weightsFor (c.numChannels);

        if (c.numChannels == 5)
            weights = { 1.0, 1.0, 1.0, 1.41, 1.41 };

        LoudnessMeter tool (c.sampleRate, weights);
        SequentialMeter sequential (c.sampleRate, weights);
        std::vector<RowLoudness> sequentialRows;

        // Blocks end at rows' ends, as the tool's do.
        for (int start = 0; start < numSamples;)
        {
            const auto nextRowEnd = (start / rowLength + 1) * rowLength;
            const auto end = juce::jmin (numSamples, start + c.blockSize, nextRowEnd);
            const auto block = blockAt (signal, start);
            tool.add (block.data(), end - start);
            sequential.add (block.data(), end - start);
            start = end;

            if (end == nextRowEnd || (end == numSamples && c.lastRowTaken))
            {
                tool.endRow();
                sequentialRows.push_back (sequential.takeRow());
            }
        }

        const auto toolRows = tool.takeRows();
        ASSERT_EQ (toolRows.size(), sequentialRows.size());
        EXPECT_EQ ((int) toolRows.size(), (numSamples + (c.lastRowTaken ? rowLength - 1 : 0)) / rowLength);

        for (size_t i = 0; i < toolRows.size(); ++i)
        {
            SCOPED_TRACE ("row " + std::to_string (i));
            expectSameRow (toolRows[i], sequentialRows[i]);
        }

        const auto facts = tool.getFacts();
        expectSameFacts (facts, sequential.getFacts());

        // No row reads above the maximums, nor any reading where they say they were read.
        for (const auto& row : toolRows)
        {
            EXPECT_LE (row.momentary, facts.maxMomentary);
            EXPECT_LE (row.shortTerm, facts.maxShortTerm);
        }

        // Rows or none, as with --summary alone: the file's figures are the same.
        LoudnessMeter withoutRows (c.sampleRate, weights);

        for (int start = 0; start < numSamples; start += c.blockSize)
            withoutRows.add (blockAt (signal, start).data(), juce::jmin (c.blockSize, numSamples - start));

        expectSameFacts (withoutRows.getFacts(), facts);
    }
}

TEST (LoudnessMeter, ARateLibebur128RefusesIsNotMeasuredAndSaysWhy)
{
    // Below twice the K-weighting's shelf corner (1681.97 Hz) libebur128 builds an unstable filter:
    // a 400 Hz sine at -20 dBFS read +2700 LUFS at 3000 Hz. Above it, up to 20 kHz, the filter it
    // builds strays more than 0.1 dB from the 48 kHz one around 2.5 kHz, and the figures say so.
    const struct
    {
        double sampleRate;
        const char* refusal;
        bool approximate;
    } rates[] { { 3000.0, "3000 Hz", false }, { 3363.0, "3363 Hz", false }, { 3500.0, nullptr, true },
                { 8000.0, nullptr, true }, { 19999.0, nullptr, true }, { 20000.0, nullptr, false }, { 44100.0, nullptr, false } };

    for (const auto& [sampleRate, refusal, approximate] : rates)
    {
        SCOPED_TRACE (sampleRate);
        LoudnessMeter meter (sampleRate, 2);
        juce::AudioBuffer<float> signal (2, (int) sampleRate * 2);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < signal.getNumSamples(); ++i)
                signal.setSample (c, i, 0.1f * (float) std::sin (juce::MathConstants<double>::twoPi * 400.0 * i / sampleRate));

        meter.add (signal.getArrayOfReadPointers(), signal.getNumSamples());
        const auto facts = meter.getFacts();

        EXPECT_EQ (facts.measured, refusal == nullptr);

        if (refusal != nullptr)
            EXPECT_TRUE (facts.whyNot.contains (refusal)) << facts.whyNot;
        else
            EXPECT_NEAR (facts.integrated, -20.7, 1.0);   // as at 48 kHz, within the weighting's strays

        EXPECT_EQ (facts.approximateBecause.isNotEmpty(), approximate) << facts.approximateBecause;
    }

    LoudnessMeter tool (0.0, 2);
    const float silence[16] {};
    const float* block[] { silence, silence };
    tool.add (block, 16);
    tool.endRow();
    tool.endRow();

    // A row each still, so the rows' loudness lines up with the rows.
    const auto rows = tool.takeRows();
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[1].momentary, LoudnessFacts::minusInfinity);
    EXPECT_EQ (rows[1].truePeakOf (0), 0.0);

    const auto facts = tool.getFacts();
    EXPECT_FALSE (facts.measured);
    EXPECT_TRUE (facts.whyNot.contains ("0 Hz")) << facts.whyNot;
}

TEST (LoudnessMeter, MetersMadeWhileAnotherMeasuresLeaveItsFiguresAsAlone)
{
    // As --jobs runs them: one file's meter measures on its threads while another job makes and
    // drops meters of its own. Making a meter must touch nothing that a measuring one reads (under
    // ThreadSanitizer, libebur128's initialisation once wrote its global constants each time).
    constexpr double sampleRate = 48000.0;
    juce::AudioBuffer<float> signal (2, (int) sampleRate * 4);
    juce::Random random (7);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            signal.setSample (c, i, 0.3f * (random.nextFloat() * 2.0f - 1.0f));

    const auto measure = [&signal] (const std::function<void()>& meanwhile)
    {
        LoudnessMeter meter (sampleRate, 2);

        for (int start = 0; start < signal.getNumSamples(); start += 4800)
        {
            const float* block[] { signal.getReadPointer (0, start), signal.getReadPointer (1, start) };
            meter.add (block, 4800);
            meanwhile();
        }

        return meter.getFacts();
    };

    const auto alone = measure ([] {});
    int made = 0;

    const auto beside = measure ([&]
    {
        // Meters made and dropped while the first one's workers read their states.
        for (int i = 0; i < 3; ++i, ++made)
            LoudnessMeter other (44100.0, 2);
    });

    EXPECT_EQ (made, 120);
    EXPECT_TRUE (beside.measured);
    EXPECT_EQ (beside.integrated, alone.integrated);
    EXPECT_EQ (beside.range, alone.range);
    EXPECT_EQ (beside.maxMomentary, alone.maxMomentary);
    EXPECT_EQ (beside.truePeak[0], alone.truePeak[0]);
    EXPECT_EQ (beside.truePeak[1], alone.truePeak[1]);
}

} // namespace
} // namespace quorlen::test::meter

namespace quorlen::test::meter
{
namespace
{
//==============================================================================
// The EBU's public test signals that are 1 kHz sines (or sines at a fraction of the rate) at
// stated levels and durations, built at each rate, each reading within the tolerance the EBU
// states for it: the stereo ones in stereo and again in 5.1, and case 6 in its own 5.0. Left for
// later: Tech 3341 cases 7 and 8 and Tech 3342 cases 5 and 6 (programme recordings), and the
// true-peak cases 17 to 23: built here as sines that start at full amplitude, 17 and 18 read 0.4
// and 0.7 dB above their crest, the interpolator ringing at the step from silence, so they wait
// for the signals' exact construction.

struct Tone
{
    double seconds, dBFS;
    double frequency = 1000.0;   // Hz, or below 1: a fraction of the rate
    double phaseDegrees = 0.0;
};

/** Where a case's tones go: a gain in dB for each channel (-300 for silence), and the weights
    BS.1770 gives the channels. */
struct Placement
{
    const char* name;
    std::vector<double> gainsDb, weights;
};

const Placement stereo { "stereo", { 0.0, 0.0 }, { 1.0, 1.0 } };

// A stereo case in 5.1 (L R C LFE Ls Rs) reads as in stereo only if each channel is weighed as
// BS.1770 says: the tone in L, its weighted energy again in Rs (1.41 times, so 1.49 dB lower), and
// in the LFE, which counts for nothing, at full level, its peaks the same as L's.
const Placement fivePointOne { "5.1", { 0.0, -300.0, -300.0, 0.0, -300.0, -10.0 * std::log10 (1.41) },
                               { 1.0, 1.0, 1.0, 0.0, 1.41, 1.41 } };

// EBU Tech 3341 case 6, L R C Ls Rs: 1 kHz at -28 dBFS in L and R, -24 dBFS in C, -30 dBFS in Ls
// and Rs, relative to the case's tone at -28 dBFS.
const Placement techCase6 { "5.0", { 0.0, 0.0, 4.0, -2.0, -2.0 }, { 1.0, 1.0, 1.0, 1.41, 1.41 } };

struct EbuCase
{
    const char* name;
    std::vector<Tone> tones;
    enum class Figure { integrated, range, maxMomentary, maxShortTerm, momentaryAfter1s, shortTermAfter3s, truePeak } figure;
    double expected, below, above;   // the reading must lie within [expected - below, expected + above]
    const Placement* only = nullptr; // where a case has its own channels; else in stereo and in 5.1
};

juce::AudioBuffer<float> buildTones (const std::vector<Tone>& tones, double rate, const Placement& placement)
{
    int total = 0;

    for (const auto& t : tones)
        total += (int) std::lround (t.seconds * rate);

    const auto numChannels = (int) placement.gainsDb.size();
    juce::AudioBuffer<float> signal (numChannels, total);
    int at = 0;

    for (const auto& t : tones)
    {
        const auto length = (int) std::lround (t.seconds * rate);
        const auto amplitude = t.dBFS <= -200.0 ? 0.0 : std::pow (10.0, t.dBFS / 20.0);
        const auto cycles = t.frequency < 1.0 ? t.frequency : t.frequency / rate;

        for (int i = 0; i < length; ++i)
        {
            const auto value = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * cycles * i
                                                              + juce::degreesToRadians (t.phaseDegrees)));

            for (int c = 0; c < numChannels; ++c)
            {
                const auto gainDb = placement.gainsDb[(size_t) c];
                signal.setSample (c, at + i, gainDb <= -200.0 ? 0.0f : (float) (value * std::pow (10.0, gainDb / 20.0)));
            }
        }

        at += length;
    }

    return signal;
}

std::vector<Tone> repeated (std::vector<Tone> period, int times)
{
    std::vector<Tone> tones;

    for (int i = 0; i < times; ++i)
        tones.insert (tones.end(), period.begin(), period.end());

    return tones;
}

/** A burst with silence before it of `offset` seconds, then 1 s of silence. */
std::vector<Tone> burst (double offset, double seconds, double dBFS)
{
    return { { offset, -300.0 }, { seconds, dBFS }, { 1.0, -300.0 } };
}

/** Every case of the table at each rate: the stereo ones placed as `placement` says, those with
    channels of their own only with the stereo placement, as they are. */
void expectEbuCasesWithinTolerance (const Placement& placement)
{
    using F = EbuCase::Figure;
    std::vector<EbuCase> cases
    {
        { "Tech 3341 case 1",  { { 20.0, -23.0 } }, F::integrated, -23.0, 0.1, 0.1 },
        { "Tech 3341 case 2",  { { 20.0, -33.0 } }, F::integrated, -33.0, 0.1, 0.1 },
        { "Tech 3341 case 3",  { { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } }, F::integrated, -23.0, 0.1, 0.1 },
        { "Tech 3341 case 4",  { { 10.0, -72.0 }, { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 }, { 10.0, -72.0 } }, F::integrated, -23.0, 0.1, 0.1 },
        { "Tech 3341 case 5",  { { 20.0, -26.0 }, { 20.1, -20.0 }, { 20.0, -26.0 } }, F::integrated, -23.0, 0.1, 0.1 },
        { "Tech 3341 case 6",  { { 20.0, -28.0 } }, F::integrated, -23.0, 0.1, 0.1, &techCase6 },
        { "Tech 3341 case 9",  repeated ({ { 1.34, -20.0 }, { 1.66, -30.0 } }, 5), F::shortTermAfter3s, -23.0, 0.1, 0.1 },
        { "Tech 3341 case 12", repeated ({ { 0.18, -20.0 }, { 0.22, -30.0 } }, 25), F::momentaryAfter1s, -23.0, 0.1, 0.1 },
        { "Tech 3341 case 15", { { 2.0, -6.0, 0.25, 0.0 } },  F::truePeak, -6.0, 0.4, 0.2 },
        { "Tech 3341 case 16", { { 2.0, -6.0, 0.25, 45.0 } }, F::truePeak, -6.0, 0.4, 0.2 },
        { "Tech 3341 case 19", { { 2.0, 3.0, 0.25, 45.0 } },  F::truePeak, 3.0, 0.4, 0.2 },
        { "Tech 3342 case 1",  { { 20.0, -20.0 }, { 20.0, -30.0 } }, F::range, 10.0, 1.0, 1.0 },
        { "Tech 3342 case 2",  { { 20.0, -20.0 }, { 20.0, -15.0 } }, F::range, 5.0, 1.0, 1.0 },
        { "Tech 3342 case 3",  { { 20.0, -40.0 }, { 20.0, -20.0 } }, F::range, 20.0, 1.0, 1.0 },
        { "Tech 3342 case 4",  { { 20.0, -50.0 }, { 20.0, -35.0 }, { 20.0, -20.0 }, { 20.0, -35.0 }, { 20.0, -50.0 } }, F::range, 15.0, 1.0, 1.0 },
    };

    // Cases 10 and 13: one burst of the window's length at -23 LUFS, its start anywhere against
    // the meter's readings; cases 11 and 14: bursts at levels from -38 to -19 LUFS, each alone.
    for (int i = 0; i < 8; ++i)
    {
        const auto offset = 0.5 + 0.0137 * i + 0.00021 * i * i;
        cases.push_back ({ "Tech 3341 case 10", burst (offset, 3.0, -23.0), F::maxShortTerm, -23.0, 0.1, 0.1 });
        cases.push_back ({ "Tech 3341 case 13", burst (offset, 0.4, -23.0), F::maxMomentary, -23.0, 0.1, 0.1 });
    }

    for (int level = -38; level <= -19; level += 3)
    {
        const auto offset = 0.5 + 0.0031 * (level + 40);
        cases.push_back ({ "Tech 3341 case 11", burst (offset, 3.0, level), F::maxShortTerm, (double) level, 0.1, 0.1 });
        cases.push_back ({ "Tech 3341 case 14", burst (offset, 0.4, level), F::maxMomentary, (double) level, 0.1, 0.1 });
    }

    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& c : cases)
        {
            if (c.only != nullptr && &placement != &stereo)
                continue;

            const auto& where = c.only != nullptr ? *c.only : placement;
            SCOPED_TRACE (juce::String (c.name) + " in " + where.name + " at " + juce::String (rate) + " Hz, "
                          + juce::String (c.tones.size()) + " tones, first " + juce::String (c.tones.front().seconds, 4) + " s");
            const auto signal = buildTones (c.tones, rate, where);
            LoudnessMeter meter (rate, where.weights);
            std::vector<double> readings;
            const auto rowLength = (int) (0.037 * rate);     // rows every 37 ms, off every grid

            // The rows and the maximums read at their ends are held to the stereo placement; the
            // others, which check how the channels are weighed, end rows only for figures read
            // from rows, which keeps the table's time in bounds.
            const auto endsRows = &placement == &stereo || c.figure == F::momentaryAfter1s || c.figure == F::shortTermAfter3s;

            for (int start = 0; start < signal.getNumSamples(); start += rowLength)
            {
                const auto count = juce::jmin (rowLength, signal.getNumSamples() - start);
                meter.add (blockAt (signal, start).data(), count);

                if (endsRows)
                    meter.endRow();
            }

            const auto rows = meter.takeRows();
            const auto facts = meter.getFacts();
            const auto rowFrom = [&] (double seconds, bool momentaryWindow)
            {
                std::vector<double> values;

                for (size_t i = 0; i < rows.size(); ++i)
                    if ((double) (i + 1) * rowLength / rate >= seconds)
                        values.push_back (momentaryWindow ? rows[i].momentary : rows[i].shortTerm);

                return values;
            };

            switch (c.figure)
            {
                case F::integrated:       readings = { facts.integrated }; break;
                case F::range:            readings = { facts.range }; break;
                case F::maxMomentary:     readings = { facts.maxMomentary }; break;
                case F::maxShortTerm:     readings = { facts.maxShortTerm }; break;
                case F::momentaryAfter1s: readings = rowFrom (1.0, true); break;
                case F::shortTermAfter3s: readings = rowFrom (3.0, false); break;
                case F::truePeak:         readings = { 20.0 * std::log10 (facts.highestTruePeak()) }; break;
            }

            ASSERT_FALSE (readings.empty());

            for (const auto value : readings)
            {
                EXPECT_GE (value, c.expected - c.below);
                EXPECT_LE (value, c.expected + c.above);
            }
        }
    }
}

TEST (LoudnessMeter, TheEbuTestSignalsReadWithinTheirTolerancesAt44And48And96KilohertzInStereo)
{
    expectEbuCasesWithinTolerance (stereo);
}

TEST (LoudnessMeter, TheEbuTestSignalsReadWithinTheirTolerancesAt44And48And96KilohertzIn5Point1)
{
    expectEbuCasesWithinTolerance (fivePointOne);
}

} // namespace
} // namespace quorlen::test::meter
