// quorlen-meter as a delivery check: the gates a delivery standard names, each just inside
// and just outside its limit, and the presets that set them.
#include "MeterTestSupport.h"

#include "Measurement.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

namespace quorlen::test::meter
{
namespace
{

constexpr double rate = 48000.0;

double amplitudeOf (double dBFS)
{
    return std::pow (10.0, dBFS / 20.0);
}

/** A stereo 1 kHz sine, both channels alike, whose level in dBFS changes at the given times; its
    crest falls on a sample, so the sample peak is the level. A stereo 1 kHz sine at L dBFS reads
    L LUFS. `burst` puts one cycle at another level at 5 s: a true peak that moves the integrated
    loudness of 10 s by less than 0.1 LU. */
juce::AudioBuffer<float> programme (std::vector<std::pair<double, double>> levelsFromSeconds, double seconds,
                                    std::optional<double> burstDbfs = {})
{
    return makeSignal (2, (int) (seconds * rate), [=] (int, int i)
    {
        auto level = levelsFromSeconds.front().second;

        for (const auto& [from, dB] : levelsFromSeconds)
            if (i >= (int) (from * rate))
                level = dB;

        if (burstDbfs && i >= (int) (5.0 * rate) && i < (int) (5.0 * rate) + 48)
            level = *burstDbfs;

        return (float) (amplitudeOf (level) * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate));
    });
}

/** The text of one number field in the tool's JSON, exactly as written: the shortest form that
    reads back as the tool's double, which JUCE's parser does not promise to read back exactly. */
std::string rawField (const juce::File& json, const std::string& name)
{
    const auto text = json.loadFileAsString().toStdString();
    std::smatch match;

    if (! std::regex_search (text, match, std::regex ("\"" + name + "\": (-?[0-9][0-9.e+-]*)")))
        return {};

    return match[1];
}

/** The double next to `text`'s, towards `direction`, written so that it reads back exactly. */
/** h:mm:ss.mmm, as the text writes a time. */
juce::String clockOf (double seconds)
{
    const auto ms = (juce::int64) std::llround (seconds * 1000.0);
    return juce::String (ms / 3600000) + ":" + juce::String ((ms / 60000) % 60).paddedLeft ('0', 2) + ":"
             + juce::String ((ms / 1000) % 60).paddedLeft ('0', 2) + "." + juce::String (ms % 1000).paddedLeft ('0', 3);
}

juce::String nextAfter (const std::string& text, double direction)
{
    auto next = std::nextafter (std::strtod (text.c_str(), nullptr), direction);

    // Next to 0 lies a subnormal, which strtod reads as out of range: the smallest normal is as near.
    if (std::fpclassify (next) == FP_SUBNORMAL)
        next = std::copysign (DBL_MIN, next);

    return juce::String::formatted ("%.17g", next);
}

//==============================================================================
TEST (DeliveryGates, EachGatePassesAFileAtItsLimitAndFailsItJustBelowWithTheValueAndTheLimit)
{
    ScratchFolder folder;
    const auto file = folder.file ("programme.wav");

    // Two levels for a loudness range, and three full-scale samples on the left, two on the right:
    // a float file holds exactly 1.0, which is clipped but not over.
    auto signal = programme ({ { 0.0, -26.0 }, { 6.0, -16.0 } }, 12.0);

    for (const auto i : { 1000, 50000, 90000 })
        signal.setSample (0, i, 1.0f);

    for (const auto i : { 2000, 60000 })
        signal.setSample (1, i, -1.0f);

    writeAudio (file, signal, rate, Encoding::wavFloat);
    writeAudio (folder.file ("silence.wav"), makeSignal (2, 48000, [] (int, int) { return 0.0f; }), rate, Encoding::wav16);
    writeAudio (folder.file ("3 kHz.wav"), makeSignal (2, 6000, [] (int, int i) { return 0.1f * (float) std::sin (0.3 * i); }),
                3000.0, Encoding::wav16);

    const auto json = folder.file ("figures.json");
    ASSERT_EQ (runMeter ({ "--summary", "--quiet", "--loudness", "--json", json.getFullPathName(), file.getFullPathName() }).exitStatus, 0);

    const auto range = rawField (json, "loudnessRangeLu"), momentary = rawField (json, "maxMomentaryLufs");
    const auto shortTerm = rawField (json, "maxShortTermLufs"), truePeak = rawField (json, "truePeakDbtp");
    const auto integrated = rawField (json, "integratedLufs");

    // The fixture is what the cases below take it for.
    ASSERT_GT (std::strtod (range.c_str(), nullptr), 5.0) << range;
    ASSERT_NEAR (std::strtod (shortTerm.c_str(), nullptr), -16.0, 0.2) << shortTerm;
    ASSERT_NEAR (std::strtod (truePeak.c_str(), nullptr), 0.0, 0.2) << truePeak;
    ASSERT_EQ ((int) readJson (json)["inputs"][0]["toolSamples"]["clippedL"], 3);

    const auto twoDecimals = [] (const std::string& text) { return juce::String (std::strtod (text.c_str(), nullptr), 2); };

    struct Case
    {
        juce::String description, input;
        juce::StringArray gate;
        int exitStatus;
        juce::String complaint;        // the start of the one line on standard error after the input's name
        const char* gateField;         // its verdict in the JSON's gates
    };

    const auto below = -HUGE_VAL, above = HUGE_VAL;
    const auto p = file.getFileName(), silence = juce::String ("silence.wav"), lowRate = juce::String ("3 kHz.wav");

    const Case cases[]
    {
        { "range at its limit",        p, { "--fail-if-loudness-range-above", range },                     0, {}, "loudnessRange" },
        { "range just above",          p, { "--fail-if-loudness-range-above", nextAfter (range, below) },  1,
          "loudness range " + twoDecimals (range) + " LU, above the " + twoDecimals (range) + " LU allowed", "loudnessRange" },
        { "momentary at its limit",    p, { "--fail-if-momentary-above", momentary },                      0, {}, "maxMomentary" },
        { "momentary just above",      p, { "--fail-if-momentary-above", nextAfter (momentary, below) },   1,
          "max momentary loudness " + twoDecimals (momentary) + " LUFS, above the", "maxMomentary" },
        { "short-term at its limit",   p, { "--fail-if-short-term-above", shortTerm },                     0, {}, "maxShortTerm" },
        { "short-term just above",     p, { "--fail-if-short-term-above", nextAfter (shortTerm, below) },  1,
          "max short-term loudness " + twoDecimals (shortTerm) + " LUFS, above the", "maxShortTerm" },
        { "clips at the count",        p, { "--fail-if-clipped-samples-above", "3" },                      0, {}, "clipped" },
        { "one clip more",             p, { "--fail-if-clipped-samples-above", "2" },                      1,
          "3 clipped samples on the left channel, more than the 2 allowed", "clipped" },
        { "true peak at its limit",    p, { "--fail-if-true-peak-above", truePeak },                       0, {}, "truePeak" },
        { "true peak just above",      p, { "--fail-if-true-peak-above", nextAfter (truePeak, below) },    1,
          "true peak " + twoDecimals (truePeak) + " dBTP, above the", "truePeak" },
        { "loudness on its target",    p, { "--fail-if-loudness-outside", juce::String (integrated) + ",0" }, 0, {}, "loudness" },
        { "loudness just below",       p, { "--fail-if-loudness-outside", nextAfter (integrated, above) + ",0" }, 1,
          "integrated loudness ", "loudness" },

        // Silence has no momentary or short-term loudness and no range: it is never too loud.
        { "silence, momentary",        silence, { "--fail-if-momentary-above", "-70" },                   0, {}, "maxMomentary" },
        { "silence, range",            silence, { "--fail-if-loudness-range-above", "0" },                0, {}, "loudnessRange" },
        { "silence, clips",            silence, { "--fail-if-clipped-samples-above", "0" },               0, {}, "clipped" },

        // A rate libebur128 cannot measure meets no loudness limit.
        { "unmeasurable, short-term",  lowRate, { "--fail-if-short-term-above", "0" },                    1,
          "max short-term loudness not measured: ", "maxShortTerm" },
        { "unmeasurable, range",       lowRate, { "--fail-if-loudness-range-above", "20" },               1,
          "loudness range not measured: ", "loudnessRange" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description + ": " + c.gate.joinIntoString (" "));

        // No --loudness: a gate on a loudness figure measures it.
        auto arguments = c.gate;
        arguments.addArray ({ "--summary", "--json", json.getFullPathName(), folder.file (c.input).getFullPathName() });
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, c.exitStatus) << result.err;

        const auto lines = result.errLines();

        if (c.complaint.isEmpty())
        {
            EXPECT_TRUE (lines.isEmpty()) << result.err;
        }
        else
        {
            ASSERT_EQ (lines.size(), 1) << result.err;
            EXPECT_TRUE (lines[0].startsWith ("quorlen-meter: " + folder.file (c.input).getFullPathName() + ": " + c.complaint))
                << lines[0];
        }

        const auto input = readJson (json)["inputs"][0];
        EXPECT_EQ (input["gates"][c.gateField].toString(), c.exitStatus == 0 ? "passed" : "failed");
        EXPECT_EQ (input["toolLoudness"].isObject(), juce::String (c.gateField) != "clipped") << "a loudness gate measures loudness";
    }

    // A limit the tool cannot use stops the run before anything is measured.
    for (const auto& wrong : { juce::StringArray { "--fail-if-clipped-samples-above", "-1" },
                               juce::StringArray { "--fail-if-clipped-samples-above", "2.5" },
                               juce::StringArray { "--fail-if-loudness-range-above", "-3" },
                               juce::StringArray { "--fail-if-short-term-above", "loud" } })
    {
        auto arguments = wrong;
        arguments.add (file.getFullPathName());
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, 3) << wrong.joinIntoString (" ");
        EXPECT_TRUE (result.err.contains (wrong[0] + " needs ")) << result.err;
    }
}

//==============================================================================
TEST (DeliveryPresets, EachPresetPassesAFileJustInsideItsLimitsAndFailsOneJustOutsideOnTheGateCrossed)
{
    ScratchFolder folder;

    // Each file sits at least 0.1 LU or dB inside or outside the limits it is meant for; the
    // one-cycle burst at 5 s raises the integrated loudness by 0.1 LU at -23 LUFS, and the
    // short-term loudness of the 3 s around it by 0.25 LU.
    const std::pair<const char*, juce::AudioBuffer<float>> files[]
    {
        { "r128.wav",         programme ({ { 0.0, -23.2 } }, 10.0, -1.1) },
        { "r128-tp-over.wav", programme ({ { 0.0, -23.2 } }, 10.0, -0.9) },
        { "r128-low.wav",     programme ({ { 0.0, -23.8 } }, 10.0, -1.1) },
        // 4 s louder within 30 s: the short-term maximum is the loud part's, the integral -23.1.
        { "s1-over.wav",      programme ({ { 0.0, -25.0 }, { 13.0, -17.9 }, { 17.0, -25.0 } }, 30.0) },
        { "s1-under.wav",     programme ({ { 0.0, -24.9 }, { 13.0, -18.2 }, { 17.0, -24.9 } }, 30.0) },
        { "atsc.wav",         programme ({ { 0.0, -25.9 } }, 10.0, -2.1) },
        { "atsc-low.wav",     programme ({ { 0.0, -26.4 } }, 10.0, -2.1) },
        { "stream.wav",       programme ({ { 0.0, -14.9 } }, 10.0, -1.5) },
    };

    for (const auto& [name, signal] : files)
        writeAudio (folder.file (name), signal, rate, Encoding::wav24);

    // The files are what the cases take them for.
    const auto json = folder.file ("figures.json");
    juce::StringArray all { "--summary", "--quiet", "--loudness", "--json", json.getFullPathName() };

    for (const auto& [name, signal] : files)
        all.add (folder.file (name).getFullPathName());

    ASSERT_EQ (runMeter (all).exitStatus, 0);
    const auto figures = readJson (json);

    const std::tuple<const char*, double, double, double> measured[]   // integrated, max short-term, true peak
    {
        { "r128.wav", -23.08, -22.96, -1.1 }, { "r128-tp-over.wav", -23.08, -22.95, -0.9 }, { "r128-low.wav", -23.67, -23.54, -1.1 },
        { "s1-over.wav", -23.03, -17.9, -17.9 }, { "s1-under.wav", -23.10, -18.2, -18.2 },
        { "atsc.wav", -25.75, -25.56, -2.1 }, { "atsc-low.wav", -26.24, -26.04, -2.1 }, { "stream.wav", -14.84, -14.87, -1.5 },
    };

    for (const auto& [name, integrated, shortTerm, truePeak] : measured)
    {
        SCOPED_TRACE (name);
        const auto l = findInput (figures, folder.file (name).getFullPathName())["toolLoudness"];
        EXPECT_NEAR ((double) l["integratedLufs"], integrated, 0.05);
        EXPECT_NEAR ((double) l["maxShortTermLufs"], shortTerm, 0.05);
        EXPECT_NEAR ((double) l["truePeakDbtp"], truePeak, 0.03);
    }

    struct Case
    {
        juce::StringArray options;
        const char* file;
        juce::StringArray complaints;       // the gate each line names, in this order; the values are
                                            // held to the line in DeliveryGates
    };

    const juce::String loudness ("integrated loudness "), truePeak ("true peak "), shortTerm ("max short-term loudness ");

    const Case cases[]
    {
        { { "--spec", "ebu-r128" },      "r128.wav",         {} },
        { { "--spec", "ebu-r128" },      "r128-tp-over.wav", { truePeak } },
        { { "--spec", "ebu-r128" },      "r128-low.wav",     { loudness } },
        { { "--spec", "ebu-r128-live" }, "r128-low.wav",     {} },
        { { "--spec", "ebu-r128-live" }, "r128-tp-over.wav", { truePeak } },
        { { "--spec", "ebu-r128-s1" },   "s1-under.wav",     {} },
        { { "--spec", "ebu-r128-s1" },   "s1-over.wav",      { shortTerm } },
        { { "--spec", "ebu-r128-s1" },   "r128-tp-over.wav", { truePeak } },
        { { "--spec", "ebu-r128" },      "s1-over.wav",      {} },
        { { "--spec", "atsc-a85" },      "atsc.wav",         {} },
        { { "--spec", "atsc-a85" },      "atsc-low.wav",     { loudness } },
        { { "--spec", "atsc-a85" },      "r128.wav",         { truePeak } },
        { { "--spec", "spotify" },       "stream.wav",       {} },
        { { "--spec", "youtube" },       "stream.wav",       {} },
        { { "--spec", "youtube" },       "r128-tp-over.wav", { loudness } },
        { { "--spec", "amazon-music" },  "stream.wav",       { truePeak } },
        { { "--spec", "apple-music" },   "stream.wav",       { loudness } },
        { { "--spec", "spotify" },       "r128.wav",         { loudness } },

        // A gate given as well replaces the preset's, before --spec or after it, and only that gate.
        { { "--spec", "ebu-r128", "--fail-if-true-peak-above", "-0.5" },        "r128-tp-over.wav", {} },
        { { "--fail-if-true-peak-above", "-0.5", "--spec", "ebu-r128" },        "r128-tp-over.wav", {} },
        { { "--fail-if-loudness-outside", "-23,1", "--spec", "ebu-r128" },      "r128-low.wav",     {} },
        { { "--spec", "ebu-r128", "--fail-if-true-peak-above", "-0.5" },        "r128-low.wav",     { loudness } },
        { { "--spec", "ebu-r128-s1", "--fail-if-short-term-above", "-17" },     "s1-over.wav",      {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options.joinIntoString (" ") + " " + c.file);
        auto arguments = c.options;
        arguments.addArray ({ "--summary", "--json", json.getFullPathName(), folder.file (c.file).getFullPathName() });
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, c.complaints.isEmpty() ? 0 : 1) << result.err;

        const auto lines = result.errLines();
        ASSERT_EQ (lines.size(), c.complaints.size()) << result.err;

        for (int i = 0; i < lines.size(); ++i)
            EXPECT_TRUE (lines[i].startsWith ("quorlen-meter: " + folder.file (c.file).getFullPathName() + ": " + c.complaints[i]))
                << lines[i];

        const auto written = readJson (json);
        EXPECT_EQ (written["settings"]["spec"].toString(), c.options[c.options.indexOf ("--spec") + 1]);
        EXPECT_TRUE (result.out.contains ("  --spec " + written["settings"]["spec"].toString() + ": ")) << result.out;
    }

    // The limits in force, as the header and the JSON's settings give them: the preset's and the one replaced.
    const auto replaced = runMeter ({ "--summary", "--spec", "ebu-r128-s1", "--fail-if-loudness-outside", "-20,2",
                                      "--json", json.getFullPathName(), folder.file ("s1-under.wav").getFullPathName() });
    ASSERT_EQ (replaced.exitStatus, 1);
    EXPECT_TRUE (replaced.out.contains ("  --spec ebu-r128-s1: -23.0 LUFS +- 0.5 LU, short-term -18.0 LUFS, true peak -1.0 dBTP "
                                        "(EBU R 128 s1 (2016)); given instead: -20.0 LUFS +- 2.0 LU\n")) << replaced.out;
    const auto settings = readJson (json)["settings"];
    EXPECT_EQ ((double) settings["failIfLoudnessOutside"]["targetLufs"], -20.0);
    EXPECT_EQ ((double) settings["failIfLoudnessOutside"]["toleranceLu"], 2.0);
    EXPECT_EQ ((double) settings["failIfTruePeakAboveDbtp"], -1.0);
    EXPECT_EQ ((double) settings["failIfShortTermAboveLufs"], -18.0);
    EXPECT_TRUE (settings["failIfMomentaryAboveLufs"].isVoid());

    // Listed, with one line each; an unknown name lists them too, and stops the run.
    const auto listed = runMeter ({ "--spec", "list" });
    EXPECT_EQ (listed.exitStatus, 0) << listed.err;
    const auto listLines = juce::StringArray::fromLines (listed.out.trimEnd());

    const char* names[] { "ebu-r128", "ebu-r128-live", "ebu-r128-s1", "atsc-a85", "spotify", "apple-music", "youtube", "amazon-music" };
    ASSERT_EQ (listLines.size(), (int) std::size (names)) << listed.out;

    for (int i = 0; i < listLines.size(); ++i)
    {
        EXPECT_TRUE (listLines[i].startsWith ("  " + juce::String (names[i]) + " ")) << listLines[i];
        EXPECT_TRUE (listLines[i].contains (" LUFS +- ") && listLines[i].endsWithChar (')')) << listLines[i];
    }

    const auto unknown = runMeter ({ "--spec", "ebu-r129", folder.file ("r128.wav").getFullPathName() });
    EXPECT_EQ (unknown.exitStatus, 3);
    EXPECT_TRUE (unknown.err.startsWith ("quorlen-meter: --spec knows no 'ebu-r129'")) << unknown.err;
    EXPECT_TRUE (unknown.err.contains (listed.out.trimEnd())) << unknown.err;
}

//==============================================================================
TEST (GainToTarget, TheGainBringsTheIntegratedLoudnessToTheTargetAndSaysWhereTheTruePeakWouldThenBe)
{
    ScratchFolder folder;
    writeAudio (folder.file ("quiet.wav"), programme ({ { 0.0, -26.0 } }, 10.0, -3.5), rate, Encoding::wav24);
    writeAudio (folder.file ("loud.wav"), programme ({ { 0.0, -12.0 } }, 10.0, -6.0), rate, Encoding::wav24);
    writeAudio (folder.file ("silence.wav"), makeSignal (2, 48000, [] (int, int) { return 0.0f; }), rate, Encoding::wav16);

    struct Case
    {
        const char* description;
        juce::StringArray options;
        const char* file;
        std::optional<double> target, truePeakLimit;   // no target: no gain at all
        std::optional<bool> truePeakAbove;             // nothing without a limit
    };

    const Case cases[]
    {
        { "up, past the limit",       { "--spec", "ebu-r128" },     "quiet.wav", -23.0, -1.0, true },
        { "up, no limit",             { "--spec", "youtube" },      "quiet.wav", -14.0, std::nullopt, std::nullopt },
        { "down, within the limit",   { "--spec", "ebu-r128" },     "loud.wav",  -23.0, -1.0, false },
        { "up, within a gate's limit", { "--fail-if-loudness-outside", "-24,1", "--fail-if-true-peak-above", "2" }, "quiet.wav", -24.0, 2.0, false },
        { "no target",                { "--loudness" },             "quiet.wav", std::nullopt, std::nullopt, std::nullopt },
    };

    const auto json = folder.file ("gain.json");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        auto arguments = c.options;
        arguments.addArray ({ "--summary", "--json", json.getFullPathName(), folder.file (c.file).getFullPathName() });
        const auto result = runMeter (arguments);
        const auto input = readJson (json)["inputs"][0];
        const auto gain = input["gainToTarget"];

        if (! c.target)
        {
            EXPECT_TRUE (gain.isVoid());
            EXPECT_FALSE (result.out.contains ("to target")) << result.out;
            continue;
        }

        const auto integrated = (double) input["toolLoudness"]["integratedLufs"];
        const auto truePeak = (double) input["toolLoudness"]["truePeakDbtp"];
        EXPECT_EQ ((double) gain["targetLufs"], *c.target);
        EXPECT_NEAR ((double) gain["gainDb"], *c.target - integrated, 1.0e-9);
        EXPECT_NEAR ((double) gain["truePeakAfterDbtp"], truePeak + *c.target - integrated, 1.0e-9);
        EXPECT_EQ (gain["truePeakLimitDbtp"].isVoid(), ! c.truePeakLimit.has_value());
        EXPECT_EQ (gain["truePeakAfterAboveLimit"].isVoid(), ! c.truePeakAbove.has_value());

        if (c.truePeakAbove)
        {
            EXPECT_EQ ((bool) gain["truePeakAfterAboveLimit"], *c.truePeakAbove);
        }

        // "gain +2.9 dB to -23.0 LUFS; true peak would then be -0.6 dBTP, above -1.0"
        const auto signedTenths = [] (double v) { return (v >= 0.0 ? "+" : "") + juce::String (v, 1); };
        auto line = "  to target        gain " + signedTenths (*c.target - integrated) + " dB to " + juce::String (*c.target, 1)
                      + " LUFS; true peak would then be " + juce::String (truePeak + *c.target - integrated, 1) + " dBTP";

        if (c.truePeakLimit)
            line << (*c.truePeakAbove ? ", above " : ", within ") << juce::String (*c.truePeakLimit, 1);

        EXPECT_TRUE (result.out.contains (line + "\n")) << line << "\n" << result.out;
    }

    // The fixtures are what the cases take them for: 2.9 dB up brings -3.4 dBTP above -1.
    const auto quiet = runMeter ({ "--summary", "--quiet", "--spec", "ebu-r128", "--json", json.getFullPathName(),
                                   folder.file ("quiet.wav").getFullPathName() });
    EXPECT_NEAR ((double) readJson (json)["inputs"][0]["gainToTarget"]["truePeakAfterDbtp"], -0.6, 0.15);

    // Silence has no loudness that a gain could move.
    const auto silent = runMeter ({ "--summary", "--fail-if-loudness-outside", "-23,1", "--json", json.getFullPathName(),
                                    folder.file ("silence.wav").getFullPathName() });
    EXPECT_EQ (silent.exitStatus, 1);
    EXPECT_TRUE (silent.out.contains ("  to target        none brings silence to -23.0 LUFS\n")) << silent.out;
    const auto silentGain = readJson (json)["inputs"][0]["gainToTarget"];
    EXPECT_TRUE (silentGain["gainDb"].isVoid() && silentGain["truePeakAfterDbtp"].isVoid() && silentGain["truePeakAfterAboveLimit"].isVoid());
}

//==============================================================================
TEST (DeliveryWhere, TheTruePeakTheFirstAndWorstClipAndEachOutOfPhaseStretchAreTimedInEveryOutput)
{
    ScratchFolder folder;
    const auto file = folder.file ("where.wav");
    const auto frameAt = [] (double seconds) { return (int) std::lround (seconds * rate); };

    // A quiet sine in both channels, the right one inverted for three stretches; clips on both
    // channels at 1.5 s (the first: the left one, on the same frame), the worst two alike at
    // 4 s (right, the first of them) and 6 s (left), and a burst at a quarter of the rate 45
    // degrees off at 9 s on the right, whose crests lie between samples 3 dB under them: the
    // true peak, above every sample.
    const std::pair<double, double> inverted[] { { 2.0, 3.0 }, { 5.0, 5.5 }, { 7.0, 7.2 } };
    auto signal = makeSignal (2, frameAt (10.0), [&] (int c, int i)
    {
        const auto sample = (float) (amplitudeOf (-30.0) * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate));
        auto sign = 1.0f;

        for (const auto& [from, to] : inverted)
            if (c == 1 && i >= (int) (from * rate) && i < (int) (to * rate))
                sign = -1.0f;

        return sign * sample;
    });

    signal.setSample (0, frameAt (1.5), 1.0f);
    signal.setSample (1, frameAt (1.5), -1.0f);
    signal.setSample (1, frameAt (4.0), -1.25f);
    signal.setSample (0, frameAt (6.0), 1.25f);
    signal.setSample (0, frameAt (8.0), 1.1f);

    for (int k = 0; k < 24; ++k)
        signal.setSample (1, frameAt (9.0) + k, (float) (1.35 * std::sin (juce::MathConstants<double>::halfPi * k + juce::MathConstants<double>::pi / 4.0)));

    writeAudio (file, signal, rate, Encoding::wavFloat);

    const auto json = folder.file ("where.json"), csv = folder.file ("where.csv");
    const auto result = runMeter ({ "--summary", "--interval", "100", "--fail-if-clipped-samples-above", "0", "--fail-if-true-peak-above", "0",
                                    "--fail-if-out-of-phase", "1", "--json", json.getFullPathName(), "--summary-csv", csv.getFullPathName(),
                                    file.getFullPathName() });
    EXPECT_EQ (result.exitStatus, 1);

    const auto input = readJson (json)["inputs"][0];
    const auto where = input["where"];
    const auto seconds = [] (int frame) { return frame / rate; };

    // A sample peak is where its sample is; an output between the samples within a frame of the
    // burst's crests. The stretches run from row end to row end, the rows 100 ms apart.
    EXPECT_EQ ((double) where["firstClipSeconds"], seconds (frameAt (1.5)));
    EXPECT_EQ (where["firstClipChannel"].toString(), "L");
    EXPECT_EQ ((double) where["worstClipSeconds"], seconds (frameAt (4.0)));
    EXPECT_EQ (where["worstClipChannel"].toString(), "R");
    EXPECT_NEAR ((double) where["worstClipDbfs"], 20.0 * std::log10 (1.25), 1.0e-6);
    EXPECT_EQ ((double) where["truePeakLSeconds"], seconds (frameAt (6.0)));
    EXPECT_GE ((double) where["truePeakRSeconds"], seconds (frameAt (9.0) - 1));
    EXPECT_LE ((double) where["truePeakRSeconds"], seconds (frameAt (9.0) + 24));
    EXPECT_EQ ((double) where["truePeakSeconds"], (double) where["truePeakRSeconds"]);
    EXPECT_GT ((double) input["toolLoudness"]["truePeakRDbtp"], 20.0 * std::log10 (1.3));

    const auto* stretches = input["outOfPhaseStretches"].getArray();
    ASSERT_NE (stretches, nullptr);
    ASSERT_EQ (stretches->size(), 3) << juce::JSON::toString (input["outOfPhaseStretches"]);
    EXPECT_EQ ((int) where["outOfPhaseStretchCount"], 3);

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_NEAR ((double) (*stretches)[i]["startSeconds"], inverted[i].first, 1.0e-9);
        EXPECT_NEAR ((double) (*stretches)[i]["endSeconds"], inverted[i].second, 1.0e-9);
    }

    EXPECT_EQ ((double) where["longestOutOfPhaseStartSeconds"], (double) (*stretches)[0]["startSeconds"]);
    EXPECT_EQ ((double) where["longestOutOfPhaseEndSeconds"], (double) (*stretches)[0]["endSeconds"]);

    // The summary CSV's columns hold the same figures (held to the JSON field by field in SummaryCsv).
    const auto lines = readCsv (csv.loadFileAsString());
    ASSERT_EQ (lines.size(), (size_t) 2);
    EXPECT_EQ (lines[1][lines[0].indexOf ("where.worstClipChannel")], "R");
    EXPECT_EQ (lines[1][lines[0].indexOf ("where.outOfPhaseStretchCount")], "3");

    // The text: the summary's lines, and each failed gate's line says where.
    const auto longest = "0:00:02.000 to " + juce::String (clockOf ((double) (*stretches)[0]["endSeconds"]));
    EXPECT_TRUE (result.out.contains ("  first clip       0:00:01.500 (left)\n")) << result.out;
    EXPECT_TRUE (result.out.contains ("  worst clip       0:00:04.000 (right), 1.94 dBFS\n")) << result.out;
    EXPECT_TRUE (result.out.contains ("  true peak at     0:00:09.000 (right)\n")) << result.out;
    EXPECT_TRUE (result.out.contains ("in 3 stretches of rows, the longest " + longest + ", 0:00:05.000 to ")) << result.out;

    const auto name = "quorlen-meter: " + file.getFullPathName() + ": ";
    EXPECT_TRUE (result.err.contains (name + "true peak ") && result.err.contains (" dBTP, above the 0 dBTP allowed, at 0:00:09.000 (right)\n"))
        << result.err;
    EXPECT_TRUE (result.err.contains ("3 clipped samples on the left channel, more than the 0 allowed; the first at 0:00:01.500 (left), "
                                      "the worst, 1.94 dBFS, at 0:00:04.000 (right)")) << result.err;
    EXPECT_TRUE (result.err.contains ("% allowed; in 3 stretches of rows, the longest " + longest)) << result.err;
}

TEST (DeliveryWhere, BeyondTheMostKeptOutOfPhaseStretchesAreMergedAcrossTheShortestGaps)
{
    using namespace quorlen::meter;

    // Rows of 100 frames, out of phase (o) or in phase (-): stretches separated by gaps of 3, 1, 2
    // and 1 rows.
    const juce::String pattern ("oo---o-oo--o-o");
    Measurement m;
    m.sampleRate = 1000.0;
    m.phaseThreshold = -0.3f;

    for (int i = 0; i < pattern.length(); ++i)
    {
        TimedReading row;
        row.endSample = 100 * (i + 1);
        row.reading.values[(size_t) Meter::rmsL] = 0.5f;
        row.reading.values[(size_t) Meter::correlation] = pattern[i] == 'o' ? 0.1f : 0.9f;   // -0.8 or +0.8
        m.rows.push_back (row);
    }

    const auto describe = [] (const OutOfPhaseStretches& s)
    {
        juce::StringArray spans;

        for (const auto& stretch : s.stretches)
            spans.add (juce::String (stretch.start) + "-" + juce::String (stretch.end));

        return spans.joinIntoString (" ");
    };

    const std::pair<size_t, const char*> cases[]
    {
        { 1000, "0-200 500-600 700-900 1100-1200 1300-1400" },
        { 5,    "0-200 500-600 700-900 1100-1200 1300-1400" },
        { 4,    "0-200 500-900 1100-1200 1300-1400" },        // the first of the two one-row gaps
        { 3,    "0-200 500-900 1100-1400" },
        { 2,    "0-200 500-1400" },
        { 1,    "0-1400" },
    };

    for (const auto& [mostKept, expected] : cases)
    {
        SCOPED_TRACE (mostKept);
        const auto found = findOutOfPhaseStretches (m, mostKept);
        EXPECT_EQ (found.found, (size_t) 5);
        EXPECT_EQ (describe (found), expected);
    }

    // The longest first, the earlier of equal ones first.
    const auto longest = findOutOfPhaseStretches (m).longest (3);
    ASSERT_EQ (longest.size(), (size_t) 3);
    EXPECT_EQ (longest[0].start, 0);
    EXPECT_EQ (longest[1].start, 700);
    EXPECT_EQ (longest[2].start, 500);

    // A silent row is never out of phase, whatever its correlation.
    m.rows[0].reading.values[(size_t) Meter::rmsL] = 0.0f;
    EXPECT_EQ (describe (findOutOfPhaseStretches (m)).upToFirstOccurrenceOf (" ", false, false), "100-200");
}

} // namespace
} // namespace quorlen::test::meter
