// quorlen-meter's loudness of files with more than two channels: where each channel's layout
// comes from (a WAV's channel mask, FLAC's and Vorbis's own order, the standard order, --layout),
// how BS.1770 weighs each of them, and what the outputs say of the channels each figure covers.
#include "MeterTestSupport.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quorlen::test::meter
{
namespace
{

constexpr double rate = 48000.0;

/** Writes 32-bit float WAV by hand, so a test decides the header: WAVE_FORMAT_EXTENSIBLE with
    `mask`, or without one, plain WAVE_FORMAT_IEEE_FLOAT, which says nothing of the layout. */
void writeFloatWav (const juce::File& file, const juce::AudioBuffer<float>& signal, std::optional<juce::uint32> mask)
{
    const auto channels = signal.getNumChannels();
    const auto frames = signal.getNumSamples();
    const auto dataBytes = (juce::uint32) (frames * channels * 4);
    const auto fmtBytes = (juce::uint32) (mask ? 40 : 18);

    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    out.writeInt ((int) (4 + 8 + fmtBytes + 8 + dataBytes));
    out.write ("WAVE", 4);
    out.write ("fmt ", 4);
    out.writeInt ((int) fmtBytes);
    out.writeShort ((short) (mask ? 0xFFFE : 3));
    out.writeShort ((short) channels);
    out.writeInt ((int) rate);
    out.writeInt ((int) rate * channels * 4);
    out.writeShort ((short) (channels * 4));
    out.writeShort (32);

    if (mask)
    {
        out.writeShort (22);
        out.writeShort (32);
        out.writeInt ((int) *mask);
        // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
        const juce::uint8 guid[] { 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        out.write (guid, sizeof (guid));
    }
    else
    {
        out.writeShort (0);
    }

    out.write ("data", 4);
    out.writeInt ((int) dataBytes);

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.writeFloat (signal.getSample (c, i));

    ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize())) << file.getFullPathName();
}

/** A 1 kHz sine at -20 dBFS for 3 s in one channel of `numChannels`, the others silent. */
juce::AudioBuffer<float> toneIn (int numChannels, int channel)
{
    const auto amplitude = (float) std::pow (10.0, -20.0 / 20.0);

    return makeSignal (numChannels, (int) (3.0 * rate), [=] (int c, int i)
    {
        return c == channel ? amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate) : 0.0f;
    });
}

double figure (const juce::var& value)
{
    return value.isVoid() || value.isUndefined() ? -std::numeric_limits<double>::infinity() : (double) value;
}

enum class Container { wavWithMask, wavWithoutMask, flac, oggVorbis };

struct LayoutCase
{
    const char* description;
    Container container;
    int numChannels;
    juce::uint32 mask;          // for a WAV with one
    juce::StringArray options;
    int front, surround, lfe;   // channels counted from 0; -1 for none
    const char* layout;         // as the JSON names it
    const char* layoutFrom;
    const char* counted;        // the channels the loudness covers
    double surroundGainDb = 10.0 * std::log10 (1.41);   // of the `surround` channel over the front
};

//==============================================================================
// The same tone in a front channel, in a surround and in the LFE, one file each: the surround
// reads 10 log10 (1.41) = 1.49 dB louder than the front, the LFE has no loudness but its true
// peak. Each case places the channels by another source, so a wrong order shows as a wrong
// weight.

TEST (Surround, EachLayoutWeighsASurround1Point41AndLeavesTheLfeOutWhereverItsSourcePutsThem)
{
    const LayoutCase cases[]
    {
        { "5.1 by its mask, surrounds called back (0x3F)", Container::wavWithMask, 6, 0x3F, {}, 0, 4, 3,
          "5.1", "the file's channel mask", "L R C Ls Rs" },
        { "5.1 by its mask, surrounds called side (0x60F)", Container::wavWithMask, 6, 0x60F, {}, 2, 5, 3,
          "5.1", "the file's channel mask", "L R C Ls Rs" },
        { "5.0 by its mask (0x37)",                 Container::wavWithMask, 5, 0x37, {}, 2, 3, -1,
          "5.0", "the file's channel mask", "L R C Ls Rs" },
        { "quad by its mask (0x33)",                Container::wavWithMask, 4, 0x33, {}, 1, 2, -1,
          "quad", "the file's channel mask", "L R Ls Rs" },
        // Behind 120 degrees BS.1770 weighs a loudspeaker as the front.
        { "7.1 by its mask (0x63F), a rear surround", Container::wavWithMask, 8, 0x63F, {}, 1, 5, 3,
          "7.1", "the file's channel mask", "L R C Lrs Rrs Ls Rs", 0.0 },
        { "7.1 by its mask (0x63F), a side surround", Container::wavWithMask, 8, 0x63F, {}, 0, 6, 3,
          "7.1", "the file's channel mask", "L R C Lrs Rrs Ls Rs" },
        // Heights (top front left and right) weigh as the front does, labelled by their place.
        { "5.1 and two heights by their mask (0x503F)", Container::wavWithMask, 8, 0x503F, {}, 7, 5, 3,
          "L R C LFE Ls Rs ch7 ch8", "the file's channel mask", "L R C Ls Rs ch7 ch8" },
        { "six channels without a mask: 5.1 in the standard order", Container::wavWithoutMask, 6, 0, {}, 1, 5, 3,
          "5.1", "the standard order for the count", "L R C Ls Rs" },
        { "eight channels without a mask: 7.1 in the standard order, a side surround", Container::wavWithoutMask, 8, 0, {}, 2, 7, 3,
          "7.1", "the standard order for the count", "L R C Lrs Rrs Ls Rs" },
        { "FLAC of six: FLAC's order, WAV's",        Container::flac, 6, 0, {}, 2, 4, 3,
          "5.1", "the codec's channel order", "L R C Ls Rs" },
        { "Ogg Vorbis of six: Vorbis's order, L C R Ls Rs LFE", Container::oggVorbis, 6, 0, {}, 1, 3, 5,
          "L C R Ls Rs LFE", "the codec's channel order", "L C R Ls Rs" },
        { "--layout in film order over a mask that says otherwise", Container::wavWithMask, 6, 0x3F,
          { "--layout", "L,C,R,Ls,Rs,LFE" }, 2, 4, 5, "L C R Ls Rs LFE", "--layout", "L C R Ls Rs" },
        { "--layout 5.0 on five channels without a mask", Container::wavWithoutMask, 5, 0, { "--layout", "5.0" }, 0, 4, -1,
          "5.0", "--layout", "L R C Ls Rs" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        ScratchFolder folder;
        const auto extension = c.container == Container::flac ? ".flac" : c.container == Container::oggVorbis ? ".ogg" : ".wav";
        const auto write = [&] (const char* name, int channel)
        {
            const auto file = folder.file (juce::String (name) + extension);
            const auto signal = toneIn (c.numChannels, channel);

            switch (c.container)
            {
                case Container::wavWithMask:    writeFloatWav (file, signal, c.mask); break;
                case Container::wavWithoutMask: writeFloatWav (file, signal, std::nullopt); break;
                case Container::flac:           writeAudio (file, signal, rate, Encoding::flac24); break;
                case Container::oggVorbis:      writeAudio (file, signal, rate, Encoding::oggVorbis); break;
            }

            return file;
        };

        const auto front = write ("front", c.front), surround = write ("surround", c.surround);
        auto arguments = c.options;
        arguments.addArray ({ "--loudness", "--summary", "--json", folder.file ("out.json").getFullPathName(),
                              front.getFullPathName(), surround.getFullPathName() });

        if (c.lfe >= 0)
            arguments.add (write ("lfe", c.lfe).getFullPathName());

        const auto result = runMeter (arguments);
        ASSERT_EQ (result.exitStatus, 0) << result.err;
        const auto json = readJson (folder.file ("out.json"));
        const auto frontLoudness = findInput (json, front.getFullPathName())["toolLoudness"];
        const auto surroundLoudness = findInput (json, surround.getFullPathName())["toolLoudness"];

        EXPECT_EQ (frontLoudness["layout"].toString(), c.layout);
        EXPECT_EQ (frontLoudness["layoutFrom"].toString(), c.layoutFrom);
        EXPECT_EQ (frontLoudness["channels"].toString(), c.counted);
        EXPECT_EQ (frontLoudness["channelsLeftOut"].toString(), c.lfe >= 0 ? "LFE" : "");
        EXPECT_EQ ((int) frontLoudness["channelsCounted"], c.numChannels - (c.lfe >= 0 ? 1 : 0));

        // One channel of a -20 dBFS sine: -23.0 LUFS; lossy Vorbis keeps it within a few hundredths.
        const auto tolerance = c.container == Container::oggVorbis ? 0.05 : 0.01;
        EXPECT_NEAR (figure (frontLoudness["integratedLufs"]), -23.0, 0.1);
        EXPECT_NEAR (figure (surroundLoudness["integratedLufs"]) - figure (frontLoudness["integratedLufs"]),
                     c.surroundGainDb, tolerance);

        // Every channel's true peak, by label; the tone's is -20 dBTP wherever it is.
        const auto* peaks = frontLoudness["truePeaksDbtp"].getDynamicObject();
        ASSERT_NE (peaks, nullptr);
        EXPECT_EQ (peaks->getProperties().size(), c.numChannels);

        if (c.lfe >= 0)
        {
            const auto lfe = findInput (json, folder.file (juce::String ("lfe") + extension).getFullPathName())["toolLoudness"];
            EXPECT_TRUE (lfe["integratedLufs"].isVoid()) << "the LFE alone has no loudness: " << lfe["integratedLufs"].toString();
            EXPECT_TRUE (lfe["maxMomentaryLufs"].isVoid());
            EXPECT_EQ (lfe["truePeakChannel"].toString(), "LFE");
            // Vorbis moves a lone tone's peaks by a fraction of a dB.
            const auto peakTolerance = c.container == Container::oggVorbis ? 1.0 : 0.2;
            EXPECT_NEAR (figure (lfe["truePeaksDbtp"]["LFE"]), -20.0, peakTolerance) << "its true peak still counts";
            EXPECT_NEAR (figure (lfe["truePeakDbtp"]), -20.0, peakTolerance);
        }
    }
}

//==============================================================================
// EBU Tech 3341 case 6 as its two files are made: five channels, L R C Ls Rs, with no mask; and
// six, with a silent LFE and WAVE_FORMAT_EXTENSIBLE's mask. Both read -23.0 LUFS, whichever two
// channels the plug-in measures, and the summary says which channels the loudness covers.

juce::AudioBuffer<float> techCase6 (bool withLfe)
{
    // dBFS per channel in the file's order; the LFE, fourth in the six, silent.
    const std::vector<double> levels = withLfe ? std::vector<double> { -28.0, -28.0, -24.0, -300.0, -30.0, -30.0 }
                                               : std::vector<double> { -28.0, -28.0, -24.0, -30.0, -30.0 };

    return makeSignal ((int) levels.size(), (int) (20.0 * rate), [&levels] (int c, int i)
    {
        const auto level = levels[(size_t) c];
        return level < -200.0 ? 0.0f : (float) (std::pow (10.0, level / 20.0) * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate));
    });
}

TEST (Surround, TechCase6ReadsMinus23WholeWhicheverPairThePluginMeasuresAndTheSummarySaysWhatItCovers)
{
    ScratchFolder folder;
    const auto five = folder.file ("case6-5channels.wav"), six = folder.file ("case6-6channels-waveex.wav");
    writeFloatWav (five, techCase6 (false), std::nullopt);
    writeFloatWav (six, techCase6 (true), 0x3F);

    const struct
    {
        juce::File file;
        juce::StringArray options;
        int left, right;          // the plug-in's pair, counted from 1
        const char* covers;
    } runs[]
    {
        { five, {},                       1, 2, "loudness over    L R C Ls Rs, 5.0 from the standard order for the count" },
        { five, { "--channels", "1,2" },  1, 2, "loudness over    L R C Ls Rs, 5.0 from the standard order for the count" },
        { five, { "--channels", "4,5" },  4, 5, "loudness over    L R C Ls Rs, 5.0 from the standard order for the count" },
        { six,  {},                       1, 2, "loudness over    L R C Ls Rs (LFE left out), 5.1 from the file's channel mask" },
        { six,  { "--channels", "3,3" },  3, 3, "loudness over    L R C Ls Rs (LFE left out), 5.1 from the file's channel mask" },
    };

    for (const auto& r : runs)
    {
        SCOPED_TRACE (r.file.getFileName() + " " + r.options.joinIntoString (" "));
        auto arguments = r.options;
        arguments.addArray ({ "--loudness", "--summary", "--json", folder.file ("out.json").getFullPathName(), r.file.getFullPathName() });
        const auto result = runMeter (arguments);
        ASSERT_EQ (result.exitStatus, 0) << result.err;
        EXPECT_TRUE (result.out.contains (r.covers)) << result.out;
        EXPECT_TRUE (result.out.contains ("integrated         -23.0  LUFS")) << result.out;

        const auto input = findInput (readJson (folder.file ("out.json")), r.file.getFullPathName());
        EXPECT_NEAR ((double) input["toolLoudness"]["integratedLufs"], -23.0, 0.1);
        EXPECT_EQ ((int) input["leftChannel"], r.left);
        EXPECT_EQ ((int) input["rightChannel"], r.right);

        // The true peak of every channel, each sine's level; the pair's are the chosen channels'.
        const auto loudness = input["toolLoudness"];
        EXPECT_NEAR ((double) loudness["truePeaksDbtp"]["C"], -24.0, 0.05);
        EXPECT_NEAR ((double) loudness["truePeaksDbtp"]["Rs"], -30.0, 0.05);
        EXPECT_NEAR ((double) loudness["truePeakDbtp"], -24.0, 0.05);
        EXPECT_EQ (loudness["truePeakChannel"].toString(), "C");
        EXPECT_NEAR ((double) loudness["truePeakRDbtp"], r.right == 3 ? -24.0 : r.right == 5 ? -30.0 : -28.0, 0.05);

        if (r.options.isEmpty())
        {
            EXPECT_TRUE (input["notes"][0].toString().startsWith ("measuring L and R (channels 1 and 2")) << juce::JSON::toString (input["notes"]);
        }
    }
}

//==============================================================================
TEST (Surround, ALayoutThatDoesNotFitTheFileOrNamesNoLayoutIsRefusedWithTheReason)
{
    ScratchFolder folder;
    const auto stereo = folder.file ("stereo.wav"), nine = folder.file ("nine.wav");
    writeFloatWav (stereo, toneIn (2, 0), std::nullopt);
    writeFloatWav (nine, toneIn (9, 2), std::nullopt);

    const struct
    {
        juce::StringArray arguments;
        int exitStatus;
        const char* complaint;
    } cases[]
    {
        { { "--layout", "5.1", stereo.getFullPathName() },          2, "stereo.wav: has 2 channels; --layout 5.1 names 6" },
        { { "--layout", "5.2", stereo.getFullPathName() },          3, "--layout needs one of mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1" },
        { { "--layout", "L,Top", stereo.getFullPathName() },        3, "not 'L,Top'" },
        { { "--layout", "L,L", stereo.getFullPathName() },          3, "--layout names L twice in 'L,L'" },
        { { nine.getFullPathName() },                               2, "nine.wav: has 9 channels in no standard layout; pick the two" },
        // With a pair the plug-in measures it, but a loudness gate cannot pass on what was not measured.
        { { "--channels", "1,3", "--fail-if-loudness-outside", "-23,1", nine.getFullPathName() },
          1, "loudness not measured: 9 channels in no standard layout: name it with --layout" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString (" "));
        auto arguments = c.arguments;
        arguments.insert (0, "--summary");
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, c.exitStatus) << result.err;
        EXPECT_TRUE (result.err.contains (c.complaint)) << result.err;
    }

    // Named in order, every one of the nine channels counts.
    ScratchFolder out;
    const auto result = runMeter ({ "--summary", "--layout", "L,R,C,LFE,Ls,Rs,Lrs,Rrs,Cs", "--json", out.file ("out.json").getFullPathName(),
                                    nine.getFullPathName() });
    ASSERT_EQ (result.exitStatus, 0) << result.err;
    EXPECT_EQ (findInput (readJson (out.file ("out.json")), nine.getFullPathName())["format"].toString().contains ("9 channels (L R C LFE Ls Rs Lrs Rrs Cs, from --layout)"), true);
}

} // namespace
} // namespace quorlen::test::meter
