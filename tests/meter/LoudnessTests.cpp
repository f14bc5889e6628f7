// quorlen-meter's own loudness measurements (EBU R128, ITU-R BS.1770, through libebur128):
// signals whose loudness follows from their description, inter-sample peaks, a comparison with
// ffmpeg's meter on programme-like material, and the two loudness gates. The tool's loudness
// meter itself is held to libebur128 in LoudnessMeterTests.cpp.
#include "MeterTestSupport.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorlen::test::meter
{
namespace
{

constexpr double rate = 48000.0;

float gainOf (double dBFS)
{
    return (float) std::pow (10.0, dBFS / 20.0);
}

/** Stretches of a 1 kHz sine at a level each, one after the other, in `numChannels` channels. */
struct Stretch
{
    double seconds, dBFS;
};

juce::AudioBuffer<float> sineStretches (int numChannels, std::initializer_list<Stretch> stretches)
{
    std::vector<float> gains;

    for (const auto& s : stretches)
        gains.insert (gains.end(), (size_t) std::lround (s.seconds * rate), gainOf (s.dBFS));

    return makeSignal (numChannels, (int) gains.size(), [&gains] (int, int i)
    {
        return gains[(size_t) i] * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate);
    });
}

juce::var measureOne (const ScratchFolder& folder, const juce::File& file, const juce::StringArray& options = {})
{
    auto arguments = options;
    arguments.addArray ({ "--loudness", "--summary", "--json", folder.file ("out.json").getFullPathName(), file.getFullPathName() });
    const auto result = runMeter (arguments);
    EXPECT_EQ (result.exitStatus, 0) << result.err;
    return findInput (readJson (folder.file ("out.json")), file.getFullPathName());
}

/** A JSON figure; minus infinity where the tool writes null (no loudness). */
double figure (const juce::var& value)
{
    return value.isVoid() || value.isUndefined() ? -std::numeric_limits<double>::infinity() : (double) value;
}

//==============================================================================
// Signals whose loudness follows from what they are. A 1 kHz sine in each of two channels reads
// its level in dBFS as LUFS (the K-weighting's +0.69 dB at 1 kHz makes up the -0.691 of the
// formula); one channel alone carries half the power, 3 dB less.

struct LoudnessCase
{
    const char* description;
    int numChannels;
    std::initializer_list<Stretch> stretches;
    double integrated, maxMomentary, maxShortTerm, range;
};

TEST (Loudness, SinesOfKnownLevelReadTheirIntegratedMaximumAndRangeLoudness)
{
    const LoudnessCase cases[]
    {
        { "stereo -23 dBFS for 20 s",             2, { { 20.0, -23.0 } },                 -23.0, -23.0, -23.0, 0.0 },
        { "stereo -33 dBFS for 20 s",             2, { { 20.0, -33.0 } },                 -33.0, -33.0, -33.0, 0.0 },
        { "mono -23 dBFS counts as one channel",  1, { { 20.0, -23.0 } },                 -26.0, -26.0, -26.0, 0.0 },
        // The range is the spread of short-term loudness, 10 LU between the two halves; the
        // relative gate at -20 LU keeps both halves in the integrated level.
        { "-20 then -30 dBFS, 20 s each",         2, { { 20.0, -20.0 }, { 20.0, -30.0 } }, -22.6, -20.0, -20.0, 10.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        ScratchFolder folder;
        const auto file = folder.file ("sine.wav");
        writeAudio (file, sineStretches (c.numChannels, c.stretches), rate, Encoding::wavFloat);

        const auto loudness = measureOne (folder, file)["toolLoudness"];
        EXPECT_EQ (loudness["measuredBy"].toString(), "quorlen-meter");
        EXPECT_NEAR (figure (loudness["integratedLufs"]), c.integrated, 0.1);
        EXPECT_NEAR (figure (loudness["maxMomentaryLufs"]), c.maxMomentary, 0.1);
        EXPECT_NEAR (figure (loudness["maxShortTermLufs"]), c.maxShortTerm, 0.1);
        EXPECT_NEAR (figure (loudness["loudnessRangeLu"]), c.range, 1.0);
    }
}

TEST (Loudness, EachRowReadsTheLoudnessOfItsOwnTimeAndSilenceHasNone)
{
    ScratchFolder folder;
    const auto step = folder.file ("step.wav");
    writeAudio (step, sineStretches (2, { { 10.0, -20.0 }, { 10.0, -30.0 } }), rate, Encoding::wav24);

    const auto rows = measureOne (folder, step, { "--interval", "5000" })["rows"];
    ASSERT_EQ (rows.size(), 4);
    EXPECT_NEAR (figure (rows[1]["toolMomentaryLufs"]), -20.0, 0.1);      // 10 s: the end of the loud half
    EXPECT_NEAR (figure (rows[1]["toolShortTermLufs"]), -20.0, 0.1);
    EXPECT_NEAR (figure (rows[3]["toolMomentaryLufs"]), -30.0, 0.1);
    EXPECT_NEAR (figure (rows[3]["toolShortTermLufs"]), -30.0, 0.1);
    EXPECT_NEAR (figure (rows[1]["toolIntegratedSoFarLufs"]), -20.0, 0.1);
    EXPECT_NEAR (figure (rows[3]["toolIntegratedSoFarLufs"]), -22.6, 0.1);
    EXPECT_NEAR (figure (rows[1]["toolTruePeakLDbtp"]), -20.0, 0.2);      // each row's own true peak
    EXPECT_NEAR (figure (rows[3]["toolTruePeakRDbtp"]), -30.0, 0.2);

    const auto silence = folder.file ("silence.wav");
    writeAudio (silence, makeSignal (2, 96000, [] (int, int) { return 0.0f; }), rate, Encoding::wav16);
    const auto result = runMeter ({ "--loudness", "--summary", "--csv", folder.file ("out.csv").getFullPathName(), silence.getFullPathName() });
    EXPECT_EQ (result.exitStatus, 0) << result.err;
    EXPECT_TRUE (result.out.contains ("  integrated          -inf  LUFS\n")) << result.out;
    EXPECT_TRUE (folder.file ("out.csv").loadFileAsString().trimEnd().endsWith (",-inf,-inf,-inf,-inf,-inf"));

    // Not asked for, loudness is not measured (it costs most of a run's time); its CSV columns
    // stay, empty.
    const auto unasked = runMeter ({ "--summary", "--csv", folder.file ("out.csv").getFullPathName(),
                                     "--json", folder.file ("out.json").getFullPathName(), step.getFullPathName() });
    EXPECT_EQ (unasked.exitStatus, 0) << unasked.err;
    EXPECT_FALSE (unasked.out.contains ("loudness")) << unasked.out;
    EXPECT_TRUE (findInput (readJson (folder.file ("out.json")), step.getFullPathName())["toolLoudness"].isVoid());
    EXPECT_TRUE (folder.file ("out.csv").loadFileAsString().trimEnd().endsWith (",,,,,"));
}

TEST (Loudness, AtARateTooLowForTheWeightingTheSummaryAndTheJsonSayTheLoudnessIsApproximate)
{
    // At 8 kHz libebur128's K-weighting weighs 2.4 kHz 0.5 dB above the 48 kHz filter's weight.
    ScratchFolder folder;
    const auto low = folder.file ("8k.wav"), full = folder.file ("48k.wav");
    const auto sineAt = [] (double sampleRate)
    {
        return makeSignal (2, (int) sampleRate * 4, [sampleRate] (int, int i)
        {
            return 0.1f * (float) std::sin (juce::MathConstants<double>::twoPi * 2400.0 * i / sampleRate);
        });
    };
    writeAudio (low, sineAt (8000.0), 8000.0, Encoding::wavFloat);
    writeAudio (full, sineAt (rate), rate, Encoding::wavFloat);

    const auto json = folder.file ("out.json");
    const auto result = runMeter ({ "--loudness", "--summary", "--json", json.getFullPathName(), low.getFullPathName(), full.getFullPathName() });
    EXPECT_EQ (result.exitStatus, 0) << result.err;

    const juce::String caveat = "loudness is approximate at 8000 Hz: below 20000 Hz libebur128's K-weighting";
    EXPECT_TRUE (result.out.contains ("\n  warning: " + caveat)) << result.out;
    EXPECT_EQ (result.out.indexOf ("warning"), result.out.lastIndexOf ("warning")) << "said once: " << result.out;
    EXPECT_LT (result.out.indexOf (caveat), result.out.indexOf (full.getFullPathName() + ":")) << "said of the 8 kHz file";

    const auto inputs = readJson (json);
    const auto lowNotes = findInput (inputs, low.getFullPathName())["notes"];
    ASSERT_EQ (lowNotes.size(), 1);
    EXPECT_TRUE (lowNotes[0].toString().startsWith (caveat)) << lowNotes[0].toString();
    EXPECT_EQ (findInput (inputs, full.getFullPathName())["notes"].size(), 0);

    const auto quiet = runMeter ({ "--loudness", "--quiet", low.getFullPathName() });
    EXPECT_EQ (quiet.exitStatus, 0);
    EXPECT_TRUE (quiet.out.isEmpty() && quiet.err.isEmpty()) << quiet.out << quiet.err;
}

//==============================================================================
// A sine at a quarter of the rate, 45 degrees off its zero crossings, never has a sample at its
// crest: every sample is at cos (45 degrees) of the amplitude, 3.01 dB below it.

juce::AudioBuffer<float> quarterRateSine (double leftDbtp, double rightDbtp)
{
    return makeSignal (2, (int) rate * 2, [=] (int c, int i)
    {
        const auto amplitude = gainOf (c == 0 ? leftDbtp : rightDbtp);
        return amplitude * (float) std::sin (juce::MathConstants<double>::halfPi * i + juce::MathConstants<double>::pi / 4.0);
    });
}

TEST (TruePeak, AQuarterRateSineBetweenItsSamplesReadsItsAmplitudeNotItsSamplePeak)
{
    ScratchFolder folder;
    const auto file = folder.file ("between.wav");
    writeAudio (file, quarterRateSine (-6.0, -12.0), rate, Encoding::wavFloat);

    const auto input = measureOne (folder, file);
    const auto loudness = input["toolLoudness"];
    const auto samplePeak = (double) input["toolSamples"]["peakLDbfs"];

    EXPECT_NEAR (samplePeak, -6.0 - 3.01, 0.01);
    EXPECT_NEAR ((double) loudness["truePeakLDbtp"], -6.0, 0.2);
    EXPECT_NEAR ((double) loudness["truePeakRDbtp"], -12.0, 0.2);
    EXPECT_NEAR ((double) loudness["truePeakDbtp"], -6.0, 0.2);
    EXPECT_GT ((double) loudness["truePeakLDbtp"], samplePeak + 2.5);
}

//==============================================================================
/** Programme-like material: noise bursts and sines whose levels and pitches change every
    quarter to two seconds, with quiet gaps, different in each channel. Like most programme it
    holds little above 10 kHz: the two meters find the peaks between samples with different
    interpolators (BS.1770's 4x filter in libebur128, a resampler to 192 kHz in ffmpeg), which
    agree on band-limited material but not on white noise up to the Nyquist frequency, where
    ffmpeg reads about 1 dB higher. */
juce::AudioBuffer<float> programmeLike (double seconds, int seed, int numChannels = 2)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> signal (numChannels, (int) (seconds * rate));
    signal.clear();
    std::vector<juce::IIRFilter> lowPasses ((size_t) numChannels * 2);   // two 8 kHz sections per channel for the noise

    for (auto& filter : lowPasses)
        filter.setCoefficients (juce::IIRCoefficients::makeLowPass (rate, 8000.0));

    for (int start = 0; start < signal.getNumSamples();)
    {
        const auto length = juce::jmin (signal.getNumSamples() - start, (int) (rate * (0.25 + 1.75 * random.nextDouble())));
        const auto kind = random.nextInt (4);
        const auto level = gainOf (-40.0 + 38.0 * random.nextDouble());
        const auto frequency = 60.0 + 8000.0 * random.nextDouble() * random.nextDouble();

        for (int c = 0; c < numChannels; ++c)
        {
            auto* out = signal.getWritePointer (c, start);
            const auto pan = c == 0 ? 1.0f : 0.3f + 0.7f * random.nextFloat();

            for (int i = 0; i < length; ++i)
            {
                const auto fade = (float) juce::jmin (1.0, juce::jmin (i, length - i) / 480.0);
                const auto tone = (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / rate + c);
                const auto noise = lowPasses[(size_t) c * 2 + 1].processSingleSampleRaw (
                                       lowPasses[(size_t) c * 2].processSingleSampleRaw (random.nextFloat() * 2.0f - 1.0f));
                const auto sample = kind == 0 ? 0.0f : kind == 1 ? noise : kind == 2 ? tone : 0.5f * (tone + noise);
                out[i] = level * pan * fade * sample;
            }
        }

        start += length;
    }

    return signal;
}

/** In stereo and in 5.1, each channel's level wandering on its own. JUCE writes six channels
    with WAVE_FORMAT_EXTENSIBLE's mask 0x3F (L R C LFE and the surrounds called back), which
    ffmpeg reads as its 5.1 and the tool as its own: both say so, so they weigh the same
    channels alike (the LFE left out, the surrounds 1.41) before their figures are compared. */
TEST (Loudness, ProgrammeLikeMaterialReadsAsFfmpegsMeterReadsItInStereoAndIn5Point1)
{
    if (! hasFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (tools/setup.sh --tests installs it)";

    const struct
    {
        int numChannels, seed;
        const char* ffmpegLayout;
        const char* layout;
    } cases[] { { 2, 1, "stereo", "stereo" }, { 2, 2, "stereo", "stereo" }, { 6, 3, "5.1", "5.1" }, { 6, 4, "5.1", "5.1" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.numChannels) + " channels, seed " + juce::String (c.seed));
        ScratchFolder folder;
        const auto file = folder.file ("programme.wav");
        writeAudio (file, programmeLike (40.0, c.seed, c.numChannels), rate, Encoding::wav24);

        const auto reference = ffmpegLoudness (file);
        ASSERT_TRUE (reference.has_value()) << "no summary from ffmpeg";
        ASSERT_EQ (reference->layout, c.ffmpegLayout) << "the layout ffmpeg weighs the channels by";

        const auto loudness = measureOne (folder, file)["toolLoudness"];
        ASSERT_EQ (loudness["layout"].toString(), c.layout);
        EXPECT_NEAR (figure (loudness["integratedLufs"]), reference->integratedLufs, 0.1);
        EXPECT_NEAR (figure (loudness["truePeakDbtp"]), reference->truePeakDbtp, 0.2);
    }
}

//==============================================================================
struct LoudnessGateCase
{
    const char* description;
    const char* file;
    juce::StringArray options;
    int exitStatus;
    const char* complaint;      // a fragment of the line on standard error, or nothing
    const char* gate;           // the JSON gate's name
    const char* gateResult;
};

TEST (Gates, TheLoudnessAndTruePeakGatesPassAFileWithinThemAndFailOneOutsideWithItsValue)
{
    ScratchFolder folder;
    writeAudio (folder.file ("at-23.wav"), sineStretches (2, { { 10.0, -23.0 } }), rate, Encoding::wav24);
    writeAudio (folder.file ("silence.wav"), makeSignal (2, 48000, [] (int, int) { return 0.0f; }), rate, Encoding::wav16);
    writeAudio (folder.file ("between.wav"), quarterRateSine (-0.5, -0.5), rate, Encoding::wavFloat);

    const LoudnessGateCase cases[]
    {
        { "-23 LUFS within -23,1",          "at-23.wav",   { "--fail-if-loudness-outside", "-23,1" },   0, nullptr, "loudness", "passed" },
        { "-23 LUFS within -22.5,0.6",      "at-23.wav",   { "--fail-if-loudness-outside", "-22.5,0.6" }, 0, nullptr, "loudness", "passed" },
        { "-23 LUFS outside -20,1",         "at-23.wav",   { "--fail-if-loudness-outside", "-20,1" },
          1, "LUFS, outside -21.00 to -19.00 LUFS (-20.00 +- 1.00 LUFS allowed)", "loudness", "failed" },
        { "-23 LUFS outside -25,1.5",       "at-23.wav",   { "--fail-if-loudness-outside=-25,1.5" },
          1, "outside -26.50 to -23.50 LUFS", "loudness", "failed" },
        { "silence has no loudness",        "silence.wav", { "--fail-if-loudness-outside", "-23,1" },
          1, "silence.wav: integrated loudness -inf LUFS: silent", "loudness", "failed" },
        { "0.5 dB under full scale passes 0 dBTP", "between.wav", { "--fail-if-true-peak-above", "0" }, 0, nullptr, "truePeak", "passed" },
        // Its samples stay 3 dB lower: the sample peak gate lets it pass, the true peak gate does not.
        { "between the samples fails -1 dBTP", "between.wav", { "--fail-if-true-peak-above", "-1", "--fail-if-peak-above", "-1" },
          1, "between.wav: true peak -0.", "truePeak", "failed" },
        { "the gate's value is named",      "between.wav", { "--fail-if-true-peak-above", "-1" },
          1, "dBTP, above the -1 dBTP allowed", "truePeak", "failed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        auto arguments = c.options;
        arguments.addArray ({ "--summary", "--json", folder.file ("gates.json").getFullPathName(), folder.file (c.file).getFullPathName() });
        const auto result = runMeter (arguments);
        expectOutcome (result, c.exitStatus, c.complaint);

        const auto json = readJson (folder.file ("gates.json"));
        EXPECT_EQ ((int) json["exitStatus"], c.exitStatus);

        const auto gates = findInput (json, folder.file (c.file).getFullPathName())["gates"];
        EXPECT_EQ (gates[c.gate].toString(), c.gateResult);
    }
}

TEST (Gates, ALoudnessGateWithoutATargetAndToleranceOrATruePeakGateWithoutALevelIsABadCommandLine)
{
    const juce::StringArray badOnes[]
    {
        { "--fail-if-loudness-outside", "-23" },
        { "--fail-if-loudness-outside", "-23,-1" },
        { "--fail-if-loudness-outside", "loud,1" },
        { "--fail-if-true-peak-above", "high" },
    };

    for (const auto& arguments : badOnes)
    {
        SCOPED_TRACE (arguments.joinIntoString (" "));
        auto withInput = arguments;
        withInput.add ("--demo");
        const auto result = runMeter (withInput);
        EXPECT_EQ (result.exitStatus, 3);
        EXPECT_TRUE (result.err.contains (arguments[0] + " needs")) << result.err;
    }
}

} // namespace
} // namespace quorlen::test::meter
