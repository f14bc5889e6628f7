// quorlen-meter end to end: files written here are measured by the tool, which loads the built
// bundle; its figures are checked against the values the plug-in publishes for known signals and
// against sox's own measurement of the same samples.
#include "MeterTestSupport.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <future>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quorlen::test::meter
{
namespace
{

// The plug-in's levels for the signals below, in dBFS: 20·log10 of the amplitude.
const double halfScaleDb = 20.0 * std::log10 (0.5);                          // -6.0206, published as 0.949828
const double quarterScaleDb = 20.0 * std::log10 (0.25);                      // -12.0412, 0.899657
const double fullSineRmsDb = 20.0 * std::log10 (std::sqrt (0.5));           // -3.0103, 0.974914
const double halfSineRmsDb = 20.0 * std::log10 (0.5 * std::sqrt (0.5));     // -9.0309, 0.924743
const double floorDb = -120.0;

// The phase is worked out afresh from the sample index instead of being accumulated, so no
// rounding error builds up over a long file. The product starts with a double, which keeps the
// division in floating point. At 1000 Hz and 48000 Hz a period is 48 samples: sample 12 gives
// 2π·12000/48000 = π/2, the crest at 1, and sample 36 gives the trough at -1.
double sineAt (double frequency, int sample, double sampleRate)
{
    return std::sin (juce::MathConstants<double>::twoPi * frequency * sample / sampleRate);
}

//==============================================================================
// Known signals, and the nine values the plug-in publishes for each at the end of the file.

struct PublishedCase
{
    // The name serves as the file's name in the scratch folder and, as part of the full path, as
    // the key by which its results are found in the JSON and CSV. Two cases must therefore not
    // share a name.
    const char* fileName;
    double sampleRate;
    Encoding encoding;
    // The length is in samples per channel, and it is also the sample count the last row must
    // carry.
    int numChannels, numSamples;
    std::function<float (int channel, int sample)> sampleAt;
    // Just the meters listed here are compared, so a case can leave out a figure. The 44.1 kHz
    // sine leaves out peak and hold because no sample lands exactly on a crest there: a quarter
    // period is 11.025 samples, and no whole index reaches that phase.
    std::map<juce::String, double> expected;     // meter ID: dBFS, or the coefficient for "correlation"
    const char* verdict;
};

// Builds the expectation for a constant signal, where most of the meters read the same level. The
// base holds the eight level meters and no correlation, so a case has to pass "correlation" in the
// exceptions if it is to be checked.
std::map<juce::String, double> allLevels (double dB, std::map<juce::String, double> except)
{
    std::map<juce::String, double> values { { "peakLDbfs", dB }, { "peakRDbfs", dB }, { "rmsLDbfs", dB }, { "rmsRDbfs", dB },
                                            { "midRmsDbfs", dB }, { "sideRmsDbfs", dB }, { "holdLDbfs", dB }, { "holdRDbfs", dB } };

    // Assignment by key both replaces a level and adds a new entry. For the half-scale file,
    // "sideRmsDbfs" goes from -6.02 to -120 and "correlation" is added as a ninth value.
    for (const auto& [meter, value] : except)
        values[meter] = value;

    return values;
}

// The order of the list is the order in which the files reach the tool, in a single run, so the
// silent file has to stay behind the loud ones. Rates, bit depths and containers alternate from
// one case to the next, which makes each file need a preparation of its own.
std::vector<PublishedCase> publishedCases()
{
    // A sample of magnitude 1 followed by 11 samples under the falling envelope: the peak has
    // fallen by 11 steps of 24 dB/s at 48 kHz (published as 0.999954).
    const auto elevenStepsDb = -24.0 * 11.0 / 48000.0;

    // Eleven comes from the end of the 48 kHz sine: the last index is 9599, which is 47 within its
    // 48-sample period, and the last extreme was at 36. The fall is only 0.0055 dB but exceeds the
    // tolerance of 0.001. For the left-alone file, mid and side are half the sum and half the
    // difference: 0.5 and 0 give 0.25 in both. The filling files hold 882 of 2205 and 1920 of 4800
    // window samples, 0.4 each.
    return {
        { "both-half.wav", 48000.0, Encoding::wav16, 2, 9600, [] (int, int) { return 0.5f; },
          allLevels (halfScaleDb, { { "sideRmsDbfs", floorDb }, { "correlation", 1.0 } }), "IN PHASE" },

        { "opposed-half.aiff", 48000.0, Encoding::aiff24, 2, 9600, [] (int c, int) { return c == 0 ? 0.5f : -0.5f; },
          allLevels (halfScaleDb, { { "midRmsDbfs", floorDb }, { "correlation", -1.0 } }), "OUT OF PHASE" },

        { "left-alone.flac", 48000.0, Encoding::flac24, 2, 9600, [] (int c, int) { return c == 0 ? 0.5f : 0.0f; },
          allLevels (halfScaleDb, { { "peakRDbfs", floorDb }, { "rmsRDbfs", floorDb }, { "holdRDbfs", floorDb },
                                    { "midRmsDbfs", quarterScaleDb }, { "sideRmsDbfs", quarterScaleDb }, { "correlation", 0.0 } }),
          "NEUTRAL" },

        // The window holds exactly 50 periods of 1 kHz at each of these rates.
        { "sine-48k.wav", 48000.0, Encoding::wavFloat, 2, 9600,
          [] (int, int i) { return (float) sineAt (1000.0, i, 48000.0); },
          { { "rmsLDbfs", fullSineRmsDb }, { "rmsRDbfs", fullSineRmsDb }, { "midRmsDbfs", fullSineRmsDb }, { "sideRmsDbfs", floorDb },
            { "holdLDbfs", 0.0 }, { "holdRDbfs", 0.0 }, { "peakLDbfs", elevenStepsDb }, { "peakRDbfs", elevenStepsDb },
            { "correlation", 1.0 } }, "IN PHASE" },

        { "sine-44k1.wav", 44100.0, Encoding::wavFloat, 2, 8820,
          [] (int c, int i) { return (float) ((c == 0 ? 1.0 : -1.0) * sineAt (1000.0, i, 44100.0)); },
          { { "rmsLDbfs", fullSineRmsDb }, { "rmsRDbfs", fullSineRmsDb }, { "midRmsDbfs", floorDb }, { "sideRmsDbfs", fullSineRmsDb },
            { "correlation", -1.0 } }, "OUT OF PHASE" },

        { "sine-96k.flac", 96000.0, Encoding::flac24, 2, 19200,
          [] (int, int i) { return (float) (0.5 * sineAt (1000.0, i, 96000.0)); },
          { { "rmsLDbfs", halfSineRmsDb }, { "rmsRDbfs", halfSineRmsDb }, { "midRmsDbfs", halfSineRmsDb }, { "sideRmsDbfs", floorDb },
            { "correlation", 1.0 } }, "IN PHASE" },

        // Files shorter than the window: the RMS divides by the whole window of the file's own rate,
        // 0.4 of it filled with 0.5, so 0.5·sqrt 0.4 = -10 dBFS. Prepared at another rate, it would differ.
        { "filling-44k1.aiff", 44100.0, Encoding::aiff16, 2, 882, [] (int, int) { return 0.5f; },
          allLevels (halfScaleDb, { { "rmsLDbfs", -10.0 }, { "rmsRDbfs", -10.0 }, { "midRmsDbfs", -10.0 }, { "sideRmsDbfs", floorDb },
                                    { "correlation", 1.0 } }), "IN PHASE" },

        { "filling-96k.wav", 96000.0, Encoding::wav16, 2, 1920, [] (int, int) { return 0.5f; },
          allLevels (halfScaleDb, { { "rmsLDbfs", -10.0 }, { "rmsRDbfs", -10.0 }, { "midRmsDbfs", -10.0 }, { "sideRmsDbfs", floorDb },
                                    { "correlation", 1.0 } }), "IN PHASE" },

        { "mono-quarter.wav", 48000.0, Encoding::wav16, 1, 9600, [] (int, int) { return 0.25f; },
          allLevels (quarterScaleDb, { { "sideRmsDbfs", floorDb }, { "correlation", 1.0 } }), "IN PHASE" },

        // After loud files: a fresh preparation must have cleared what the host shows.
        { "silence.wav", 48000.0, Encoding::wav16, 2, 9600, [] (int, int) { return 0.0f; },
          allLevels (floorDb, { { "correlation", 0.0 } }), "SILENT" },
    };
}

// The parameter is the block size in samples passed to the tool, with 0 standing for no option at
// all and so for the tool's own default.
class PublishedValues : public testing::TestWithParam<int> {};

// All cases are written first and measured in one run with both outputs, then each file's last
// JSON row is compared with the expected values and its last CSV row with the JSON. A reading that
// leaked from one file to the next, or that depended on the block size, would show as a wrong
// figure in one of the cases.
TEST_P (PublishedValues, FinalReadingsOfKnownSignalsAreThePluginsPublishedValuesAtEveryRateAndFormat)
{
    ScratchFolder folder;
    const auto cases = publishedCases();
    juce::StringArray arguments { "--json", folder.file ("out.json").getFullPathName(),
                                  "--csv", folder.file ("out.csv").getFullPathName() };

    if (GetParam() > 0)
        arguments.addArray ({ "--block-size", juce::String (GetParam()) });

    // The path added to the command line here is rebuilt in the same way further down to look up
    // the results, so both places have to form it alike.
    for (const auto& c : cases)
    {
        const auto file = folder.file (c.fileName);
        writeAudio (file, makeSignal (c.numChannels, c.numSamples, c.sampleAt), c.sampleRate, c.encoding);
        arguments.add (file.getFullPathName());
    }

    const auto result = runMeter (arguments);
    // A failed run may leave no outputs to read, so the test stops here instead of reporting a
    // missing figure for each file.
    ASSERT_EQ (result.exitStatus, 0) << result.err;
    EXPECT_TRUE (result.err.isEmpty()) << result.err;

    const auto json = readJson (folder.file ("out.json"));
    // Trailing white space is trimmed so that the final line break does not add an empty last line
    // to the array.
    const auto csvLines = juce::StringArray::fromLines (folder.file ("out.csv").loadFileAsString().trimEnd());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName);
        const auto path = folder.file (c.fileName).getFullPathName();
        const auto input = findInput (json, path);
        ASSERT_TRUE (input.isObject());
        EXPECT_EQ ((int) input["sampleRateHz"], (int) c.sampleRate);
        EXPECT_EQ ((juce::int64) input["lengthInSamples"], (juce::int64) c.numSamples);

        // The last row is the one that matters: the expected values describe the meters after the
        // whole file has been fed, including the fall of the peak since the last crest.
        const auto row = lastRow (input);
        ASSERT_TRUE (row.isObject());
        EXPECT_EQ ((juce::int64) row["sample"], (juce::int64) c.numSamples) << "the last row is read after the last sample";
        EXPECT_EQ (row["verdict"].toString(), juce::String (c.verdict));

        // The tolerance is 0.001 dB for the levels and 0.001 of the coefficient for the
        // correlation. It has to stay below 0.0055, or the peak after the sine's last crest could
        // no longer be told from a peak that never fell.
        for (const auto& [meter, expected] : c.expected)
            EXPECT_NEAR ((double) row[juce::Identifier (meter)], expected, 1.0e-3) << meter;

        // The CSV's last line for the file carries the same figures as the JSON.
        const auto csvRow = [&]
        {
            // The decrement sits in the condition, so the index runs from the last line down to 1
            // and the header at 0 is not considered. Going backwards makes the first match the
            // file's final row. The comma after the path stops one path from matching a longer one
            // that begins with it.
            for (int i = csvLines.size(); --i > 0;)
                if (csvLines[i].startsWith (path + ","))
                    return juce::StringArray::fromTokens (csvLines[i], ",", "\"");

            return juce::StringArray();
        }();

        // Twenty is the number of columns in the header checked below. A file without a row yields
        // an empty array, which fails here before the fixed column numbers are used.
        ASSERT_EQ (csvRow.size(), 20);
        EXPECT_EQ (csvRow[2], juce::String (c.numSamples));
        // Exact equality is meant: both outputs have to carry the same rounded figure, and parsing
        // the CSV text must give back the very number in the JSON. The columns compared are spread
        // over the row, so a shifted or swapped column would show.
        EXPECT_EQ (csvRow[3].getDoubleValue(), (double) row["peakLDbfs"]);
        EXPECT_EQ (csvRow[6].getDoubleValue(), (double) row["holdRDbfs"]);
        EXPECT_EQ (csvRow[10].getDoubleValue(), (double) row["sideRmsDbfs"]);
        EXPECT_EQ (csvRow[11].getDoubleValue(), (double) row["correlation"]);
        EXPECT_EQ (csvRow[12], juce::String (c.verdict));
    }

    // Readers of the CSV rely on column names and order, so the whole header is compared. The
    // indices used above count from 0 in this text: 3 is the left peak, 6 the right hold, 10 the
    // side RMS, 11 the correlation and 12 the verdict.
    EXPECT_EQ (csvLines[0], "input,time_s,sample,peakL_dBFS,peakR_dBFS,holdL_dBFS,holdR_dBFS,rmsL_dBFS,rmsR_dBFS,"
                            "midRms_dBFS,sideRms_dBFS,correlation,verdict,tool_samplePeakL_dBFS,tool_samplePeakR_dBFS,"
                            "tool_momentary_LUFS,tool_shortTerm_LUFS,tool_integratedSoFar_LUFS,tool_truePeakL_dBTP,tool_truePeakR_dBTP");

    // The terminal table writes the figures as the plug-in's own texts do.
    EXPECT_TRUE (result.out.contains ("0:00.200    -6.0    -6.0    -6.0    -6.0    -6.0    -6.0  -120.0    -6.0  -1.00  OUT OF PHASE  |   -6.02   -6.02\n"))
        << result.out;

    // The mono file's single channel is measured as both left and right, which is why its case
    // expects equal levels, a side at the floor and a correlation of 1. The note tells the user
    // that this happened, in the JSON as well as on the terminal.
    const auto mono = findInput (json, folder.file ("mono-quarter.wav").getFullPathName());
    EXPECT_TRUE (juce::JSON::toString (mono["notes"]).contains ("mono")) << "a mono file comes with a note";
    EXPECT_TRUE (result.out.contains ("note: mono"));
}

// The default block, and one that divides neither the files nor the rows.
INSTANTIATE_TEST_SUITE_P (BlockSizes, PublishedValues, testing::Values (0, 37));

//==============================================================================
// sox's stats over the final 50 ms must agree with what the tool reports at the end of the file.

struct SoxCase
{
    // The name's extension and the encoding have to agree, and the name must be unique in the
    // folder. The optional pair holds channel numbers counted from 1, and the same pair goes to
    // the tool and to sox so that both look at the same samples; it is left empty for files of one
    // or two channels.
    const char* fileName;
    double sampleRate;
    Encoding encoding;
    int numChannels;
    std::optional<std::pair<int, int>> channels;
};

/** Quiet noise, then in the last 100 ms noise whose amplitude rises by 12 dB to a peak in the
    final 50 ms: with a 50 ms Peak Hold the held peak at the end is the largest sample of that
    window, the figure sox reports as its peak. Each channel has its own level. */
juce::AudioBuffer<float> risingNoise (int numChannels, double sampleRate, int seed)
{
    // A fixed seed makes the noise the same in each run, so a difference from sox can be
    // reproduced.
    juce::Random random (seed);
    const auto numSamples = juce::roundToInt (1.2 * sampleRate);
    // At 48 kHz the file has 57600 samples and the rise starts at 52800, twice the 2400-sample
    // window before the end. The second half of the rise is then what both programs measure.
    const auto riseStart = numSamples - juce::roundToInt (0.1 * sampleRate);
    // One amplitude per channel, so this function can make at most four channels. The values
    // differ so that a swapped or wrongly picked channel gives a clearly different level: 0.9
    // against 0.75 is about 1.6 dB.
    const float amplitudes[] { 0.9f, 0.6f, 0.75f, 0.5f };

    return makeSignal (numChannels, numSamples, [&] (int channel, int i)
    {
        // The draw is scaled from the range 0 to 1 into -1 to 1. It happens before the branch
        // below, so quiet and loud samples each use up one random number.
        const auto noise = 2.0f * random.nextFloat() - 1.0f;

        if (i < riseStart)
            return 0.02f * noise;

        // The fraction runs from 0 at the first rising sample to exactly 1 at the last one, hence
        // the -1 in the divisor. The gain goes from 0.25 to 1, which is the 12 dB, and stands near
        // 0.625 where the final window begins.
        const auto rise = (float) (i - riseStart) / (float) (numSamples - 1 - riseStart);
        return amplitudes[channel] * (0.25f + 0.75f * rise) * noise;
    });
}

// Two independent measurements of one file are compared: the tool's last row, read from the JSON,
// and sox's statistics of the same final stretch. Agreement covers the decoding of each format,
// the RMS window and the hold, none of which could be checked for noise by working out a figure
// beforehand.
TEST (SoxAgreement, RmsAndHeldPeakOfTheFinal50msAgreeWithSoxStatsWithinFiveHundredthsOfADecibel)
{
    // In the four-channel file, channels 3 and 4 have the amplitudes 0.75 and 0.5. Measuring the
    // first pair by mistake would give 0.9 and 0.6, far outside the tolerance.
    const SoxCase cases[]
    {
        { "noise-44k1.wav",  44100.0, Encoding::wav16,     2, {} },
        { "noise-48k.flac",  48000.0, Encoding::flac24,    2, {} },
        { "noise-96k.wav",   96000.0, Encoding::wav24,     2, {} },
        { "noise-48k.aiff",  48000.0, Encoding::aiff16,    2, {} },
        { "noise-44k1.ogg",  44100.0, Encoding::oggVorbis, 2, {} },
        { "noise-mono.wav",  48000.0, Encoding::wav16,     1, {} },
        { "noise-4ch.wav",   48000.0, Encoding::wav24,     4, std::pair (3, 4) },
    };

    ScratchFolder folder;
    double largestDifference = 0.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName);
        const auto file = folder.file (c.fileName);
        // The seed is built from the rate and the channel count, so the two stereo files at 48 kHz
        // share the seed 48002 and carry the same noise in FLAC and in AIFF.
        writeAudio (file, risingNoise (c.numChannels, c.sampleRate, (int) c.sampleRate + c.numChannels), c.sampleRate, c.encoding);

        // The hold time equals the RMS window, so both figures describe the same 50 ms. The
        // fastest decay the plug-in accepts makes a peak from before that window fall quickly once
        // its hold has run out, so it cannot stand above the louder noise that follows.
        juce::StringArray arguments { "--peak-hold", "0.05", "--decay", "72", "--summary",
                                      "--json", folder.file ("out.json").getFullPathName() };

        if (c.channels)
            arguments.addArray ({ "--channels", juce::String (c.channels->first) + "," + juce::String (c.channels->second) });

        arguments.add (file.getFullPathName());
        const auto result = runMeter (arguments);
        ASSERT_EQ (result.exitStatus, 0) << result.err;

        const auto json = readJson (folder.file ("out.json"));
        const auto input = findInput (json, file.getFullPathName());
        const auto row = lastRow (input);
        ASSERT_TRUE (row.isObject());

        const auto sox = soxStatsOfEnd (file, windowLength (c.sampleRate), c.channels);
        // One set of statistics comes back for a mono file and two for the others. The count is
        // asserted first because the lines below index into the result.
        ASSERT_EQ (sox.size(), c.numChannels == 1 ? 1u : 2u);
        // For a mono file the tool reports the one channel on both sides, so its right-hand
        // figures are compared with the same sox result as the left.
        const auto& soxRight = sox.size() == 1 ? sox[0] : sox[1];

        const std::pair<const char*, double> comparisons[]
        {
            { "rmsLDbfs", sox[0].rmsDb }, { "rmsRDbfs", soxRight.rmsDb },
            { "holdLDbfs", sox[0].peakDb }, { "holdRDbfs", soxRight.peakDb },
        };

        for (const auto& [meter, soxDb] : comparisons)
        {
            const auto toolDb = (double) row[meter];
            EXPECT_NEAR (toolDb, soxDb, 0.05) << meter;
            // The worst difference over all files and meters is kept and reported even when the
            // test passes, which shows how much of the 0.05 dB tolerance is in use.
            largestDifference = juce::jmax (largestDifference, std::abs (toolDb - soxDb));
        }
    }

    RecordProperty ("largestDifferenceDb", juce::String (largestDifference, 4).toStdString());
    std::cout << "largest difference from sox: " << juce::String (largestDifference, 4) << " dB\n";
}

//==============================================================================
// Files that cannot be measured: one line each, the rest measured, nothing half-written left.

void writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    // The assertion leaves only this helper, which therefore has to return void. The calling test
    // is marked as failed but goes on with its next statement.
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// The result of the read is not passed on: a file that does not exist gives an empty block.
juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

// Keeps the first part of the file and drops the rest. The header is left as written, so it goes
// on promising the full length, which is what makes the file a truncated one and not merely a
// short one.
void cutToShare (const juce::File& file, double share)
{
    auto bytes = bytesOf (file);
    bytes.setSize ((size_t) ((double) bytes.getSize() * share));
    writeBytes (file, bytes);
}

void overwriteMiddle (const juce::File& file, int numBytes)
{
    // The file keeps its length and its header, so the damage is met only when decoding reaches
    // the middle. The block must hold at least twice the number of bytes to overwrite, because
    // writing starts at half its size.
    auto bytes = bytesOf (file);
    auto* data = static_cast<char*> (bytes.getData());
    std::fill (data + bytes.getSize() / 2, data + bytes.getSize() / 2 + numBytes, (char) 0x55);
    writeBytes (file, bytes);
}

/** A plain WAV of 16-bit stereo frames of half scale, or 8-bit mono silence, with whatever rate
    its header should claim. */
juce::MemoryBlock pcmWav (juce::uint32 sampleRate, int numChannels, int bits, int numFrames)
{
    // The sizes follow from the arguments: 16-bit stereo gives 4 bytes a frame, and 2000 frames
    // give 8000 data bytes. The RIFF size is 36 more than that, since it leaves out its own first
    // 8 bytes of the 44-byte header.
    const auto frameBytes = numChannels * bits / 8;
    const auto dataBytes = numFrames * frameBytes;

    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);  out.writeInt (36 + dataBytes);  out.write ("WAVE", 4);
    out.write ("fmt ", 4);  out.writeInt (16);
    // Format tag 1 is plain PCM. The stream writes its integers in little-endian order, as WAV
    // requires, so no swapping is needed.
    out.writeShort (1);  out.writeShort ((short) numChannels);  out.writeInt ((int) sampleRate);
    // The byte rate is multiplied as an unsigned number because it can exceed 32 bits. 2147483647
    // Hz times 4 wraps to 4294967292, whereas the same product in signed arithmetic would
    // overflow, which is undefined.
    out.writeInt ((int) (sampleRate * (juce::uint32) frameBytes));  out.writeShort ((short) frameBytes);  out.writeShort ((short) bits);
    out.write ("data", 4);  out.writeInt (dataBytes);

    for (int i = 0; i < numFrames * numChannels; ++i)
    {
        // 8-bit WAV samples are unsigned with their zero at 0x80, while 16-bit ones are signed:
        // 0x4000 is 16384 of 32768, or 0.5.
        if (bits == 8)
            out.writeByte ((char) 0x80);
        else
            out.writeShort (0x4000);
    }

    return out.getMemoryBlock();
}

TEST (Errors, EachUnusableFileGetsOneLineWithItsReasonAndTheOthersAreStillMeasured)
{
    ScratchFolder folder;
    juce::Random random (7);
    const auto noise = [&random] (int, int) { return 0.3f * (2.0f * random.nextFloat() - 1.0f); };

    writeAudio (folder.file ("good-first.wav"), makeSignal (2, 4800, noise), 48000.0, Encoding::wav16);
    ASSERT_TRUE (folder.file ("empty.wav").create());

    juce::MemoryBlock garbage (4096);
    random.fillBitsRandomly (garbage.getData(), garbage.getSize());
    writeBytes (folder.file ("garbage.wav"), garbage);

    writeAudio (folder.file ("zero-channels.wav"), makeSignal (2, 4800, noise), 48000.0, Encoding::wav16);
    auto header = bytesOf (folder.file ("zero-channels.wav"));
    auto* headerBytes = static_cast<char*> (header.getData());
    const auto* formatChunk = std::search (headerBytes, headerBytes + header.getSize(), "fmt ", "fmt " + 4);
    ASSERT_NE (formatChunk, headerBytes + header.getSize());
    headerBytes[formatChunk - headerBytes + 10] = 0;    // the channel count, after the ID, the size and the tag
    writeBytes (folder.file ("zero-channels.wav"), header);

    for (const auto* name : { "truncated.wav", "truncated.flac", "corrupt.flac", "truncated.ogg", "corrupt.ogg" })
    {
        const auto file = folder.file (name);
        const auto encoding = file.hasFileExtension ("wav") ? Encoding::wav16
                            : file.hasFileExtension ("flac") ? Encoding::flac16 : Encoding::oggVorbis;
        writeAudio (file, makeSignal (2, 48000, noise), 48000.0, encoding);

        if (file.getFileName().startsWith ("truncated"))
            cutToShare (file, 0.6);
        else
            overwriteMiddle (file, 64);
    }

    juce::MemoryBlock mp3 ("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
    mp3.append (garbage.getData(), 512);
    writeBytes (folder.file ("song.mp3"), mp3);

    folder.file ("folder.wav").createDirectory();
    writeAudio (folder.file ("nine-channels.wav"), makeSignal (9, 4800, noise), 48000.0, Encoding::wav24);
    writeAudio (folder.file ("good-last.flac"), makeSignal (2, 4800, noise), 48000.0, Encoding::flac16);

    const std::pair<const char*, const char*> unusable[]
    {
        { "missing.wav",       "no such file" },
        { "empty.wav",         "is empty" },
        { "garbage.wav",       "not a recognised audio format" },
        { "zero-channels.wav", "damaged or unsupported: Channel count is zero" },
        { "truncated.wav",     "truncated: the header promises 0:01.000" },
        // libsndfile's FLAC reader cannot tell a cut from damage; a cut Ogg stream has no last page.
        { "truncated.flac",    "damaged or truncated: decoding stops at 0:00." },
        { "corrupt.flac",      "damaged or truncated: decoding stops at 0:00." },
        { "truncated.ogg",     "truncated: the Ogg stream stops before its last page" },
        { "corrupt.ogg",       "damaged: decoding stops at 0:00." },
        { "song.mp3",          "not a recognised audio format" },
        { "folder.wav",        "is a directory" },
        { "nine-channels.wav", "has 9 channels in no standard layout; pick the two to measure with --channels A,B" },
    };

    juce::StringArray arguments { "--summary", "--json", folder.file ("out.json").getFullPathName(),
                                  "--csv", folder.file ("out.csv").getFullPathName(),
                                  folder.file ("good-first.wav").getFullPathName() };

    for (const auto& [name, reason] : unusable)
        arguments.add (folder.file (name).getFullPathName());

    arguments.add (folder.file ("good-last.flac").getFullPathName());

    const auto result = runMeter (arguments);
    EXPECT_EQ (result.exitStatus, 2) << "a file that could not be measured fails the run";

    const auto lines = result.errLines();
    EXPECT_EQ (lines.size(), (int) std::size (unusable)) << result.err;
    const auto json = readJson (folder.file ("out.json"));

    for (const auto& [name, reason] : unusable)
    {
        SCOPED_TRACE (name);
        const auto path = folder.file (name).getFullPathName();
        const auto prefix = "quorlen-meter: " + path + ": ";
        const auto matching = [&]
        {
            juce::StringArray found;

            for (const auto& line : lines)
                if (line.startsWith (prefix))
                    found.add (line);

            return found;
        }();

        ASSERT_EQ (matching.size(), 1) << result.err;
        EXPECT_TRUE (matching[0].contains (reason)) << matching[0];
        EXPECT_EQ (findInput (json, path)["error"].toString(), matching[0].fromFirstOccurrenceOf (prefix, false, false));
    }

    for (const auto* name : { "good-first.wav", "good-last.flac" })
    {
        const auto input = findInput (json, folder.file (name).getFullPathName());
        EXPECT_TRUE (input["error"].isVoid()) << name;
        EXPECT_TRUE (lastRow (input).isObject()) << name << " was measured";
        EXPECT_TRUE (folder.file ("out.csv").loadFileAsString().contains (folder.file (name).getFullPathName() + ",0.1,4800,"));
    }

    EXPECT_EQ ((int) json["exitStatus"], 2);

    // Only the inputs and the two finished outputs: no temporary file is left.
    juce::StringArray expected { "out.csv", "out.json", "good-first.wav", "good-last.flac" };

    for (const auto& [name, reason] : unusable)
        if (juce::String (name) != "missing.wav")
            expected.add (name);

    expected.sort (false);
    EXPECT_EQ (folder.listNames(), expected);

    // A decoder library that closes the descriptor of a file it cannot open (libsndfile 1.2.0
    // does, even when told not to) must not have the tool close that number again: by then it
    // can be another job's input, which then fails as a bad descriptor. One job at a time, every
    // such second close is seen by strace as a close that fails.
    // (LeakSanitizer, in the sanitizer build, cannot stop a traced process's threads to look.)
    const auto trace = folder.file ("close.trace");
    const auto* asanOptions = std::getenv ("ASAN_OPTIONS");
    auto traced = juce::StringArray { "-f", "-qq", "-e", "trace=close", "-Z", "-o", trace.getFullPathName(),
                                      "env", "ASAN_OPTIONS=" + juce::String (asanOptions != nullptr ? asanOptions : "") + ":detect_leaks=0",
                                      meterPath(), "--jobs", "1" };
    traced.addArray (arguments);
    ChildProcessRun run (QUORLEN_STRACE_PATH, traced);
    ASSERT_TRUE (run.started());
    EXPECT_EQ (run.waitForExit().exitStatus, 2);
    ASSERT_TRUE (trace.existsAsFile());
    EXPECT_EQ (trace.loadFileAsString(), "") << "closes of descriptors already closed";
}

// The files here have well-formed headers whose claims are absurd, and they hold real data. The
// tool has to judge the claim before measuring, refuse that file with a reason, and still measure
// the two with acceptable rates in the same run.
TEST (Errors, AHeaderPromisingARateThePluginRefusesOrAnAbsurdLengthIsRefusedAndTheBatchGoesOn)
{
    ScratchFolder folder;
    writeBytes (folder.file ("int-max-hz.wav"), pcmWav (2147483647u, 2, 16, 2000));
    // This rate and the next lie one hertz apart on either side of the limit: 3072001 is refused
    // and 3072000 is measured, which fixes the limit as inclusive.
    writeBytes (folder.file ("just-above.wav"), pcmWav (3072001u, 2, 16, 2000));
    writeBytes (folder.file ("highest-rate.wav"), pcmWav (3072000u, 2, 16, 2000));
    // At 1 Hz, in mono and with one byte a sample, eight days take only 691200 data bytes. The
    // file is small although the duration it promises is beyond the week allowed.
    writeBytes (folder.file ("eight-days-at-1-hz.wav"), pcmWav (1u, 1, 8, 8 * 86400));
    writeAudio (folder.file ("good.wav"), makeSignal (2, 4800, [] (int, int) { return 0.5f; }), 48000.0, Encoding::wav16);

    const std::pair<const char*, const char*> refused[]
    {
        { "int-max-hz.wav",         "damaged header: it claims 2147483647 Hz, above the 3072000 Hz the plug-in measures" },
        { "just-above.wav",         "damaged header: it claims 3072001 Hz" },
        { "eight-days-at-1-hz.wav", "damaged header: it promises 691200 samples, 8.0 days at 1 Hz, more than the week" },
    };

    juce::StringArray arguments { "--summary", "--json", folder.file ("out.json").getFullPathName(),
                                  "--csv", folder.file ("out.csv").getFullPathName() };

    for (const auto* name : { "int-max-hz.wav", "just-above.wav", "highest-rate.wav", "eight-days-at-1-hz.wav", "good.wav" })
        arguments.add (folder.file (name).getFullPathName());

    const auto result = runMeter (arguments);
    EXPECT_EQ (result.exitStatus, 2) << result.err;
    EXPECT_EQ (result.errLines().size(), (int) std::size (refused)) << result.err;

    const auto json = readJson (folder.file ("out.json"));
    EXPECT_EQ ((int) json["exitStatus"], 2);

    for (const auto& [name, reason] : refused)
    {
        SCOPED_TRACE (name);
        const auto path = folder.file (name).getFullPathName();
        EXPECT_TRUE (result.err.contains ("quorlen-meter: " + path + ": " + reason)) << result.err;
        // Some of the expected reasons are just the start of the message, so only the part before
        // the first comma is compared. "damaged header: it claims 3072001 Hz" has no comma and is
        // compared whole.
        EXPECT_EQ (findInput (json, path)["error"].toString().upToFirstOccurrenceOf (",", false, false),
                   juce::String (reason).upToFirstOccurrenceOf (",", false, false));
    }

    // The highest rate the plug-in measures is measured, not read as silence; so is the rest.
    for (const auto* name : { "highest-rate.wav", "good.wav" })
    {
        SCOPED_TRACE (name);
        const auto row = lastRow (findInput (json, folder.file (name).getFullPathName()));
        ASSERT_TRUE (row.isObject());
        // 2000 frames at 3072000 Hz last about 0.65 ms, far less than the RMS window, so the peak
        // is checked: it reaches the constant 0.5 at once, whereas the RMS would still be filling.
        EXPECT_NEAR ((double) row["peakLDbfs"], halfScaleDb, 1.0e-3);
        EXPECT_TRUE (folder.file ("out.csv").loadFileAsString().contains (folder.file (name).getFullPathName() + ","));
    }
}

//==============================================================================
// Gates for pipelines.

struct GateCase
{
    // The description names the case in a failure message. The exit status follows the order of
    // severity these tests expect: 0 for a pass, 1 when a gate fails and 2 when an input or output
    // fails; a wrong command line gives 3.
    const char* description;
    juce::StringArray files;
    juce::StringArray options;
    int exitStatus;
    const char* complaint;     // a fragment of the one line on standard error, or nothing
};

TEST (Gates, CrossingALimitSetsExitStatusOneAndAnUnmeasurableFileOutranksIt)
{
    ScratchFolder folder;
    // Returns a signal function for two channels, the right one multiplied by the sign: 1 makes
    // them equal and -1 makes them opposite. The inner function captures the sign by value because
    // it is used after the outer call has returned.
    const auto sine = [] (double sign)
    {
        return [sign] (int c, int i) { return (float) ((c == 0 ? 0.5 : 0.5 * sign) * sineAt (1000.0, i, 48000.0)); };
    };

    writeAudio (folder.file ("in-phase.wav"), makeSignal (2, 14400, sine (1.0)), 48000.0, Encoding::wav24);
    writeAudio (folder.file ("inverted.wav"), makeSignal (2, 14400, sine (-1.0)), 48000.0, Encoding::wav24);

    // The limits are exclusive: a share equal to the limit passes, as the cases with 0 and 0 and
    // with 100 and 100 show. The sine's crest falls on a sample, so its peak is 0.5 or -6.02 dBFS,
    // which lies between the limits -3 and -7.
    const GateCase cases[]
    {
        { "in phase passes a zero share",        { "in-phase.wav" }, { "--fail-if-out-of-phase", "0" },   0, nullptr },
        { "inverted fails a 50 % share",         { "inverted.wav" }, { "--fail-if-out-of-phase", "50" },  1, "out of phase for 100.0 % of the time" },
        { "a share of 100 % cannot be exceeded", { "inverted.wav" }, { "--fail-if-out-of-phase", "100" }, 0, nullptr },
        { "a -6 dBFS peak passes -3 dBFS",       { "in-phase.wav" }, { "--fail-if-peak-above", "-3" },    0, nullptr },
        { "a -6 dBFS peak fails -7 dBFS",        { "in-phase.wav" }, { "--fail-if-peak-above", "-7" },    1, "a sample peaks at -6.02 dBFS, above the -7 dBFS allowed" },
        { "one of two files fails",              { "in-phase.wav", "inverted.wav" }, { "--fail-if-out-of-phase", "50" }, 1, "inverted.wav: out of phase" },
        { "a missing file outranks a gate",      { "inverted.wav", "missing.wav" }, { "--fail-if-out-of-phase", "50" }, 2, "missing.wav: no such file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        // The options are copied because the shared arguments and the file names are appended to
        // them.
        auto arguments = c.options;
        arguments.addArray ({ "--summary", "--json", folder.file ("gates.json").getFullPathName() });

        for (const auto& name : c.files)
            arguments.add (folder.file (name).getFullPathName());

        const auto result = runMeter (arguments);
        expectOutcome (result, c.exitStatus, c.complaint);

        // The status in the JSON has to match the process's own, so a pipeline can use either.
        EXPECT_EQ ((int) readJson (folder.file ("gates.json"))["exitStatus"], c.exitStatus);
    }

    // The JSON is replaced by each run, so this reads what the last case left. There the missing
    // file decided the exit status, 2, yet the inverted file's own gate must still be recorded as
    // failed.
    const auto json = readJson (folder.file ("gates.json"));
    EXPECT_EQ (findInput (json, folder.file ("inverted.wav").getFullPathName())["gates"]["outOfPhase"].toString(), "failed");
}

//==============================================================================
// What the tool counts in the samples itself, exactly, beside the plug-in's meters.

/** The header of a float WAV of 4 or 8 bytes a sample, the samples to follow it. */
void writeFloatWavHeader (juce::OutputStream& out, int numChannels, int numFrames, int sampleRate, int bytesPerSample)
{
    // The sizes are derived from the frame count: 4800 stereo frames of 8 bytes a sample give
    // 76800 data bytes and a RIFF size of 76836. The caller has to write exactly that many bytes
    // afterwards, or the header would promise a wrong length.
    const auto dataBytes = numFrames * numChannels * bytesPerSample;
    out.write ("RIFF", 4);  out.writeInt (36 + dataBytes);  out.write ("WAVE", 4);
    out.write ("fmt ", 4);  out.writeInt (16);
    // Format tag 3 marks floating-point samples; the bits per sample further down then tell 32-bit
    // from 64-bit ones.
    out.writeShort (3);  out.writeShort ((short) numChannels);  out.writeInt (sampleRate);
    out.writeInt (sampleRate * numChannels * bytesPerSample);  out.writeShort ((short) (numChannels * bytesPerSample));
    out.writeShort ((short) (8 * bytesPerSample));
    out.write ("data", 4);  out.writeInt (dataBytes);
}

/** A 32-bit float WAV written byte by byte, so samples above full scale, NaN and infinities reach
    the file exactly as given. */
juce::MemoryBlock floatWav (const juce::AudioBuffer<float>& signal, int sampleRate)
{
    const auto numChannels = signal.getNumChannels();
    juce::MemoryOutputStream out;
    writeFloatWavHeader (out, numChannels, signal.getNumSamples(), sampleRate, 4);

    // A WAV file is interleaved, so the frames form the outer loop and the channels the inner one.
    for (int i = 0; i < signal.getNumSamples(); ++i)
        for (int c = 0; c < numChannels; ++c)
            out.writeFloat (signal.getSample (c, i));

    return out.getMemoryBlock();
}

// The gate has to judge the samples themselves and not the meters. A meter stops at 0 dBFS and
// falls between readings, so a gate based on it would miss an over and could change its verdict
// with the block size. The test varies limit, block size, row interval and hold, and expects the
// verdict to follow the largest sample alone.
TEST (SampleFacts, ThePeakGateFollowsTheExactSamplePeakWhateverTheBlocksRowsOrHold)
{
    ScratchFolder folder;

    // One sample of 2.0 (+6.02 dBFS) in quiet noise: the meters stop at 0 dBFS.
    juce::Random random (3);
    writeBytes (folder.file ("over.wav"), floatWav (makeSignal (2, 9600, [&random] (int c, int i)
    {
        // The loud sample sits far from either end of the file, and the noise around it stays
        // within 0.1, so the expected peak can come from this one sample only.
        return c == 0 && i == 4321 ? 2.0f : 0.1f * (2.0f * random.nextFloat() - 1.0f);
    }), 48000));

    // One sample of 0.5 (-6.02 dBFS) at 8 kHz: with no hold, the falling peak meter has let it go
    // by the end of the block, so it depended on where the blocks and rows ended.
    writeAudio (folder.file ("click-8k.wav"), makeSignal (2, 16000, [] (int, int i) { return i == 4123 ? 0.5f : 0.0f; }),
                8000.0, Encoding::wav16);

    struct Case
    {
        const char* file;
        juce::StringArray options;
        int exitStatus;
        const char* complaint;
    };

    // 2.0 is 6.0206 dBFS, so a limit of 6 fails and one of 6.03 passes. The click of 0.5 is exact
    // in 16 bits and reads -6.0206, just under a limit of -6. A gate working on figures rounded to
    // one decimal would judge these differently.
    const Case cases[]
    {
        { "over.wav",     { "--fail-if-peak-above", "0" },   1, "over.wav: a sample peaks at 6.02 dBFS, above the 0 dBFS allowed" },
        { "over.wav",     { "--fail-if-peak-above", "6" },   1, "over.wav: a sample peaks at 6.02 dBFS, above the 6 dBFS allowed" },
        { "over.wav",     { "--fail-if-peak-above", "6.03" }, 0, nullptr },
        { "click-8k.wav", { "--fail-if-peak-above", "-6" },  0, nullptr },
    };

    // Each call writes the same JSON path, so a caller that wants to look into the results has to
    // read them before the next call.
    const auto runCase = [&folder] (const Case& c, const juce::StringArray& extra)
    {
        auto arguments = c.options;
        arguments.addArray (extra);
        arguments.addArray ({ "--json", folder.file ("out.json").getFullPathName(), folder.file (c.file).getFullPathName() });
        const auto result = runMeter (arguments);
        expectOutcome (result, c.exitStatus, c.complaint);

        return result;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file + (" " + c.options.joinIntoString (" ")));
        runCase (c, { "--summary" });
    }

    const Case clickFails { "click-8k.wav", { "--fail-if-peak-above", "-6.5" }, 1, "a sample peaks at -6.02 dBFS, above the -6.5 dBFS allowed" };

    // At 8 kHz a row of 100 ms is 800 samples, so a block of 4096 spans several rows, while a
    // block of 1 splits each row into many. The click at sample 4123 thus falls at very different
    // places within blocks and rows, and the outcome has to be the same each time.
    for (const auto* blockSize : { "1", "512", "4096" })
    {
        for (const auto* interval : { "100", "1000" })
        {
            SCOPED_TRACE (juce::String ("blocks of ") + blockSize + ", rows every " + interval + " ms");
            const auto result = runCase (clickFails, { "--peak-hold", "0", "--block-size", blockSize, "--interval", interval });

            const auto input = findInput (readJson (folder.file ("out.json")), folder.file ("click-8k.wav").getFullPathName());
            EXPECT_NEAR ((double) input["toolSamples"]["peakLDbfs"], halfScaleDb, 1.0e-4);
            EXPECT_EQ (input["gates"]["peak"].toString(), "failed");
            EXPECT_TRUE (result.out.contains ("  sample peak        -6.02   -6.02  dBFS\n")) << result.out;

            // The row that holds the click shows it; the rows around it are silent.
            double largestRowPeak = -1000.0;

            // Rows without a numeric peak are passed over, since a silent row's level in dB is not
            // a finite number and JSON cannot hold it. The maximum starts far below any level, so
            // if no row showed the click the comparison below would fail.
            for (const auto& row : *input["rows"].getArray())
                if (! row["toolSamplePeakLDbfs"].isVoid() && row["toolSamplePeakLDbfs"].isDouble())
                    largestRowPeak = juce::jmax (largestRowPeak, (double) row["toolSamplePeakLDbfs"]);

            EXPECT_NEAR (largestRowPeak, halfScaleDb, 1.0e-4);
        }
    }
}

// Places known odd samples in one file and full-scale codes in another, then checks the exact
// counts, the gate and its override. It also checks that a row's peak belongs to that row alone
// and does not carry over to the next one.
TEST (SampleFacts, ClippedOversNonFiniteSamplesAndDcOffsetAreCountedPerChannelAndNonFiniteOnesFailUnlessAllowed)
{
    ScratchFolder folder;

    // Left: 0.25 throughout but for a full-scale sample, one beyond it, a NaN and an infinity,
    // all in the first 10 ms row, and one more of each finite kind in the later rows, which hold
    // no NaN or infinity. Right: a DC offset of -0.125 and one NaN.
    const auto odd = folder.file ("odd.wav");
    writeBytes (odd, floatWav (makeSignal (2, 1000, [] (int c, int i)
    {
        if (c == 1)
            return i == 500 ? std::numeric_limits<float>::quiet_NaN() : -0.125f;

        // The file has 1000 samples and a row covers 480, so indices 10 to 40 fall into the first
        // row, 700 into the second and 970 into the short third one. Counts taken only from the
        // first row, or started again with each row, would come out too low.
        switch (i)
        {
            case 10: return 1.0f;
            case 20: return -1.5f;
            case 30: return std::numeric_limits<float>::quiet_NaN();
            case 40: return std::numeric_limits<float>::infinity();
            case 700: return -1.5f;
            case 970: return 1.0f;
            default: return 0.25f;
        }
    }), 48000));

    // A 16-bit file reaches full scale at its two extreme codes and can hold nothing beyond.
    const auto extremes = folder.file ("extremes.wav");
    writeAudio (extremes, makeSignal (2, 4800, [] (int c, int i)
    {
        // The two full-scale samples are neighbours in the left channel, and all the rest of the
        // file is 0.1. The right channel stays free of them, so a count credited to the wrong side
        // would show.
        return c == 0 && i == 5 ? 1.0f : c == 0 && i == 6 ? -1.0f : 0.1f;
    }), 48000.0, Encoding::wav16);

    // Measures both files in one run and writes both outputs to fixed names, so the second call
    // further down replaces what the first one left.
    const auto measure = [&] (const juce::StringArray& options)
    {
        auto arguments = options;
        arguments.addArray ({ "--json", folder.file ("out.json").getFullPathName(), "--csv", folder.file ("out.csv").getFullPathName(),
                              "--interval", "10", odd.getFullPathName(), extremes.getFullPathName() });
        return runMeter (arguments);
    };

    const auto result = measure ({});
    EXPECT_EQ (result.exitStatus, 1) << "NaN and infinite samples fail a file by default";
    // The whole list of error lines is compared, so the file with the clipped 16-bit samples must
    // cause no line: clipping is counted but fails nothing by itself. The first odd sample is at
    // 30/48000 = 0.000625 s, shown rounded to a millisecond.
    EXPECT_EQ (result.errLines(), juce::StringArray { "quorlen-meter: " + odd.getFullPathName()
                                                      + ": holds 2 NaN and 1 infinite samples, the first at 0:00.001"
                                                        " (--allow-non-finite lets them pass)" });
    EXPECT_TRUE (result.out.contains ("from the samples, counted by quorlen-meter itself (not the plug-in's meters)"));
    EXPECT_TRUE (result.out.contains ("  max peak meter ")) << "the meter's maximum is labelled as the meter's";
    EXPECT_TRUE (result.out.contains ("FAILED: NaN or infinite samples"));

    const auto json = readJson (folder.file ("out.json"));
    const auto oddFacts = findInput (json, odd.getFullPathName())["toolSamples"];
    const auto extremeFacts = findInput (json, extremes.getFullPathName())["toolSamples"];
    EXPECT_EQ (oddFacts["measuredBy"].toString(), "quorlen-meter");

    // Clipped means a magnitude of at least 1 and over means above 1. On the left, samples 10, 20,
    // 40, 700 and 970 are clipped and 20, 40 and 700 are overs, with the infinity in both. The DC
    // offset averages the 998 finite samples alone: 994 of 0.25, two of 1 and two of -1.5. One NaN
    // taken into that sum would turn the result into NaN.
    const std::tuple<juce::var, const char*, double> expected[]
    {
        { oddFacts, "clippedL", 5 },  { oddFacts, "oversL", 3 },  { oddFacts, "nanL", 1 }, { oddFacts, "infiniteL", 1 },
        { oddFacts, "clippedR", 0 },  { oddFacts, "oversR", 0 },  { oddFacts, "nanR", 1 }, { oddFacts, "infiniteR", 0 },
        { oddFacts, "dcOffsetL", (994 * 0.25 + 2.0 - 3.0) / 998.0 }, { oddFacts, "dcOffsetR", -0.125 },
        { oddFacts, "peakRDbfs", 20.0 * std::log10 (0.125) },
        { oddFacts, "firstNonFiniteSeconds", 30.0 / 48000.0 },
        { extremeFacts, "clippedL", 2 }, { extremeFacts, "oversL", 0 }, { extremeFacts, "peakLDbfs", 0.0 },
        { extremeFacts, "clippedR", 0 },
    };

    for (const auto& [facts, name, value] : expected)
        EXPECT_NEAR ((double) facts[name], value, 1.0e-5) << name;

    // 0.1 in 16 bits is within a code of it.
    const auto oneCode = 1.0 / 32768.0;
    // The sample was rounded to a 16-bit code when the file was written, so the mean can be off
    // from 0.1 by up to one step.
    EXPECT_NEAR ((double) extremeFacts["dcOffsetR"], 0.1, oneCode);

    EXPECT_TRUE (oddFacts["peakLDbfs"].isVoid()) << "an infinite peak has no JSON number";
    EXPECT_EQ (findInput (json, odd.getFullPathName())["gates"]["nonFinite"].toString(), "failed");
    EXPECT_EQ (findInput (json, extremes.getFullPathName())["gates"]["nonFinite"].toString(), "passed");

    // Rows of 10 ms: the first holds both extremes, the next only the 0.1 around them.
    const auto csv = folder.file ("out.csv").loadFileAsString();
    EXPECT_TRUE (csv.contains (extremes.getFullPathName() + ",0.01,480,")) << csv;
    // The row is found by its path and time, with the matched text kept and the rest cut at the
    // line break. For this reason the time has to be followed by a comma: "0.01" alone would also
    // match a time such as 0.015.
    const auto firstRow = juce::StringArray::fromTokens (csv.fromFirstOccurrenceOf (extremes.getFullPathName() + ",0.01,", true, false)
                                                           .upToFirstOccurrenceOf ("\n", false, false), ",", "\"");
    const auto secondRow = juce::StringArray::fromTokens (csv.fromFirstOccurrenceOf (extremes.getFullPathName() + ",0.02,", true, false)
                                                            .upToFirstOccurrenceOf ("\n", false, false), ",", "\"");
    ASSERT_EQ (firstRow.size(), 20);
    ASSERT_EQ (secondRow.size(), 20);
    // The text is compared, not a number: a negative full-scale sample has the magnitude 1 and so
    // exactly 0 dBFS, written without decimals.
    EXPECT_EQ (firstRow[13], "0");
    // The tolerance is one 16-bit step expressed in dB at this level: 0.0000305 on top of 0.1 is
    // about 0.0027 dB.
    EXPECT_NEAR (secondRow[13].getDoubleValue(), 20.0 * std::log10 (0.1), 20.0 * std::log10 (1.0 + oneCode / 0.1));
    // In contrast to the JSON, the CSV can name an infinite peak, and it does so in the row that
    // holds the infinite sample.
    EXPECT_EQ (juce::StringArray::fromTokens (csv.fromFirstOccurrenceOf (odd.getFullPathName() + ",0.01,", true, false)
                                                .upToFirstOccurrenceOf ("\n", false, false), ",", "\"")[13], "inf");

    // Allowed, they still warn loudly, and the gate reads "allowed".
    const auto allowed = measure ({ "--allow-non-finite" });
    // The option changes the verdict and not the measurement: the same counts must appear in the
    // warning, and only the exit status and the gate's word differ.
    EXPECT_EQ (allowed.exitStatus, 0) << allowed.err;
    EXPECT_TRUE (allowed.err.contains (odd.getFullPathName() + ": warning: holds 2 NaN and 1 infinite samples")) << allowed.err;
    EXPECT_EQ (findInput (readJson (folder.file ("out.json")), odd.getFullPathName())["gates"]["nonFinite"].toString(), "allowed");
}

// A decoder that hands over 32-bit floats turns a finite 1e39 into an infinity, which would fail
// the file for a sample it does not hold. The counts must therefore tell a large finite number
// from a true infinity, and one channel of each shows that they do.
TEST (SampleFacts, A64BitFloatSampleBeyondTheRangeOf32BitFloatIsAnOverNotAnInfinity)
{
    // Left: 0.25 but for two finite samples beyond float's range; right: 0.25 and one infinity.
    constexpr int numFrames = 4800;
    juce::MemoryOutputStream out;
    writeFloatWavHeader (out, 2, numFrames, 48000, 8);

    for (int i = 0; i < numFrames; ++i)
    {
        // Float ends near 3.4e38. One value lies just beyond it and the other very far beyond it
        // with the opposite sign, so both directions of the conversion are covered.
        out.writeDouble (i == 100 ? 1.0e39 : i == 200 ? -1.0e300 : 0.25);
        out.writeDouble (i == 300 ? std::numeric_limits<double>::infinity() : 0.25);
    }

    ScratchFolder folder;
    const auto wide = folder.file ("wide.wav");
    writeBytes (wide, out.getMemoryBlock());

    const auto result = runMeter ({ "--summary", "--allow-non-finite", "--json", folder.file ("out.json").getFullPathName(), wide.getFullPathName() });
    EXPECT_EQ (result.exitStatus, 0) << result.err;

    const auto input = findInput (readJson (folder.file ("out.json")), wide.getFullPathName());
    const auto facts = input["toolSamples"];
    // The peak of the left channel is expected at the largest 32-bit float, about 770.6 dBFS,
    // which is where both oversized samples end up. It stays a finite number, so unlike an
    // infinite peak it can be written to the JSON.
    const std::pair<const char*, double> expected[]
    {
        { "infiniteL", 0 }, { "oversL", 2 }, { "clippedL", 2 }, { "nanL", 0 },
        { "infiniteR", 1 }, { "oversR", 1 },     // an infinity is above full scale too
        { "peakLDbfs", 20.0 * std::log10 ((double) std::numeric_limits<float>::max()) },
    };

    for (const auto& [name, value] : expected)
        EXPECT_NEAR ((double) facts[name], value, 1.0e-3) << name;

    // The figures cannot say how far beyond: a note does.
    EXPECT_TRUE (input["notes"].toString().isNotEmpty());
    EXPECT_TRUE (result.out.contains ("note: the file holds 2 finite samples beyond the range of 32-bit float")) << result.out;
}

//==============================================================================
// Each channel's figures reach every output under its own channel's name, and each gate follows
// the channel that is over it. With the same level in both channels, a right channel reported
// with the left's figures, or a gate that looked at one channel only, would pass unseen.

/** Where a channel's samples put its figures, worked out from the samples alone. */
struct ChannelReference
{
    double samplePeakDb, meterPeakDb, rmsDb, truePeakDb, dcOffset;
    double clipped, overs, nans;
};

/** In each channel a quarter-rate sine 45 degrees off its zero crossings, on a DC offset: its
    samples go high, high, low, low, and its crest and trough lie between them, sqrt 2 times half
    their spread from the offset, where 4x oversampling finds them. The NaN sits in a silent
    lead-in, where reading it as silence, as the meters and the loudness do, changes no figure. */
juce::AudioBuffer<float> offsetQuarterRateSines (std::array<std::pair<float, float>, 2> highLow, int nanChannel)
{
    constexpr int leadIn = 48;

    return makeSignal (2, 96000, [=] (int c, int i)
    {
        if (i < leadIn)
            return c == nanChannel && i == 12 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;

        return (i - leadIn) % 4 < 2 ? highLow[(size_t) c].first : highLow[(size_t) c].second;
    });
}

ChannelReference referenceOf (const juce::AudioBuffer<float>& signal, int channel, std::pair<float, float> highLow)
{
    ChannelReference r {};
    double largest = 0.0, sum = 0.0, finite = 0.0;

    for (int i = 0; i < signal.getNumSamples(); ++i)
    {
        const auto x = (double) signal.getSample (channel, i);

        if (std::isnan (x))
        {
            ++r.nans;
            continue;
        }

        largest = juce::jmax (largest, std::abs (x));
        sum += x;
        ++finite;
        r.clipped += std::abs (x) >= 1.0 ? 1 : 0;
        r.overs += std::abs (x) > 1.0 ? 1 : 0;
    }

    const auto [high, low] = highLow;
    const auto halfSpread = 0.5 * ((double) high - (double) low), offset = 0.5 * ((double) high + (double) low);

    r.samplePeakDb = 20.0 * std::log10 (largest);
    r.meterPeakDb = juce::jmin (0.0, r.samplePeakDb);                      // the plug-in's meters stop at 0 dBFS
    // Over the plug-in's 50 ms window, which holds whole periods of four samples.
    r.rmsDb = juce::jmin (0.0, 10.0 * std::log10 (0.5 * ((double) high * high + (double) low * low)));
    r.truePeakDb = 20.0 * std::log10 (std::sqrt (2.0) * halfSpread + std::abs (offset));
    r.dcOffset = sum / finite;
    return r;
}

/** The number a whole field or word of an output holds; NaN, which no check passes, when it holds
    none, so that an empty or missing field never reads as 0. */
double numberIn (const juce::String& text)
{
    char* end = nullptr;
    const auto value = std::strtod (text.toRawUTF8(), &end);
    return text.isNotEmpty() && *end == '\0' ? value : std::numeric_limits<double>::quiet_NaN();
}

double numberIn (const juce::var& value)
{
    return value.isDouble() || value.isInt() || value.isInt64() ? (double) value : std::numeric_limits<double>::quiet_NaN();
}

/** The numbers on the text's line for a label, in order ("+inf" and "-inf" too). */
std::vector<double> figuresOnLine (const juce::String& text, const juce::String& label)
{
    std::vector<double> figures;

    for (const auto& line : juce::StringArray::fromLines (text))
    {
        if (! line.startsWith ("  " + label + " "))
            continue;

        for (const auto& token : juce::StringArray::fromTokens (line.substring (label.length() + 2), " ", ""))
            if (const auto value = numberIn (token); ! std::isnan (value))
                figures.push_back (value);

        break;
    }

    return figures;
}

/** The text table's rows, each split at its spaces: the time, the eight levels, the correlation,
    the verdict's words, the bar and the two sample peaks. */
std::vector<juce::StringArray> textTableRows (const juce::String& text)
{
    std::vector<juce::StringArray> rows;
    auto inTable = false;

    for (const auto& line : juce::StringArray::fromLines (text))
    {
        if (line.startsWith ("  Smp L, Smp R:"))
            break;

        if (inTable)
        {
            auto cells = juce::StringArray::fromTokens (line, " ", "");
            cells.removeEmptyStrings();
            rows.push_back (cells);
        }

        inTable = inTable || line.trimStart().startsWith ("time ");
    }

    return rows;
}

TEST (Channels, EachChannelsFiguresReachEveryOutputUnderItsOwnNameAndEachGateFollowsTheChannelThatIsOver)
{
    // Loud: half its samples over full scale, +0.53 dBFS and +3.23 dBTP, with an RMS of -0.48
    // dBFS under the meters' ceiling. Quiet: -22.14 dBFS and -19.66 dBTP, an offset of the other
    // sign, and the file's one NaN. Both gates lie between the two channels.
    const std::pair<float, float> loud { 1.0625f, -0.8125f }, quiet { 0.046875f, -0.078125f };
    const double meterTolerance = 1.0e-3, truePeakTolerance = 0.2;

    for (const auto loudChannel : { 1, 0 })
    {
        SCOPED_TRACE (loudChannel == 1 ? "the right channel over" : "the left channel over");
        const auto quietChannel = 1 - loudChannel;
        std::array<std::pair<float, float>, 2> highLow;
        highLow[(size_t) loudChannel] = loud;
        highLow[(size_t) quietChannel] = quiet;

        ScratchFolder folder;
        const auto file = folder.file ("channels.wav");
        const auto signal = offsetQuarterRateSines (highLow, quietChannel);
        writeBytes (file, floatWav (signal, 48000));
        const ChannelReference references[] { referenceOf (signal, 0, highLow[0]), referenceOf (signal, 1, highLow[1]) };
        const auto& over = references[loudChannel];

        const auto json = folder.file ("out.json"), csv = folder.file ("out.csv"), summaryCsv = folder.file ("summary.csv");
        const auto result = runMeter ({ "--loudness", "--allow-non-finite", "--interval", "500",
                                        "--fail-if-peak-above", "-10", "--fail-if-true-peak-above", "-3",
                                        "--json", json.getFullPathName(), "--csv", csv.getFullPathName(),
                                        "--summary-csv", summaryCsv.getFullPathName(), file.getFullPathName() });

        // Each gate fails, on the figure of the channel that is over it.
        EXPECT_EQ (result.exitStatus, 1) << result.err;
        EXPECT_TRUE (result.err.contains (": a sample peaks at " + juce::String (over.samplePeakDb, 2) + " dBFS, above the -10 dBFS allowed"))
            << result.err;
        EXPECT_TRUE (result.err.contains (" dBTP, above the -3 dBTP allowed")) << result.err;
        EXPECT_NEAR (numberIn (result.err.fromFirstOccurrenceOf (": true peak ", false, false).upToFirstOccurrenceOf (" ", false, false)),
                     over.truePeakDb, truePeakTolerance) << result.err;

        const auto input = findInput (readJson (json), file.getFullPathName());
        const auto summaryLines = readCsv (summaryCsv.loadFileAsString());
        ASSERT_EQ (summaryLines.size(), (size_t) 2) << summaryCsv.loadFileAsString();

        const auto jsonAt = [&input] (const juce::String& path)
        {
            return input[juce::Identifier (path.upToFirstOccurrenceOf (".", false, false))]
                        [juce::Identifier (path.fromFirstOccurrenceOf (".", false, false))];
        };
        const auto summaryCell = [&summaryLines] (const juce::String& column)
        {
            const auto index = summaryLines[0].indexOf (column);
            return index < 0 ? juce::String ("(no such column)") : summaryLines[1][index];
        };

        /** A JSON number and the summary CSV's cell under the same name, both at the figure. */
        const auto expectFigure = [&] (const juce::String& path, double reference, double tolerance)
        {
            EXPECT_NEAR (numberIn (jsonAt (path)), reference, tolerance) << path << " in the JSON";
            EXPECT_NEAR (numberIn (summaryCell (path)), reference, tolerance) << path << " in the summary CSV";
        };

        const auto overallTruePeak = figuresOnLine (result.out, "true peak");
        ASSERT_EQ (overallTruePeak.size(), (size_t) 3) << result.out;
        EXPECT_NEAR (overallTruePeak[2], over.truePeakDb, truePeakTolerance + 0.005) << "the text's overall true peak";
        expectFigure ("toolLoudness.truePeakDbtp", over.truePeakDb, truePeakTolerance);

        for (const auto* gate : { "gates.peak", "gates.truePeak" })
        {
            EXPECT_EQ (jsonAt (gate).toString(), "failed") << gate;
            EXPECT_EQ (summaryCell (gate), "failed") << gate;
        }

        // Every row of the three per-row outputs, in the same order.
        const auto* jsonRows = input["rows"].getArray();
        ASSERT_NE (jsonRows, nullptr);
        const auto csvLines = readCsv (csv.loadFileAsString());
        const auto textRows = textTableRows (result.out);
        ASSERT_EQ (jsonRows->size(), 4);
        ASSERT_EQ (csvLines.size(), (size_t) jsonRows->size() + 1);
        ASSERT_EQ (textRows.size(), (size_t) jsonRows->size()) << result.out;

        for (int channel = 0; channel < 2; ++channel)
        {
            SCOPED_TRACE (channel == 0 ? "left" : "right");
            const auto& r = references[channel];
            const juce::String side = channel == 0 ? "L" : "R";

            // The summary's figures: the JSON, the summary CSV and the text's line for the label,
            // whose rounding adds to the tolerance.
            struct SummaryField
            {
                juce::String path;
                const char* label;
                double reference, tolerance, textRounding;
            };

            const SummaryField summaryFields[]
            {
                { "summary.maxPeak" + side + "Dbfs",        "max peak meter", r.meterPeakDb,  meterTolerance,    0.05 },
                { "summary.maxHold" + side + "Dbfs",        "max held peak",  r.meterPeakDb,  meterTolerance,    0.05 },
                { "summary.maxRms" + side + "Dbfs",         "max RMS",        r.rmsDb,        meterTolerance,    0.05 },
                // The first 50 ms, while the plug-in's window fills, take about 0.05 dB off the mean.
                { "summary.meanRms" + side + "Dbfs",        "mean RMS",       r.rmsDb,        0.1,               0.05 },
                { "toolSamples.peak" + side + "Dbfs",       "sample peak",    r.samplePeakDb, 1.0e-9,            0.005 },
                { "toolSamples.clipped" + side,             "clipped",        r.clipped,      0.0,               0.0 },
                { "toolSamples.overs" + side,               "overs",          r.overs,        0.0,               0.0 },
                { "toolSamples.nan" + side,                 "NaN",            r.nans,         0.0,               0.0 },
                { "toolSamples.infinite" + side,            "infinite",       0.0,            0.0,               0.0 },
                { "toolSamples.dcOffset" + side,            "DC offset",      r.dcOffset,     1.0e-9,            0.00005 },
                { "toolLoudness.truePeak" + side + "Dbtp",  "true peak",      r.truePeakDb,   truePeakTolerance, 0.005 },
            };

            for (const auto& f : summaryFields)
            {
                SCOPED_TRACE (f.path);
                expectFigure (f.path, f.reference, f.tolerance);

                const auto text = figuresOnLine (result.out, f.label);
                ASSERT_GT (text.size(), (size_t) channel) << result.out;
                EXPECT_NEAR (text[(size_t) channel], f.reference, f.tolerance + f.textRounding) << "the text's " << f.label;
            }

            // Each row's figures: the JSON, the per-row CSV and the text table, whose column
            // counts from its end when negative and is 0 where the table has none.
            struct RowField
            {
                juce::String json, csv;
                int textColumn;
                double reference, tolerance, textRounding;
            };

            const RowField rowFields[]
            {
                { "peak" + side + "Dbfs",           "peak" + side + "_dBFS",            1 + channel,  r.meterPeakDb,  meterTolerance,    0.05 },
                { "hold" + side + "Dbfs",           "hold" + side + "_dBFS",            3 + channel,  r.meterPeakDb,  meterTolerance,    0.05 },
                { "rms" + side + "Dbfs",            "rms" + side + "_dBFS",             5 + channel,  r.rmsDb,        meterTolerance,    0.05 },
                { "toolSamplePeak" + side + "Dbfs", "tool_samplePeak" + side + "_dBFS", -2 + channel, r.samplePeakDb, 1.0e-9,            0.005 },
                { "toolTruePeak" + side + "Dbtp",   "tool_truePeak" + side + "_dBTP",   0,            r.truePeakDb,   truePeakTolerance, 0.0 },
            };

            for (const auto& f : rowFields)
            {
                SCOPED_TRACE (f.json);
                const auto csvColumn = csvLines[0].indexOf (f.csv);
                ASSERT_GE (csvColumn, 0) << f.csv << " is not a CSV column";

                for (size_t i = 0; i < textRows.size(); ++i)
                {
                    SCOPED_TRACE ("row " + juce::String ((int) i));
                    EXPECT_NEAR (numberIn ((*jsonRows)[(int) i][juce::Identifier (f.json)]), f.reference, f.tolerance) << "in the JSON";
                    EXPECT_NEAR (numberIn (csvLines[i + 1][csvColumn]), f.reference, f.tolerance) << "in the CSV";

                    if (f.textColumn != 0)
                    {
                        const auto& cells = textRows[i];
                        const auto cell = cells[f.textColumn > 0 ? f.textColumn : cells.size() + f.textColumn];
                        EXPECT_NEAR (numberIn (cell), f.reference, f.tolerance + f.textRounding)
                            << "in the text table: " << cells.joinIntoString (" ");
                    }
                }
            }
        }
    }
}

//==============================================================================
// Out of phase is a correlation below a threshold the user can choose.

TEST (PhaseThreshold, UncorrelatedNoisePassesTheDefaultAndAntiCorrelatedNoiseFailsIt)
{
    ScratchFolder folder;

    // Independent white noise in each channel: its correlation over 50 ms wanders by about 0.02
    // around 0. Mixed as right = -0.5 left + 0.87 other, it stays near -0.5.
    const auto noisePair = [] (int seed, float shareOfLeft)
    {
        // The seed fixes both channels, so the share of time below a threshold is the same in each
        // run and the ranges expected below do not depend on luck.
        juce::Random random (seed);
        std::vector<float> left (96000), other (96000);

        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 2.0f * random.nextFloat() - 1.0f;
            other[i] = 2.0f * random.nextFloat() - 1.0f;
        }

        // The weights' squares add up to 1, which keeps the right channel as strong as the left
        // and makes the expected correlation equal to the share itself. For -0.5 the other weight
        // is 0.866; for 0 it is 1, and the right channel is pure independent noise.
        const auto otherShare = std::sqrt (1.0f - shareOfLeft * shareOfLeft);
        return makeSignal (2, 96000, [=] (int c, int i)
        {
            const auto n = (size_t) i;
            // The factor 0.3 leaves room for the mixture: its largest possible sample is 0.3·(0.5
            // + 0.866) = 0.41, so nothing clips and distorts the correlation.
            return 0.3f * (c == 0 ? left[n] : shareOfLeft * left[n] + otherShare * other[n]);
        });
    };

    writeAudio (folder.file ("uncorrelated.wav"), noisePair (11, 0.0f), 48000.0, Encoding::wav24);
    writeAudio (folder.file ("anti.wav"), noisePair (12, -0.5f), 48000.0, Encoding::wav24);

    struct Case
    {
        const char* file;
        juce::StringArray options;
        double lowestPercent, highestPercent;
        int exitStatus;
    };

    // The threshold of -0.01 lies inside the wander of the uncorrelated file, so a good part of
    // the time counts as out of phase and the range is wide. The other cases lie well clear of
    // their thresholds, with -0.5 against -0.3 or -0.7, and expect exactly none or all of the
    // time.
    const Case cases[]
    {
        { "uncorrelated.wav", {},                               0.0,  0.0,   0 },
        { "uncorrelated.wav", { "--phase-threshold", "-0.01" }, 10.0, 90.0,  1 },   // the editor's verdict
        { "anti.wav",         {},                               100.0, 100.0, 1 },
        { "anti.wav",         { "--phase-threshold", "-0.7" },  0.0,  0.0,   0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file + (" " + c.options.joinIntoString (" ")));
        auto arguments = c.options;
        arguments.addArray ({ "--summary", "--fail-if-out-of-phase", "5", "--json", folder.file ("out.json").getFullPathName(),
                              folder.file (c.file).getFullPathName() });
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, c.exitStatus) << result.err;

        const auto json = readJson (folder.file ("out.json"));
        // When options are given, the threshold is the second of them, after the option's name.
        // Without any, the tool must report its default of -0.3.
        const auto threshold = c.options.isEmpty() ? -0.3 : c.options[1].getDoubleValue();
        EXPECT_NEAR ((double) json["settings"]["phaseThreshold"], threshold, 1.0e-9);

        const auto percent = (double) findInput (json, folder.file (c.file).getFullPathName())["summary"]["outOfPhasePercent"];
        EXPECT_GE (percent, c.lowestPercent);
        EXPECT_LE (percent, c.highestPercent);
        // The summary writes the threshold with two decimals, so the default reads -0.30, while
        // the error line checked below writes it as short as possible, as -0.3.
        EXPECT_TRUE (result.out.contains ("% of the time (correlation below " + juce::String (threshold, 2) + ")")) << result.out;

        if (c.exitStatus == 1)
        {
            EXPECT_TRUE (result.err.contains ("(correlation below " + juce::String (threshold) + "), more than the 5 % allowed")) << result.err;
        }
    }

    // A NaN is neither below -1 nor above 1, so a range check made of those two comparisons would
    // let it through; it is listed here to be refused like a number out of range.
    for (const auto* outside : { "-1.5", "1.01", "nan" })
    {
        const auto result = runMeter ({ "--phase-threshold", outside, folder.file ("anti.wav").getFullPathName() });
        EXPECT_EQ (result.exitStatus, 3) << outside;
        EXPECT_TRUE (result.err.contains ("--phase-threshold needs a correlation from -1 to +1")) << result.err;
    }
}

//==============================================================================
// The two settings reach the plug-in through the host.

TEST (Settings, PeakHoldAndDecaySpeedShapeTheHeldPeakAndThePeakAsThePluginDefinesThem)
{
    ScratchFolder folder;
    const auto file = folder.file ("click.wav");
    // A single full-scale sample at the very start makes the expected curve simple: from then on
    // hold and peak depend on nothing but the elapsed samples and the two settings.
    writeAudio (file, makeSignal (2, 96000, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; }), 48000.0, Encoding::wavFloat);

    // Runs the tool with the given settings and returns its rows keyed by the number of samples
    // read so far, so a test can ask for a moment directly. It returns a value, which rules out
    // the ASSERT macros inside it.
    const auto rowsAt = [&] (const juce::StringArray& settings)
    {
        auto arguments = settings;
        arguments.addArray ({ "--interval", "100", "--summary", "--json", folder.file ("out.json").getFullPathName(),
                              file.getFullPathName() });
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, 0) << result.err;

        std::map<juce::int64, juce::var> rows;
        const auto json = readJson (folder.file ("out.json"));
        const auto input = findInput (json, file.getFullPathName());

        if (const auto* all = input["rows"].getArray())
            for (const auto& row : *all)
                rows[(juce::int64) row["sample"]] = row;

        return rows;
    };

    // Hold 0.5 s, 12 dB/s: the click's held value stays for the 24000 samples after it, then falls.
    auto rows = rowsAt ({ "--peak-hold", "0.5", "--decay", "12" });
    // Two seconds in rows of 100 ms make 20 rows. The count is checked before the lookups because
    // indexing the map with a missing key would create an empty row that reads as 0.
    ASSERT_EQ (rows.size(), 20u);
    EXPECT_NEAR ((double) rows[24000]["holdLDbfs"], 0.0, 1.0e-4);
    // The row at 48000 is read after index 47999. The hold covers the samples up to 24000, so
    // 23999 steps of falling remain: -12·23999/48000, close to -6 dB. The peak has no hold and has
    // been falling since index 1, for 47999 steps, close to -12 dB.
    EXPECT_NEAR ((double) rows[48000]["holdLDbfs"], -12.0 * 23999.0 / 48000.0, 0.01);
    EXPECT_NEAR ((double) rows[48000]["peakLDbfs"], -12.0 * 47999.0 / 48000.0, 0.01);

    // The plug-in's defaults, 1 s and 24 dB/s, when nothing is set.
    rows = rowsAt ({});
    // With the default hold of one second the click at index 0 is held through index 48000, so at
    // this row the held value has not begun to fall.
    EXPECT_NEAR ((double) rows[48000]["holdLDbfs"], 0.0, 1.0e-4);
    EXPECT_NEAR ((double) rows[48000]["peakLDbfs"], -24.0 * 47999.0 / 48000.0, 0.01);

    const std::pair<juce::StringArray, const char*> outOfRange[]
    {
        { { "--peak-hold", "7" }, "--peak-hold: 7 is outside the plug-in's Peak Hold range, 0.00 to 5.00 s" },
        { { "--decay", "3" },     "--decay: 3 is outside the plug-in's Decay Speed range, 6.0 to 72.0 dB/s" },
    };

    // The complete error text is compared, so the range has to be printed with the plug-in's own
    // number of decimals and unit, and no second line may follow.
    for (const auto& [settings, complaint] : outOfRange)
    {
        auto arguments = settings;
        arguments.add (file.getFullPathName());
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, 3);
        EXPECT_EQ (result.err.trimEnd(), "quorlen-meter: " + juce::String (complaint));
    }
}

//==============================================================================

TEST (DemoSignal, AskedForTheDemoTakesEveryReadingThroughItsRange)
{
    // The generated signal passes through known conditions at known times, so single rows can be
    // checked against the state each part should produce. Together the parts must bring up all
    // four verdicts.
    ScratchFolder folder;
    const auto result = runMeter ({ "--demo", "--interval", "250", "--json", folder.file ("demo.json").getFullPathName() });
    ASSERT_EQ (result.exitStatus, 0) << result.err;

    const auto json = readJson (folder.file ("demo.json"));
    const auto demo = findInput (json, "demo signal");
    ASSERT_TRUE (demo.isObject());
    // 960000 samples are 20 seconds at 48 kHz.
    EXPECT_EQ ((juce::int64) demo["lengthInSamples"], (juce::int64) 960000);

    std::map<juce::int64, juce::var> rows;
    juce::StringArray verdicts;

    for (const auto& row : *demo["rows"].getArray())
    {
        rows[(juce::int64) row["sample"]] = row;
        verdicts.addIfNotAlreadyThere (row["verdict"].toString());
    }

    for (const auto* verdict : { "IN PHASE", "OUT OF PHASE", "NEUTRAL", "SILENT" })
        EXPECT_TRUE (verdicts.contains (verdict)) << verdict;

    // Turns a time into the sample count that keys the rows. Only multiples of the 250 ms
    // interval, or 12000 samples, have a row; 2.0 s gives 96000.
    const auto at = [&rows] (double seconds) { return rows[(juce::int64) (seconds * 48000.0)]; };

    EXPECT_NEAR ((double) at (2.0)["rmsLDbfs"], halfSineRmsDb, 0.01);             // in-phase sine
    EXPECT_EQ ((double) at (2.0)["sideRmsDbfs"], floorDb);
    EXPECT_NEAR ((double) at (6.0)["rmsLDbfs"], -18.0, 0.5);                      // decorrelated noise
    EXPECT_NEAR ((double) at (6.0)["correlation"], 0.0, 0.1);
    EXPECT_EQ ((double) at (10.0)["correlation"], -1.0);                          // inverted
    EXPECT_EQ ((double) at (10.0)["midRmsDbfs"], floorDb);
    EXPECT_EQ ((double) at (14.0)["rmsRDbfs"], floorDb);                          // left alone
    EXPECT_EQ (at (14.0)["verdict"].toString(), "NEUTRAL");
    EXPECT_EQ ((double) at (17.0)["holdLDbfs"], 0.0);                             // the hit, still held
    // The two factors fit a hit shortly after 16 s: the peak has fallen for 3.99 s by the end, and
    // the hold for one second less because it kept the value for its default second. That makes
    // about -71.8 and -95.8 dB, both still above the floor.
    EXPECT_NEAR ((double) at (20.0)["holdLDbfs"], -24.0 * 2.99, 0.1);             // then falling at 24 dB/s
    EXPECT_NEAR ((double) at (20.0)["peakLDbfs"], -24.0 * 3.99, 0.1);

    const auto summary = demo["summary"];
    EXPECT_EQ ((double) summary["maxHoldLDbfs"], 0.0);
    EXPECT_EQ ((double) summary["minCorrelation"], -1.0);
    // The share must include the whole inverted part but little else. The upper bound would be
    // broken if the decorrelated noise, whose correlation stays around 0, were counted as out of
    // phase.
    EXPECT_GE ((double) summary["outOfPhasePercent"], 20.0);
    EXPECT_LT ((double) summary["outOfPhasePercent"], 30.0);
    EXPECT_TRUE (result.out.contains ("demo signal: WAV, 32-bit float, 48000 Hz, stereo, 0:20.000"));
}

//==============================================================================

TEST (Report, EachFilesPictureHoldsThePluginsOwnEditorAsItStoodAtThatFilesEnd)
{
    ScratchFolder folder;
    // The same pair of signals as for the gates: equal channels give a correlation of +1 and
    // opposite ones -1, which puts the marker at either end of its scale.
    const auto sine = [] (double sign)
    {
        return [sign] (int c, int i) { return (float) ((c == 0 ? 0.5 : 0.5 * sign) * sineAt (1000.0, i, 48000.0)); };
    };

    writeAudio (folder.file ("in-phase.wav"), makeSignal (2, 14400, sine (1.0)), 48000.0, Encoding::wav16);
    writeAudio (folder.file ("inverted.wav"), makeSignal (2, 14400, sine (-1.0)), 48000.0, Encoding::wav16);

    // One report name is given for two inputs, so each picture is named after it with the input's
    // file name added. The pictures have to differ: a snapshot taken once, or taken only after the
    // last file, would show the same marker in both.
    const auto result = runMeter ({ "--summary", "--report", folder.file ("report.png").getFullPathName(),
                                    folder.file ("in-phase.wav").getFullPathName(),
                                    folder.file ("inverted.wav").getFullPathName() });
    ASSERT_EQ (result.exitStatus, 0) << result.err;
    EXPECT_TRUE (result.err.isEmpty()) << result.err;

    // The editor's correlation marker is a 6 by 24 bar centred at x = 395 for -1 and 713 for +1,
    // from y = 487, in the verdict's colour.
    const juce::Colour inPhase (0xff22675c), outOfPhase (0xff993c3c);
    // Each entry names the picture, the place where the marker must be, its colour, and the
    // opposite end where that colour must not appear.
    const std::tuple<const char*, int, juce::Colour, int> expectations[]
    {
        { "report-in-phase.wav.png", 713, inPhase, 395 },
        { "report-inverted.wav.png", 395, outOfPhase, 713 },
    };

    for (const auto& [name, markerX, colour, otherX] : expectations)
    {
        SCOPED_TRACE (name);
        const auto image = juce::ImageFileFormat::loadFrom (folder.file (name));
        ASSERT_TRUE (image.isValid());
        ASSERT_GE (image.getWidth(), 760);

        // The editor is 760 by 636 pixels, centred across the picture and set 24 pixels above its
        // lower edge. Measuring from the bottom keeps the position right whatever the height of
        // the text above the editor.
        const auto editorX = (image.getWidth() - 760) / 2;
        const auto editorY = image.getHeight() - 24 - 636;
        // 499 is the marker's top at 487 plus half its height of 24, so the pixel lies in the
        // middle of the bar, away from any softened edge.
        EXPECT_EQ (image.getPixelAt (editorX + markerX, editorY + 499).getARGB(), colour.getARGB());
        EXPECT_NE (image.getPixelAt (editorX + otherX, editorY + 499).getARGB(), colour.getARGB());
        EXPECT_TRUE (result.out.contains ("report: " + folder.file (name).getFullPathName()));
    }
}

//==============================================================================

/** Waits up to 20 s for `ready`; false if it never came. */
bool waitFor (const std::function<bool()>& ready)
{
    // The limit keeps a tool that hangs from hanging the whole test run. The condition is tested
    // before the clock, so one that already holds returns at once.
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;

    while (! ready())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        juce::Thread::sleep (5);
    }

    return true;
}

// Each case starts the tool, waits for an observable sign that it has reached a certain stage,
// sends the signal and checks the ending. Waiting for a sign instead of a fixed time keeps the
// cases independent of the machine's speed. Whatever the stage, the result must be the same: the
// conventional exit status, one line naming what was not written, and a folder holding nothing but
// the inputs.
TEST (Interruption, ASignalEndsTheRunWith128PlusItsNumberAndLeavesNoOutputEvenWithAReportsEditorUp)
{
    ScratchFolder folder;
    const auto longFile = folder.file ("long.wav");
    const auto shortFile = folder.file ("short.wav");
    // Ten minutes at 8 kHz are 4.8 million samples, which in blocks of one sample take long enough
    // for the signal to arrive during the measurement.
    writeAudio (longFile, makeSignal (1, 8000 * 600, [] (int, int i) { return i % 2 == 0 ? 0.25f : -0.25f; }), 8000.0, Encoding::wav16);
    writeAudio (shortFile, makeSignal (2, 4800, [] (int, int) { return 0.25f; }), 48000.0, Encoding::wav16);

    // An output in progress has a name that starts with a dot, so such a file in the folder shows
    // that the tool has begun to write and has something to clean up.
    const auto hasTemporaryFiles = [&folder]
    {
        for (const auto& name : folder.listNames())
            if (name.startsWith ("."))
                return true;

        return false;
    };

    const auto json = folder.file ("out.json").getFullPathName();
    const auto csv = folder.file ("out.csv").getFullPathName();
    const auto report = folder.file ("report.png").getFullPathName();

    struct Case
    {
        const char* description;
        juce::StringArray arguments;
        // The flag also selects how the signal is sent: to the whole process group when set, to
        // the tool's process alone when not.
        bool terminalJob;                    // Ctrl-C reaches the whole group, and no DISPLAY: a private Xvfb
        std::function<bool (const ChildProcessRun&)> whenToSignal;
        int signal, exitStatus;
        juce::String notWritten;
    };

    const auto writingOutputs = [&] (const ChildProcessRun&) { return hasTemporaryFiles(); };
    // The phrase is part of the text printed for the file, so its appearance marks the measurement
    // as over and the report as the work that remains.
    const auto editorUp = [] (const ChildProcessRun& run) { return run.outputSoFar().contains ("out of phase"); };

    // A FIFO no writer ever opens: the tool waits for one, with the FIFO open, until it is told
    // to stop. (A tool that waited inside open() would never get that far.)
    ScratchFolder fifoFolder;
    // The FIFOs live in a folder of their own because the other one is compared with an exact list
    // of names at the end of each case.
    const auto fifo = fifoFolder.file ("no-writer.fifo").getFullPathName();
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0600), 0);
    const auto waitingForAWriter = [&fifo] (const ChildProcessRun& run)
    {
        // The kernel lists a process's open files as links under its fd folder. Finding the FIFO
        // there proves that the tool has got past opening it and is now waiting for data.
        for (const auto& fd : juce::File ("/proc/" + juce::String (run.processId()) + "/fd")
                                  .findChildFiles (juce::File::findFiles, false, "*"))
            if (fd.getLinkedTarget().getFullPathName() == fifo)
                return true;

        return false;
    };

    // An output FIFO no reader ever opens: once the summary is out, the tool waits to write the
    // JSON through, and a signal must still end the run, the CSV before it unwritten too. (A tool
    // that waited inside open() would report "Interrupted system call" as a failed write, if the
    // signal reached that thread at all.)
    const auto outputFifo = fifoFolder.file ("no-reader.fifo").getFullPathName();
    ASSERT_EQ (::mkfifo (outputFifo.toRawUTF8(), 0600), 0);
    const auto summaryOut = [] (const ChildProcessRun& run) { return run.outputSoFar().contains ("correlation"); };

    // A report given a FIFO no reader opens: the tool waits for one once the editor's picture is
    // taken, well within the three seconds after the summary given here.
    const auto reportFifo = fifoFolder.file ("report.png").getFullPathName();
    ASSERT_EQ (::mkfifo (reportFifo.toRawUTF8(), 0600), 0);
    // Zero means that the summary has not been seen yet. The variable is kept across calls of the
    // condition below and is not reset, so only one case in the list can use that condition.
    juce::uint32 summarySeenAt = 0;
    // Returns true once more than three seconds have passed since the summary first appeared,
    // because waiting on the report's FIFO leaves no sign in the output to look for.
    const auto summaryOutAWhile = [&summaryOut, &summarySeenAt] (const ChildProcessRun& run)
    {
        if (summarySeenAt == 0 && summaryOut (run))
            summarySeenAt = juce::Time::getMillisecondCounter();

        return summarySeenAt != 0 && juce::Time::getMillisecondCounter() - summarySeenAt > 3000;
    };

    // Blocks of one sample make the ten minutes slow enough to interrupt.
    const Case cases[]
    {
        { "SIGTERM while measuring", { "--block-size", "1", "--summary", "--json", json, "--csv", csv, longFile.getFullPathName() },
          false, writingOutputs, SIGTERM, 143, json },
        { "Ctrl-C while measuring for a report",
          { "--block-size", "1", "--summary", "--json", json, "--report", report, longFile.getFullPathName() },
          true, writingOutputs, SIGINT, 130, json },
        { "Ctrl-C while the report's editor is up", { "--summary", "--json", json, "--report", report, shortFile.getFullPathName() },
          true, editorUp, SIGINT, 130, json },
        { "SIGTERM while waiting for a FIFO's writer", { "--summary", "--json", json, fifo }, false, waitingForAWriter, SIGTERM, 143, json },
        { "Ctrl-C while waiting for a FIFO's writer", { "--summary", "--json", json, fifo }, true, waitingForAWriter, SIGINT, 130, json },
        { "Ctrl-C while an output FIFO waits for its reader", { "--summary", "--summary-csv", outputFifo, "--json", json, shortFile.getFullPathName() },
          true, summaryOut, SIGINT, 130, outputFifo + ", " + json },
        { "SIGTERM while an output FIFO waits for its reader", { "--summary", "--summary-csv", outputFifo, "--json", json, shortFile.getFullPathName() },
          false, summaryOut, SIGTERM, 143, outputFifo + ", " + json },
        { "Ctrl-C while a report's FIFO waits for its reader", { "--summary", "--json", json, "--report", reportFifo, shortFile.getFullPathName() },
          true, summaryOutAWhile, SIGINT, 130, json },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        ChildProcessRun run (meterPath(), c.arguments, { c.terminalJob, c.terminalJob });
        ASSERT_TRUE (run.started());
        // If the stage is not reached in time the test stops here, since a signal sent at some
        // other moment would prove nothing about this case.
        ASSERT_TRUE (waitFor ([&] { return c.whenToSignal (run); })) << "the run reached the moment to interrupt";

        // A terminal sends Ctrl-C to each process of the foreground group, so helper processes the
        // tool has started receive it too. The run must still end in order when such a helper goes
        // away at the same moment.
        if (c.terminalJob)
            run.sendSignalToGroup (c.signal);
        else
            run.sendSignal (c.signal);

        const auto result = run.waitForExit();
        EXPECT_EQ (result.exitStatus, c.exitStatus) << result.err;
        // The count is asserted because the next lines read the first element.
        ASSERT_EQ (result.errLines().size(), 1) << "one line and no X error: " << result.err;
        EXPECT_TRUE (result.errLines()[0].startsWith ("quorlen-meter: interrupted; not written: ")) << result.err;
        EXPECT_TRUE (result.errLines()[0].endsWith (c.notWritten)) << result.err;
        // The exact list rules out finished outputs, a report picture and leftover temporary files
        // all at once.
        EXPECT_EQ (folder.listNames(), (juce::StringArray { "long.wav", "short.wav" }));
    }
}

// Standard output given as "-" to a reader that never reads: the JSON fills the pipe, and a
// signal must still end the run. (A tool that wrote it in one blocking call would wait there for
// good, the signal taken by another thread.)
TEST (Interruption, ASignalEndsTheRunWhileStandardOutputsReaderDoesNotRead)
{
    ScratchFolder folder;
    const auto input = folder.file ("long.wav");
    writeAudio (input, makeSignal (1, 8000 * 600, [] (int, int i) { return i % 2 == 0 ? 0.25f : -0.25f; }), 8000.0, Encoding::wav16);

    const auto fifo = folder.file ("stdout.fifo");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // The reading end is opened first and without blocking, which succeeds on a FIFO that has no
    // writer yet. The shell's redirection then finds a reader and does not block either, and since
    // nothing is read here, the pipe fills up.
    const auto reader = ::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE (reader, 0);

    // The shell is there only for the redirection. Its exec replaces it with the tool under the
    // same process number, so the signal and the look into /proc below reach the tool itself. $0
    // is the tool, $1 the input and $2 the FIFO.
    ChildProcessRun run ("/bin/sh", { "-c", "exec \"$0\" --summary --json - \"$1\" > \"$2\"",
                                      meterPath(), input.getFullPathName(), fifo.getFullPathName() });
    ASSERT_TRUE (run.started());

    // Compares the bytes waiting in the pipe with its capacity. Once they are equal the tool has
    // output left that it cannot deliver, which is the state the signal has to interrupt.
    const auto pipeFull = [reader]
    {
        int queued = 0;
        return ::ioctl (reader, FIONREAD, &queued) == 0 && queued >= ::fcntl (reader, F_GETPIPE_SZ);
    };
    // A process that has ended but has not been waited for stays in the table in state Z. The
    // state is the first field after the program's name, and that name stands in parentheses and
    // may contain some itself, hence the search for the last one.
    const auto exited = [&run]
    {
        const auto stat = juce::File ("/proc/" + juce::String (run.processId()) + "/stat").loadFileAsString();
        return stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
    };

    ASSERT_TRUE (waitFor (pipeFull)) << "the JSON filled the pipe";
    run.sendSignal (SIGINT);
    // The wait has to come before the reader is closed. Closing it would make the tool's next
    // write fail with a broken pipe, and the run would then end for that reason and not because of
    // the signal.
    const auto ended = waitFor (exited);
    ::close (reader);
    ASSERT_TRUE (ended) << "the run ended after the signal, its reader still not reading";

    const auto result = run.waitForExit();
    EXPECT_EQ (result.exitStatus, 130) << result.err;
    // The other tests compare whole lines; here it is enough that this line is among them.
    EXPECT_TRUE (result.errLines().contains ("quorlen-meter: interrupted; not written: standard output")) << result.err;
}

//==============================================================================
// Where the CSV and JSON go: a regular file is replaced whole, anything else is written to.

bool isOfType (const juce::File& file, mode_t type)
{
    // lstat looks at the name itself and does not follow a symbolic link, so a link can be told
    // from the file it points at. A name that does not exist gives false for any type.
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && (info.st_mode & S_IFMT) == type;
}

/** A character device of the kernel's memory driver in the folder (3 null, 7 full), or, where this
    process may not create devices, the system's own; only a root process could harm that one. */
juce::File memoryDevice (const ScratchFolder& folder, const char* name, unsigned int minor)
{
    // The name has to be that of the device under /dev as well, since it is used there when the
    // node cannot be created. Major number 1 is the kernel's memory driver on Linux, and the minor
    // number picks the device.
    const auto file = folder.file (name);

    if (::mknod (file.getFullPathName().toRawUTF8(), S_IFCHR | 0666, makedev (1, minor)) == 0)
        return file;

    return juce::File ("/dev").getChildFile (name);
}

/** Everything written to a FIFO until its writer closes it, or what came within the time. The FIFO
    is opened before the tool starts, without waiting, so a tool that never opens it cannot hang the
    test. */
std::future<std::string> readFifo (const juce::File& fifo)
{
    const auto fd = ::open (fifo.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);

    // The reading runs on its own thread because the tool and its reader have to be active at the
    // same time. The caller collects the text with get(), which waits for the thread; the future's
    // destructor waits as well, so the thread cannot outlive the test.
    return std::async (std::launch::async, [fd]
    {
        std::string received;
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;

        while (fd >= 0 && juce::Time::getMillisecondCounter() < deadline)
        {
            pollfd wanted { fd, POLLIN, 0 };

            // A timeout of 100 ms only leads back to the loop's condition, so the thread notices
            // the deadline even when no writer ever appears.
            if (::poll (&wanted, 1, 100) <= 0)
                continue;

            char buffer[4096];
            const auto numRead = ::read (fd, buffer, sizeof (buffer));

            // A read that returns 0 means that the last writer has closed the FIFO. EAGAIN means
            // that nothing is there at the moment while the FIFO is still in use, so the loop goes
            // on.
            if (numRead > 0)
                received.append (buffer, (size_t) numRead);
            else if (numRead == 0 || errno != EAGAIN)
                break;   // the writer has closed it
        }

        if (fd >= 0)
            ::close (fd);

        return received;
    });
}

TEST (Outputs, ASymbolicLinkIsFollowedAndADeviceFifoOrStandardOutputIsWrittenThroughNotReplaced)
{
    ScratchFolder folder;
    const auto input = folder.file ("half.wav");
    writeAudio (input, makeSignal (2, 4800, [] (int, int) { return 0.5f; }), 48000.0, Encoding::wav16);

    // Earlier outputs are what an output may replace.
    ASSERT_EQ (runMeter ({ "--summary", "--quiet", "--json", folder.file ("pointed-at.json").getFullPathName(),
                           input.getFullPathName() }).exitStatus, 0);
    ASSERT_TRUE (folder.file ("pointed-at.json").createSymbolicLink (folder.file ("link.json"), false));
    ASSERT_TRUE (folder.file ("not-yet.csv").createSymbolicLink (folder.file ("dangling.csv"), false));
    ASSERT_EQ (::mkfifo (folder.file ("fifo.csv").getFullPathName().toRawUTF8(), 0600), 0);
    const auto nullDevice = memoryDevice (folder, "null", 3);

    // A file whose owner keeps it private stays private when it is replaced.
    const auto privateFile = folder.file ("private.json");
    ASSERT_TRUE (folder.file ("pointed-at.json").copyFileTo (privateFile));
    ::chmod (privateFile.getFullPathName().toRawUTF8(), 0600);

    const auto csvOf = [&input] (const juce::String& text) { return text.contains (input.getFullPathName() + ",0.1,4800,"); };
    const auto jsonOf = [&input] (const juce::String& text)
    {
        juce::var parsed;
        return juce::JSON::parse (text, parsed).wasOk() && findInput (parsed, input.getFullPathName()).isObject();
    };

    {
        SCOPED_TRACE ("a link, a dangling link and a FIFO");
        auto fifo = readFifo (folder.file ("fifo.csv"));
        const auto result = runMeter ({ "--summary", "--json", folder.file ("link.json").getFullPathName(),
                                        "--csv", folder.file ("fifo.csv").getFullPathName(), input.getFullPathName() });
        EXPECT_EQ (result.exitStatus, 0) << result.err;
        EXPECT_TRUE (csvOf (juce::String (fifo.get()))) << "the FIFO's reader gets the whole CSV";
        EXPECT_TRUE (isOfType (folder.file ("fifo.csv"), S_IFIFO));
        EXPECT_TRUE (isOfType (folder.file ("link.json"), S_IFLNK));
        EXPECT_TRUE (jsonOf (folder.file ("pointed-at.json").loadFileAsString()));
    }

    {
        // Links the tool follows itself: relative ones, one after another, and a circle.
        SCOPED_TRACE ("a chain of relative links, and links in a circle");
        ASSERT_EQ (::symlink ("hop.json", folder.file ("chain.json").getFullPathName().toRawUTF8()), 0);
        ASSERT_EQ (::symlink ("chained-at.json", folder.file ("hop.json").getFullPathName().toRawUTF8()), 0);
        ASSERT_EQ (::symlink ("circle-b.json", folder.file ("circle-a.json").getFullPathName().toRawUTF8()), 0);
        ASSERT_EQ (::symlink ("circle-a.json", folder.file ("circle-b.json").getFullPathName().toRawUTF8()), 0);

        const auto chained = runMeter ({ "--summary", "--json", folder.file ("chain.json").getFullPathName(), input.getFullPathName() });
        EXPECT_EQ (chained.exitStatus, 0) << chained.err;
        EXPECT_TRUE (isOfType (folder.file ("chain.json"), S_IFLNK) && isOfType (folder.file ("hop.json"), S_IFLNK));
        EXPECT_TRUE (jsonOf (folder.file ("chained-at.json").loadFileAsString()));

        const auto circle = runMeter ({ "--summary", "--json", folder.file ("circle-a.json").getFullPathName(), input.getFullPathName() });
        EXPECT_EQ (circle.exitStatus, 2) << circle.err;
        EXPECT_TRUE (circle.err.contains ("circle-a.json: its symbolic links go round in a circle")) << circle.err;
        EXPECT_TRUE (isOfType (folder.file ("circle-a.json"), S_IFLNK) && isOfType (folder.file ("circle-b.json"), S_IFLNK));
    }

    {
        SCOPED_TRACE ("a dangling link, a device and a private file");
        const auto result = runMeter ({ "--summary", "--csv", folder.file ("dangling.csv").getFullPathName(),
                                        "--json", nullDevice.getFullPathName(), input.getFullPathName() });
        EXPECT_EQ (result.exitStatus, 0) << result.err;
        EXPECT_TRUE (isOfType (folder.file ("dangling.csv"), S_IFLNK));
        EXPECT_TRUE (csvOf (folder.file ("not-yet.csv").loadFileAsString()));
        EXPECT_TRUE (isOfType (nullDevice, S_IFCHR));

        const auto again = runMeter ({ "--summary", "--json", privateFile.getFullPathName(), input.getFullPathName() });
        EXPECT_EQ (again.exitStatus, 0) << again.err;
        EXPECT_TRUE (jsonOf (privateFile.loadFileAsString()));
        struct stat info {};
        ASSERT_EQ (::stat (privateFile.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0600u);
    }

    {
        SCOPED_TRACE ("standard output");
        const auto dash = juce::File::getCurrentWorkingDirectory().getChildFile ("-");
        const auto dashExisted = dash.exists();
        const auto result = runMeter ({ "--json", "-", input.getFullPathName() });
        EXPECT_EQ (result.exitStatus, 0) << result.err;
        EXPECT_TRUE (jsonOf (result.out)) << "standard output holds only the JSON: " << result.out;
        EXPECT_TRUE (result.err.contains ("summary")) << "the summary goes to standard error";
        EXPECT_EQ (dash.exists(), dashExisted) << "no file named -";
    }

    const auto both = runMeter ({ "--csv", "-", "--json", "-", input.getFullPathName() });
    EXPECT_EQ (both.exitStatus, 3);
    EXPECT_TRUE (both.err.contains ("would both be written to standard output")) << both.err;
}

TEST (Outputs, AnExistingFileIsReplacedOnlyByAnOutputOfTheKindThatWroteIt)
{
    // A shell pattern after an output option (--json *.wav) makes the first input the output.
    // Whatever a file is named, an output replaces only an earlier output of its own kind (or an
    // empty file); anything else is refused before any measuring, and nothing changes.
    ScratchFolder folder;
    const auto path = [&folder] (const char* name) { return folder.file (name).getFullPathName(); };
    writeAudio (folder.file ("a.wav"), makeSignal (2, 4800, [] (int, int s) { return (s % 48) / 48.0f - 0.5f; }), 48000.0, Encoding::wav16);
    writeAudio (folder.file ("b.wav"), makeSignal (2, 4800, [] (int, int) { return 0.25f; }), 48000.0, Encoding::wav16);
    folder.file ("notes.txt").replaceWithText ("my notes");
    folder.file ("empty.json").create();
    ASSERT_TRUE (folder.file ("b.wav").createSymbolicLink (folder.file ("link.json"), false));
    ASSERT_EQ (runMeter ({ "--summary", "--quiet", "--csv", path ("rows.csv"), "--summary-csv", path ("summary.csv"),
                           "--json", path ("earlier.json"), path ("b.wav") }).exitStatus, 0);
    {
        juce::FileOutputStream png (folder.file ("earlier.png"));
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (juce::Image (juce::Image::RGB, 4, 4, true), png));
    }
    // The pictures several inputs get: r-a.wav.png and r-b.wav.png beside r.png.
    ASSERT_TRUE (folder.file ("notes.txt").copyFileTo (folder.file ("r-b.wav.png")));

    const auto contentsOf = [&folder]
    {
        std::map<juce::String, std::string> contents;

        for (const auto& name : folder.listNames())
        {
            juce::MemoryBlock data;
            folder.file (name).loadFileAsData (data);
            contents[name] = data.isEmpty() ? std::string() : std::string (static_cast<const char*> (data.getData()), data.getSize());
        }

        return contents;
    };

    const std::pair<juce::StringArray, juce::String> refused[]
    {
        { { "--summary", "--quiet", "--json", path ("a.wav"), path ("b.wav") },   "--json would replace " + path ("a.wav") },
        { { "--csv", path ("a.wav"), path ("b.wav") },                            "--csv would replace " + path ("a.wav") },
        { { "--summary-csv", path ("notes.txt"), path ("b.wav") },                "--summary-csv would replace " + path ("notes.txt") },
        { { "--json", path ("link.json"), path ("a.wav") },                       "--json would replace " + path ("link.json") },
        { { "--csv", path ("earlier.json"), path ("a.wav") },                     "which is not a CSV file" },
        { { "--json", path ("rows.csv"), path ("a.wav") },                        "which is not a JSON file" },
        { { "--summary-csv", path ("earlier.png"), path ("a.wav") },              "which is not a CSV file" },
        { { "--report", path ("notes.png"), path ("a.wav") },                     "--report would replace " + path ("notes.png") },
        { { "--report", path ("r.png"), path ("a.wav"), path ("b.wav") },         "--report would replace " + path ("r-b.wav.png") },
        { { "--summary", "--json", path ("earlier.json"), "--report", path ("earlier.json.png"), "--csv", path ("b.wav"), path ("a.wav") },
          "--csv would replace " + path ("b.wav") },
    };

    ASSERT_TRUE (folder.file ("notes.txt").copyFileTo (folder.file ("notes.png")));
    const auto before = contentsOf();

    for (const auto& [arguments, complaint] : refused)
    {
        SCOPED_TRACE (arguments.joinIntoString (" "));
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, 3);
        ASSERT_EQ (result.errLines().size(), 1) << result.err;
        EXPECT_TRUE (result.err.contains (complaint)) << result.err;
        EXPECT_TRUE (result.err.contains ("nothing was written")) << result.err;
        EXPECT_FALSE (result.out.contains ("summary")) << "nothing was measured";
        EXPECT_TRUE (contentsOf() == before) << "a file changed";
    }

    // An earlier output of the same kind, of either CSV, or an empty file is replaced.
    const std::pair<juce::StringArray, juce::String> replaced[]
    {
        { { "--csv", path ("rows.csv") },              "input,time_s,sample," },
        { { "--csv", path ("summary.csv") },           "input,time_s,sample," },
        { { "--summary-csv", path ("rows.csv") },      "input,error,format," },
        { { "--json", path ("earlier.json") },         "{" },
        { { "--json", path ("empty.json") },           "{" },
    };

    for (const auto& [options, startsAs] : replaced)
    {
        SCOPED_TRACE (options.joinIntoString (" "));
        auto arguments = options;
        arguments.addArray ({ "--summary", "--quiet", path ("a.wav") });
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, 0) << result.err;
        const auto written = juce::File (options[1]).loadFileAsString();
        EXPECT_TRUE (written.startsWith (startsAs) && written.contains (path ("a.wav"))) << written.substring (0, 200);
    }
}

TEST (Outputs, AWriteErrorFailsTheRunWithItsReasonAndTheOtherOutputIsStillWritten)
{
    ScratchFolder folder;
    const auto input = folder.file ("half.wav");
    writeAudio (input, makeSignal (2, 4800, [] (int, int) { return 0.5f; }), 48000.0, Encoding::wav16);
    // Writing to this device always fails for lack of space, which gives a reliable write error
    // without filling a disk.
    const auto fullDevice = memoryDevice (folder, "full", 7);
    const auto json = folder.file ("out.json");
    const auto csv = folder.file ("out.csv");

    // A full device refuses every byte. A file size limit of 512 bytes lets the one-row CSV
    // through but cuts the JSON short, as a disk that fills up part of the way through does; the
    // signal that limit sends must not end the tool before it can say so and clean up.
    const juce::String limitFileSize = "ulimit -f 1; exec \"$0\" \"$@\"";

    // In the first case the target is not a regular file and in the second it is, so the error is
    // met once while writing through and once while writing a temporary file that is to be
    // renamed.
    const std::tuple<const char*, juce::File, juce::String> cases[]
    {
        { "a full device", fullDevice, "No space left on device" },
        { "a file size limit", json, "File too large" },
    };

    for (const auto& [description, jsonTarget, reason] : cases)
    {
        SCOPED_TRACE (description);
        const juce::StringArray meterArguments { "--summary", "--json", jsonTarget.getFullPathName(),
                                                 "--csv", csv.getFullPathName(), input.getFullPathName() };
        auto arguments = meterArguments;

        // The arguments after the script become $0 and the following parameters, so the tool's
        // path comes first and its own arguments after it. The script passes them on unchanged.
        if (jsonTarget == json)
        {
            arguments = { "-c", limitFileSize, meterPath() };
            arguments.addArray (meterArguments);
        }

        ChildProcessRun run (jsonTarget == json ? juce::String ("/bin/sh") : meterPath(), arguments);
        ASSERT_TRUE (run.started());
        const auto result = run.waitForExit();

        EXPECT_EQ (result.exitStatus, 2);
        EXPECT_TRUE (result.err.contains ("quorlen-meter: cannot write " + jsonTarget.getFullPathName() + ": " + reason)) << result.err;
        // The CSV has to be complete in spite of the failed JSON. Deleting it afterwards means
        // that the next case cannot pass on a file left by this one.
        EXPECT_TRUE (csv.loadFileAsString().contains (input.getFullPathName() + ",0.1,4800,"));
        EXPECT_TRUE (csv.deleteFile());
    }

    EXPECT_TRUE (isOfType (fullDevice, S_IFCHR)) << "the device is still a device";
    // The limit let the first 512 bytes through, so a tool that wrote straight to the final name
    // would leave a broken JSON here.
    EXPECT_FALSE (json.exists()) << "no JSON cut short";
    for (const auto& name : folder.listNames())
        EXPECT_FALSE (name.startsWith (".")) << "a temporary file is left: " << name;
}

TEST (Outputs, TextThatCannotReachStandardOutputFailsTheRun)
{
    // A script that reads the table or the summaries from standard output must not get a pass
    // when they were lost.
    ScratchFolder folder;
    const auto fullDevice = memoryDevice (folder, "full", 7);
    const auto json = folder.file ("out.json");

    // The three runs write different kinds of text to standard output: the table, the summary
    // alone and the short answer to an option. Each has its own path to the stream, and a write
    // error must be noticed in all of them.
    for (const juce::StringArray& meterArguments : { juce::StringArray { "--demo" },
                                                     juce::StringArray { "--demo", "--summary", "--json", json.getFullPathName() },
                                                     juce::StringArray { "--version" } })
    {
        SCOPED_TRACE (meterArguments.joinIntoString (" "));
        // The shell redirects standard output to the full device and is then replaced by the tool,
        // so the exit status is the tool's own.
        juce::StringArray arguments { "-c", "exec \"$0\" \"$@\" > \"" + fullDevice.getFullPathName() + "\"", meterPath() };
        arguments.addArray (meterArguments);

        ChildProcessRun run ("/bin/sh", arguments);
        ASSERT_TRUE (run.started());
        const auto result = run.waitForExit();

        EXPECT_EQ (result.exitStatus, 2);
        EXPECT_TRUE (result.err.contains ("quorlen-meter: cannot write to standard output: No space left on device")) << result.err;
    }

    // The JSON tells the same exit status as the process.
    EXPECT_EQ ((int) readJson (json)["exitStatus"], 2);

    // Started with standard output closed: no file the tool opens may take its place, and what
    // was meant for it, the text or an output given "-", is lost and said to be.
    const auto input = folder.file ("tone.wav");
    writeAudio (input, makeSignal (2, 4800, [] (int, int i) { return 0.25f * (float) std::sin (0.1 * i); }), 48000.0, Encoding::wav16);
    const auto regularJson = folder.file ("regular.json");

    struct ClosedCase
    {
        juce::StringArray arguments;
        const char* complaint;
    };

    // In the first case the text is lost while the JSON goes to a file, and in the second the JSON
    // itself was meant for the closed stream. The messages differ by one word: "write to standard
    // output" is about the text, "write standard output" about an output named on the command
    // line.
    const ClosedCase closedCases[]
    {
        { { "--summary", "--json", regularJson.getFullPathName(), input.getFullPathName() }, "cannot write to standard output: Bad file descriptor" },
        { { "--summary", "--json", "-", input.getFullPathName() },                            "cannot write standard output: Bad file descriptor" },
    };

    for (const auto& c : closedCases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        // With descriptor 1 closed, the next file opened gets that number, because the system
        // hands out the lowest free one. Text printed to standard output would then land in the
        // middle of that file.
        juce::StringArray arguments { "-c", "exec \"$0\" \"$@\" >&-", meterPath() };
        arguments.addArray (c.arguments);

        ChildProcessRun run ("/bin/sh", arguments);
        ASSERT_TRUE (run.started());
        const auto result = run.waitForExit();

        EXPECT_EQ (result.exitStatus, 2) << result.err;
        EXPECT_TRUE (result.err.contains (c.complaint)) << result.err;
    }

    // The text went nowhere else: the JSON written beside it is whole.
    EXPECT_EQ ((int) readJson (regularJson)["exitStatus"], 2);
}

//==============================================================================

TEST (StartUp, ABundleThatDoesNotLoadOrAWrongCommandLineStopsWithOneLineAndNoOutput)
{
    ScratchFolder folder;
    // An empty folder with the right extension passes a check of the name and fails only when it
    // is loaded, whereas the text file is turned away for not being a bundle.
    folder.file ("Empty.vst3").createDirectory();
    folder.file ("notes.txt").replaceWithText ("not a plug-in");
    const auto json = folder.file ("out.json").getFullPathName();
    const auto notes = folder.file ("notes.txt").getFullPathName();

    // Other names for the input: an output written through the symbolic link would replace
    // the audio it points at, and one written to the hard link would take one of its names.
    ASSERT_TRUE (folder.file ("notes.txt").createSymbolicLink (folder.file ("symbolic.csv"), false));
    // A hard link has a path of its own and is not a link that could be followed, so comparing
    // paths or resolving links does not reveal it. Only the identity of the file itself shows that
    // output and input are the same.
    ASSERT_EQ (::link (notes.toRawUTF8(), folder.file ("hard.csv").getFullPathName().toRawUTF8()), 0);

    // Status 3 marks a command line or plug-in that makes a run impossible. The missing output
    // folder gives 2, as other outputs that cannot be written do. The text file serves as the
    // input of the overwriting cases although it holds no audio: the complaint must be about the
    // output, so this check has to come before the input is opened.
    const std::tuple<juce::StringArray, int, juce::String> cases[]
    {
        { { "--demo", "--plugin", folder.file ("Missing.vst3").getFullPathName() }, 3, "no plug-in at " + folder.file ("Missing.vst3").getFullPathName() },
        { { "--demo", "--plugin", folder.file ("Empty.vst3").getFullPathName() },   3, "does not load as a VST3 plug-in" },
        { { "--demo", "--plugin", folder.file ("notes.txt").getFullPathName() },    3, "is not a VST3 bundle" },
        // A pattern that matched nothing must not pass a pipeline by measuring something else.
        { {},                                                             3, "no input: name the audio files to measure, or --demo" },
        { { "--summary" },                                                3, "no input" },
        { { "" },                                                         3, "an empty file name" },
        { { "--demo", "--csv=" },                                         3, "--csv has an empty value" },
        { { "--demo", "--report", "" },                                   3, "--report has an empty value" },
        { { "--bogus", "--demo" },                                        3, "unknown option --bogus" },
        { { "--demo", "--block-size", "0" },                                        3, "--block-size needs a whole number of samples" },
        { { "--demo", "--channels", "3" },                                          3, "--channels needs two channel numbers" },
        { { "--demo", "--interval", "-5" },                                         3, "--interval needs a time in milliseconds above 0" },
        { { "--demo", "--jobs", "0" },                                              3, "--jobs needs a whole number of inputs from 1 to 64" },
        { { "--demo", "--jobs", "65" },                                             3, "--jobs needs a whole number of inputs from 1 to 64" },
        { { "--demo", "--jobs", "two" },                                            3, "--jobs needs a whole number" },
        { { "--demo", "--csv", "-", "--summary-csv", "-" },                         3, "--csv - and --summary-csv - would both be written to standard output" },
        { { "--demo", "--csv", json, "--summary-csv", json },                       3, "two outputs would be written to " + json },
        { { "--demo", "--report", folder.file ("report.jpg").getFullPathName() },   3, "--report writes a PNG picture" },
        { { "--demo", "--csv", folder.file ("no-such-folder/rows.csv").getFullPathName() }, 2, "does not exist" },
        { { "--csv", folder.file ("notes.txt").getFullPathName(), folder.file ("notes.txt").getFullPathName() },
          3, "an output would overwrite the input" },
        { { "--csv", folder.file ("symbolic.csv").getFullPathName(), notes },       3, "an output would overwrite the input" },
        { { "--summary-csv", folder.file ("hard.csv").getFullPathName(), notes },   3, "an output would overwrite the input" },
    };

    for (const auto& [options, exitStatus, complaint] : cases)
    {
        SCOPED_TRACE (options.joinIntoString (" "));
        auto arguments = options;
        // A JSON output is asked for in each case, so its absence at the end shows that the tool
        // stopped before it created any output.
        arguments.addArray ({ "--json", json });
        const auto result = runMeter (arguments);

        EXPECT_EQ (result.exitStatus, exitStatus);
        // Exactly one line is allowed, so a wrong option must not bring up a usage text or a
        // second complaint that follows from the first.
        ASSERT_EQ (result.errLines().size(), 1) << result.err;
        EXPECT_TRUE (result.errLines()[0].startsWith ("quorlen-meter: ")) << result.err;
        EXPECT_TRUE (result.err.contains (complaint)) << result.err;
        EXPECT_FALSE (result.out.contains ("summary")) << "nothing was measured";
    }

    // The listing after all the cases holds only what the test itself created: no JSON, no report
    // and no temporary file.
    EXPECT_EQ (folder.listNames(), (juce::StringArray { "Empty.vst3", "hard.csv", "notes.txt", "symbolic.csv" }));
    // The text is read back to show that neither the direct path nor one of the two links led to
    // the input being overwritten.
    EXPECT_EQ (folder.file ("notes.txt").loadFileAsString(), "not a plug-in");
}

} // namespace
} // namespace quorlen::test::meter
