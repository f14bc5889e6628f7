/*
 * Synthesises the twenty-second stereo demo from a table of passages and a parallel array of fill
 * functions, matched by index. Rendering turns each passage's times into sample positions and lets
 * its fill function write that stretch of one shared buffer. The WAV variant renders the same
 * buffer and encodes it in memory. Nothing but the constant table outlives a call, so repeated
 * renderings agree.
 */
#include "DemoSignal.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace quorlen::meter
{

const juce::Array<DemoPassage>& demoPassages()
{
    // Each start repeats the previous end, so the passages tile the signal without gaps or
    // overlaps. Their order must match `fills`.
    static const juce::Array<DemoPassage> passages
    {
        DemoPassage { "in-phase sine, 1 kHz at -6 dBFS peak",                0.0,  4.0 },
        DemoPassage { "decorrelated noise, -18 dBFS RMS per channel",        4.0,  8.0 },
        DemoPassage { "phase-inverted sine, 220 Hz at -9 dBFS peak",          8.0, 12.0 },
        DemoPassage { "left channel alone, 440 Hz at -12 dBFS peak",         12.0, 16.0 },
        DemoPassage { "full-scale hit, 10 ms of 1 kHz at 0 dBFS",            16.0, 16.01 },
        DemoPassage { "silence: the held peaks hold for the Peak Hold time, then fall", 16.01, 20.0 },
    };

    return passages;
}

namespace
{
using Fill = void (*) (float* left, float* right, int numSamples, int startSample);

double phaseAt (double frequency, int sample) noexcept
{
    // The product is evaluated from the left in double, so `sample` is converted before it is
    // multiplied and cannot overflow an int.
    return juce::MathConstants<double>::twoPi * frequency * sample / demoSampleRate;
}

void inPhaseSine (float* left, float* right, int numSamples, int startSample)
{
    // Half of full scale is 20 log10 (0.5) = -6.02 dBFS.
    for (int i = 0; i < numSamples; ++i)
        left[i] = right[i] = (float) (0.5 * std::sin (phaseAt (1000.0, startSample + i)));
}

void decorrelatedNoise (float* left, float* right, int numSamples, int)
{
    // Uniform noise of amplitude a has an RMS of a / sqrt 3; -18 dBFS RMS needs a = 0.2184.
    juce::Random random (0x51ab7e);
    const auto amplitude = std::pow (10.0f, -18.0f / 20.0f) * std::sqrt (3.0f);

    for (int i = 0; i < numSamples; ++i)
    {
        // One generator feeds both channels in turn, so the order of these two draws is part of
        // the repeatable result. nextFloat gives 0 up to but not including 1, mapped here to -1 up
        // to 1.
        left[i]  = amplitude * (2.0f * random.nextFloat() - 1.0f);
        right[i] = amplitude * (2.0f * random.nextFloat() - 1.0f);
    }
}

void invertedSine (float* left, float* right, int numSamples, int startSample)
{
    // About 0.3548. The passage starts at 8 s, after 1760 whole cycles of 220 Hz, so the sine
    // enters near zero.
    const auto amplitude = std::pow (10.0, -9.0 / 20.0);

    for (int i = 0; i < numSamples; ++i)
    {
        left[i] = (float) (amplitude * std::sin (phaseAt (220.0, startSample + i)));
        right[i] = -left[i];
    }
}

void leftAlone (float* left, float* right, int numSamples, int startSample)
{
    const auto amplitude = std::pow (10.0, -12.0 / 20.0);

    for (int i = 0; i < numSamples; ++i)
    {
        left[i] = (float) (amplitude * std::sin (phaseAt (440.0, startSample + i)));
        right[i] = 0.0f;
    }
}

void fullScaleHit (float* left, float* right, int numSamples, int)
{
    // Starts at phase 0, so sample 12 of each 48-sample period is sin (pi / 2) = 1 exactly.
    for (int i = 0; i < numSamples; ++i)
        left[i] = right[i] = (float) std::sin (phaseAt (1000.0, i));
}

void silence (float* left, float* right, int numSamples, int)
{
    juce::FloatVectorOperations::clear (left, numSamples);
    juce::FloatVectorOperations::clear (right, numSamples);
}

// Indexed by passage number: a passage added to the table needs its function at the same place
// here.
constexpr Fill fills[] { inPhaseSine, decorrelatedNoise, invertedSine, leftAlone, fullScaleHit, silence };
} // namespace

juce::AudioBuffer<float> renderDemoSignal()
{
    const auto& passages = demoPassages();
    // Rounds because a time such as 16.01 has no exact double, and truncating could lose a sample;
    // it becomes 768480.
    const auto toSample = [] (double seconds) { return (int) std::lround (seconds * demoSampleRate); };

    // The buffer starts uninitialised; the passages together must cover every sample.
    juce::AudioBuffer<float> signal (2, toSample (passages.getLast().endSeconds));

    for (int p = 0; p < passages.size(); ++p)
    {
        const auto start = toSample (passages[p].startSeconds);
        const auto end = toSample (passages[p].endSeconds);
        fills[p] (signal.getWritePointer (0, start), signal.getWritePointer (1, start), end - start, start);
    }

    return signal;
}

juce::MemoryBlock renderDemoSignalAsWav()
{
    const auto signal = renderDemoSignal();
    juce::MemoryBlock wav;

    {
        juce::WavAudioFormat format;
        // The writer owns the stream. Destroying both at the closing brace completes the header
        // and trims `wav` to the bytes written, so the block is returned only after this scope.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (wav, false),
                                                                                 demoSampleRate, 2, 32, {}, 0));
        jassert (writer != nullptr);
        writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples());
    }

    return wav;
}

} // namespace quorlen::meter
