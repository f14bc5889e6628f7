// quorlen-meter in a pipeline: the JSON's schema, the summary CSV beside it, --quiet, and several
// inputs measured at once (--jobs) with the outputs unchanged.
#include "MeterTestSupport.h"

#include "Progress.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace quorlen::test::meter
{
namespace
{

juce::AudioBuffer<float> sine (int numSamples, double frequency, float amplitude, double sampleRate = 48000.0)
{
    return makeSignal (2, numSamples, [=] (int c, int i)
    {
        const auto phase = juce::MathConstants<double>::twoPi * frequency * i / sampleRate;
        return (float) ((c == 0 ? 1.0 : 0.7) * amplitude * std::sin (phase));
    });
}

//==============================================================================
// The JSON's schema: every field of every object, in order, with the JSON types it may take.

enum JsonType { number = 1, whole = 2, text = 4, flag = 8, object = 16, array = 32, null = 64 };

struct FieldSchema
{
    const char* name;
    int types;
};

using ObjectSchema = std::vector<FieldSchema>;

bool hasType (const juce::var& value, int types)
{
    const auto isWhole = value.isInt() || value.isInt64();

    return ((types & number) != 0 && (isWhole || value.isDouble()))
        || ((types & whole) != 0 && isWhole)
        || ((types & text) != 0 && value.isString())
        || ((types & flag) != 0 && value.isBool())
        || ((types & object) != 0 && value.getDynamicObject() != nullptr)
        || ((types & array) != 0 && value.isArray())
        || ((types & null) != 0 && value.isVoid());
}

/** The object has exactly these fields, in this order, each of an allowed type. */
void expectObjectMatches (const juce::var& value, const ObjectSchema& schema, const juce::String& where)
{
    SCOPED_TRACE (where);
    const auto* object = value.getDynamicObject();
    ASSERT_NE (object, nullptr) << "not an object";

    juce::StringArray names, expected;

    for (const auto& property : object->getProperties())
        names.add (property.name.toString());

    for (const auto& field : schema)
    {
        expected.add (field.name);
        EXPECT_TRUE (hasType (object->getProperty (field.name), field.types))
            << field.name << " is " << juce::JSON::toString (object->getProperty (field.name), true);
    }

    EXPECT_EQ (names.joinIntoString (", "), expected.joinIntoString (", "));
}

const ObjectSchema& topSchema()
{
    static const ObjectSchema schema { { "schemaVersion", whole }, { "tool", text }, { "toolVersion", text }, { "plugin", text },
                                       { "pluginVersion", text }, { "settings", object }, { "inputs", array }, { "exitStatus", whole } };
    return schema;
}

const ObjectSchema& settingsSchema()
{
    static const ObjectSchema schema {
        { "blockSize", whole }, { "intervalMs", number }, { "peakHoldSeconds", number }, { "decayDbPerSecond", number },
        { "phaseThreshold", number }, { "loudness", flag }, { "failIfOutOfPhasePercent", number | null },
        { "failIfPeakAboveDbfs", number | null }, { "allowNonFinite", flag }, { "failIfLoudnessOutside", object | null },
        { "failIfTruePeakAboveDbtp", number | null }, { "failIfLoudnessRangeAboveLu", number | null },
        { "failIfMomentaryAboveLufs", number | null }, { "failIfShortTermAboveLufs", number | null },
        { "failIfClippedSamplesAbove", whole | null }, { "spec", text | null } };
    return schema;
}

const ObjectSchema& inputSchema()
{
    static const ObjectSchema schema {
        { "input", text }, { "error", text | null }, { "format", text | null }, { "sampleRateHz", number | null },
        { "lengthInSamples", whole | null }, { "durationSeconds", number | null }, { "fileChannels", whole | null },
        { "leftChannel", whole | null }, { "rightChannel", whole | null }, { "notes", array },
        { "summary", object | null }, { "toolSamples", object | null }, { "toolLoudness", object | null },
        { "gates", object | null }, { "where", object | null }, { "gainToTarget", object | null }, { "outOfPhaseStretches", array },
        { "rows", array } };
    return schema;
}

const std::map<juce::String, ObjectSchema>& groupSchemas()
{
    static const std::map<juce::String, ObjectSchema> schemas {
        { "summary", {
            { "maxPeakLDbfs", number }, { "maxPeakRDbfs", number }, { "maxHoldLDbfs", number }, { "maxHoldRDbfs", number },
            { "maxRmsLDbfs", number }, { "maxRmsRDbfs", number }, { "meanRmsLDbfs", number }, { "meanRmsRDbfs", number },
            { "maxMidRmsDbfs", number }, { "meanMidRmsDbfs", number }, { "maxSideRmsDbfs", number }, { "meanSideRmsDbfs", number },
            { "minCorrelation", number | null }, { "meanCorrelation", number | null }, { "outOfPhasePercent", number },
            { "silentPercent", number } } },
        { "toolSamples", {
            { "measuredBy", text }, { "peakLDbfs", number | null }, { "peakRDbfs", number | null },
            { "clippedL", whole }, { "clippedR", whole }, { "oversL", whole }, { "oversR", whole }, { "nanL", whole }, { "nanR", whole },
            { "infiniteL", whole }, { "infiniteR", whole }, { "dcOffsetL", number }, { "dcOffsetR", number },
            { "firstNonFiniteSeconds", number | null } } },
        { "toolLoudness", {
            { "measuredBy", text }, { "library", text }, { "error", text | null }, { "layout", text | null },
            { "layoutFrom", text | null }, { "channels", text | null }, { "channelsLeftOut", text | null },
            { "channelsCounted", whole | null }, { "integratedLufs", number | null }, { "loudnessRangeLu", number | null },
            { "maxMomentaryLufs", number | null }, { "maxShortTermLufs", number | null }, { "truePeakLDbtp", number | null },
            { "truePeakRDbtp", number | null }, { "truePeakDbtp", number | null }, { "truePeakChannel", text | null },
            { "truePeaksDbtp", object | null } } },
        { "gates", {
            { "outOfPhase", text | null }, { "peak", text | null }, { "nonFinite", text }, { "loudness", text | null },
            { "truePeak", text | null }, { "loudnessRange", text | null }, { "maxMomentary", text | null },
            { "maxShortTerm", text | null }, { "clipped", text | null } } },
        { "where", {
            { "truePeakSeconds", number | null }, { "truePeakLSeconds", number | null }, { "truePeakRSeconds", number | null },
            { "firstClipSeconds", number | null }, { "firstClipChannel", text | null }, { "worstClipSeconds", number | null },
            { "worstClipChannel", text | null }, { "worstClipDbfs", number | null }, { "outOfPhaseStretchCount", whole },
            { "longestOutOfPhaseStartSeconds", number | null }, { "longestOutOfPhaseEndSeconds", number | null } } },
        { "gainToTarget", {
            { "targetLufs", number }, { "gainDb", number | null }, { "truePeakAfterDbtp", number | null },
            { "truePeakLimitDbtp", number | null }, { "truePeakAfterAboveLimit", flag | null } } },
        { "outOfPhaseStretches", { { "startSeconds", number }, { "endSeconds", number } } },
        { "rows", {
            { "timeSeconds", number }, { "sample", whole }, { "peakLDbfs", number }, { "peakRDbfs", number },
            { "rmsLDbfs", number }, { "rmsRDbfs", number }, { "correlation", number }, { "midRmsDbfs", number },
            { "sideRmsDbfs", number }, { "holdLDbfs", number }, { "holdRDbfs", number }, { "verdict", text },
            { "toolSamplePeakLDbfs", number | null }, { "toolSamplePeakRDbfs", number | null },
            { "toolMomentaryLufs", number | null }, { "toolShortTermLufs", number | null },
            { "toolIntegratedSoFarLufs", number | null }, { "toolTruePeakLDbtp", number | null },
            { "toolTruePeakRDbtp", number | null } } },
    };

    return schemas;
}

TEST (JsonSchema, EveryObjectHasItsDocumentedFieldsInOrderWithNumbersAsNumbersAndNullWhereNotFinite)
{
    ScratchFolder folder;
    writeAudio (folder.file ("tone.wav"), sine (24000, 1000.0, 0.5f), 48000.0, Encoding::wav24);
    writeAudio (folder.file ("silence.flac"), makeSignal (2, 24000, [] (int, int) { return 0.0f; }), 48000.0, Encoding::flac16);

    const auto version = runMeter ({ "--version" }).out.trim().fromLastOccurrenceOf (" ", false, false);
    const auto result = runMeter ({ "--summary", "--loudness", "--peak-hold", "0.25", "--decay", "12", "--fail-if-peak-above", "-1",
                                    "--spec", "atsc-a85", "--fail-if-clipped-samples-above", "5",
                                    "--json", folder.file ("out.json").getFullPathName(), folder.file ("tone.wav").getFullPathName(),
                                    folder.file ("missing.wav").getFullPathName(), folder.file ("silence.flac").getFullPathName() });
    EXPECT_EQ (result.exitStatus, 2) << result.err;

    const auto raw = folder.file ("out.json").loadFileAsString();
    const auto json = readJson (folder.file ("out.json"));
    expectObjectMatches (json, topSchema(), "top");
    expectObjectMatches (json["settings"], settingsSchema(), "settings");

    EXPECT_EQ (json["schemaVersion"].toString(), "1");
    EXPECT_EQ (json["tool"].toString(), "quorlen-meter");
    EXPECT_TRUE (version.containsOnly ("0123456789.") && version.isNotEmpty()) << version;
    EXPECT_EQ (json["toolVersion"].toString(), version);
    EXPECT_EQ ((double) json["settings"]["peakHoldSeconds"], 0.25) << "the plug-in's setting as a number, not \"0.25 s\"";
    EXPECT_EQ ((double) json["settings"]["decayDbPerSecond"], 12.0);
    EXPECT_EQ ((int) json["exitStatus"], 2);
    EXPECT_EQ (json["settings"]["spec"].toString(), "atsc-a85");
    EXPECT_EQ ((int) json["settings"]["failIfClippedSamplesAbove"], 5);

    // Infinities and NaN have no JSON number; bare inf or nan would stop any JSON reader.
    EXPECT_FALSE (std::regex_search (raw.toStdString(), std::regex (R"(:\s*[-+]?(inf|nan|Infinity|NaN)\b)", std::regex::icase))) << raw;

    const auto* inputs = json["inputs"].getArray();
    ASSERT_NE (inputs, nullptr);
    ASSERT_EQ (inputs->size(), 3);

    for (const auto& input : *inputs)
    {
        const auto name = input["input"].toString();
        expectObjectMatches (input, inputSchema(), name);

        for (const auto& [group, schema] : groupSchemas())
        {
            if (group == "rows" || group == "outOfPhaseStretches")
                for (const auto& row : *input[juce::Identifier (group)].getArray())
                    expectObjectMatches (row, schema, name + " " + group);
            else if (! input[juce::Identifier (group)].isVoid())
                expectObjectMatches (input[juce::Identifier (group)], schema, name + " " + group);
        }
    }

    const auto tone = (*inputs)[0];
    const auto missing = (*inputs)[1];
    const auto silence = (*inputs)[2];

    const std::tuple<const char*, juce::var, std::optional<double>> figures[]
    {
        { "a sample rate in Hz",                tone["sampleRateHz"],                      48000.0 },
        { "a duration in seconds",              tone["durationSeconds"],                   0.5 },
        { "a row's time in seconds",            tone["rows"][0]["timeSeconds"],            0.5 },
        { "a sample peak in dBFS",              tone["toolSamples"]["peakLDbfs"],          20.0 * std::log10 (0.5) },
        { "silence has no sample peak",         silence["toolSamples"]["peakLDbfs"],       std::nullopt },
        { "silence has no correlation",         silence["summary"]["minCorrelation"],      std::nullopt },
        { "silence has no loudness",            silence["toolLoudness"]["integratedLufs"], std::nullopt },
        { "silence has no momentary loudness",  silence["rows"][0]["toolMomentaryLufs"],   std::nullopt },
    };

    for (const auto& [what, value, expected] : figures)
    {
        SCOPED_TRACE (what);

        if (expected)
            EXPECT_NEAR ((double) value, *expected, 1.0e-4);
        else
            EXPECT_TRUE (value.isVoid()) << juce::JSON::toString (value);
    }

    EXPECT_EQ (tone["gates"]["peak"].toString(), "passed");
    EXPECT_TRUE (tone["gainToTarget"].isObject()) << "the preset's target";
    EXPECT_TRUE (silence["gainToTarget"]["gainDb"].isVoid()) << "no gain brings silence to a loudness";
    EXPECT_TRUE (tone["error"].isVoid());
    EXPECT_TRUE (missing["error"].toString().contains ("no such file"));

    for (const auto* group : { "format", "sampleRateHz", "summary", "toolSamples", "toolLoudness", "gates", "where", "gainToTarget" })
        EXPECT_TRUE (missing[group].isVoid()) << "an input that was not measured has no " << group;

    EXPECT_EQ (missing["rows"].size(), 0);
}

//==============================================================================
// The summary CSV: one line per input, the JSON's own figures under the JSON's names.

/** The JSON value a summary CSV column names: "input" or "summary.maxPeakLDbfs". */
juce::var jsonValueOfColumn (const juce::var& input, const juce::String& column)
{
    if (! column.containsChar ('.'))
        return input[juce::Identifier (column)];

    return input[juce::Identifier (column.upToFirstOccurrenceOf (".", false, false))]
                [juce::Identifier (column.fromFirstOccurrenceOf (".", false, false))];
}

TEST (SummaryCsv, EachInputIsOneLineHoldingExactlyTheJsonsSummaryFigures)
{
    ScratchFolder folder;
    writeAudio (folder.file ("tone, with a comma.wav"), sine (24000, 1000.0, 0.5f), 48000.0, Encoding::wav16);
    writeAudio (folder.file ("inverted.flac"), makeSignal (2, 48000, [] (int c, int i)
    {
        return (c == 0 ? 0.3f : -0.3f) * (float) std::sin (0.05 * i);
    }), 44100.0, Encoding::flac24);
    writeAudio (folder.file ("silence.wav"), makeSignal (1, 4800, [] (int, int) { return 0.0f; }), 48000.0, Encoding::wav16);

    const std::pair<const char*, juce::StringArray> runs[]
    {
        { "plain", {} },
        { "with loudness and gates", { "--loudness", "--fail-if-out-of-phase", "50", "--fail-if-true-peak-above", "-3",
                                       "--spec", "ebu-r128-s1", "--fail-if-clipped-samples-above", "0" } },
    };

    for (const auto& [description, options] : runs)
    {
        SCOPED_TRACE (description);
        auto arguments = options;
        arguments.addArray ({ "--summary", "--json", folder.file ("out.json").getFullPathName(),
                              "--summary-csv", folder.file ("summary.csv").getFullPathName(),
                              folder.file ("tone, with a comma.wav").getFullPathName(), folder.file ("missing.wav").getFullPathName(),
                              folder.file ("inverted.flac").getFullPathName(), folder.file ("silence.wav").getFullPathName() });
        const auto result = runMeter (arguments);
        EXPECT_EQ (result.exitStatus, 2) << result.err;

        const auto json = readJson (folder.file ("out.json"));
        const auto lines = readCsv (folder.file ("summary.csv").loadFileAsString());
        const auto* inputs = json["inputs"].getArray();
        ASSERT_NE (inputs, nullptr);
        ASSERT_EQ (lines.size(), (size_t) inputs->size() + 1) << "a header and a line per input, the failed one included";

        // The columns are the JSON's summary fields: the input's own and those of its groups,
        // leaving out only the lists (notes and rows).
        juce::StringArray expectedColumns;

        for (const auto& property : (*inputs)[0].getDynamicObject()->getProperties())
        {
            const auto name = property.name.toString();

            if (property.value.getDynamicObject() != nullptr)
                for (const auto& field : property.value.getDynamicObject()->getProperties())
                    expectedColumns.add (name + "." + field.name.toString());
            else if (! property.value.isArray() && (name != "toolLoudness" || options.isEmpty()))
                expectedColumns.add (name);
        }

        const auto& header = lines.front();

        if (options.isEmpty())
            EXPECT_TRUE (header.contains ("toolLoudness.integratedLufs")) << "the columns are there, empty, without loudness";
        else
            EXPECT_EQ (header, expectedColumns);

        for (int i = 0; i < inputs->size(); ++i)
        {
            const auto& input = (*inputs)[i];
            const auto& line = lines[(size_t) i + 1];
            SCOPED_TRACE (input["input"].toString());
            ASSERT_EQ (line.size(), header.size());

            for (int column = 0; column < header.size(); ++column)
            {
                const auto value = jsonValueOfColumn (input, header[column]);
                const auto& cell = line[column];
                SCOPED_TRACE (header[column] + " = '" + cell + "'");

                if (value.isVoid())
                    EXPECT_TRUE (cell.isEmpty());
                else if (value.isBool())
                    EXPECT_EQ (cell, (bool) value ? "true" : "false") << "as JSON writes it";
                else if (value.isString())
                    EXPECT_EQ (cell, value.toString());
                else
                    EXPECT_EQ (std::strtod (cell.toRawUTF8(), nullptr), (double) value) << "the same number, exactly";
            }
        }

        EXPECT_EQ (lines[1][0], folder.file ("tone, with a comma.wav").getFullPathName());
        EXPECT_TRUE (lines[2][1].contains ("no such file"));
    }
}

//==============================================================================
// A Linux file name is any bytes, a juce::String only UTF-8: copying one built from other bytes
// overran its buffer. Such an argument is refused whole, and the file can still be read as
// standard input; a UTF-8 name is measured and named as it is.

TEST (Names, AnArgumentThatIsNotUtf8IsRefusedBeforeItIsReadAndAUtf8NameIsKeptAsItIs)
{
    ScratchFolder folder;
    const auto json = folder.file ("out.json");

    // Bytes that are not UTF-8 reach the command line through the shell's printf, as octal escapes,
    // so the test itself never holds them in a juce::String.
    const auto shellBytes = [] (const std::string& bytes)
    {
        juce::String escaped;

        for (const auto byte : bytes)
            escaped << "\\" << juce::String::formatted ("%03o", (unsigned int) (unsigned char) byte);

        return "\"$(printf '" + escaped + "')\"";
    };

    // A Latin-1 e-acute before a space and an a-grave before the dot, an encoded surrogate, an
    // overlong slash, and a lone continuation byte before 4000 more, which crashed the tool.
    const std::pair<const char*, std::string> badNames[]
    {
        { "Latin-1 e-acute",       "caf\xe9 .wav" },
        { "Latin-1 a-grave",       "voil\xe0.wav" },
        { "encoded surrogate",     "\xed\xa0\x80.wav" },
        { "overlong slash",        "\xc0\xaf.wav" },
        { "lone continuation byte", "\x80" + std::string (4000, 'a') },
    };

    for (const auto& [description, name] : badNames)
    {
        SCOPED_TRACE (description);
        const auto path = folder.get().getFullPathName().toStdString() + "/" + name;

        for (const auto asOption : { false, true })
        {
            ChildProcessRun run ("/bin/sh", { "-c", juce::String ("exec \"$0\" --summary --json \"$1\" ") + (asOption ? "--csv " : "")
                                                      + shellBytes (path) + (asOption ? " \"$2\"" : ""),
                                              meterPath(), json.getFullPathName(), folder.file ("tone.wav").getFullPathName() });
            ASSERT_TRUE (run.started());
            const auto result = run.waitForExit();

            EXPECT_EQ (result.exitStatus, 3) << result.err;
            ASSERT_EQ (result.errLines().size(), 1) << result.err;
            EXPECT_TRUE (result.errLines()[0].contains ("is not UTF-8 text")) << result.err;
            EXPECT_FALSE (json.exists());
        }
    }

    // The way round it: the same file as standard input.
    writeAudio (folder.file ("tone.wav"), sine (4800, 1000.0, 0.5f), 48000.0, Encoding::wav16);
    const auto latin1 = folder.get().getFullPathName().toStdString() + "/caf\xe9.wav";
    ASSERT_EQ (::rename (folder.file ("tone.wav").getFullPathName().toRawUTF8(), latin1.c_str()), 0);
    ChildProcessRun piped ("/bin/sh", { "-c", "exec \"$0\" --summary --quiet - < " + shellBytes (latin1), meterPath() });
    ASSERT_TRUE (piped.started());
    EXPECT_EQ (piped.waitForExit().exitStatus, 0);

    // A UTF-8 name beyond ASCII is measured and written as it is.
    const auto utf8Name = juce::String (juce::CharPointer_UTF8 ("na\xc3\xafve \xe2\x80\x94 \xf0\x9f\x8e\xb5.wav"));
    writeAudio (folder.file (utf8Name), sine (4800, 1000.0, 0.5f), 48000.0, Encoding::wav16);
    const auto result = runMeter ({ "--summary", "--json", json.getFullPathName(), folder.file (utf8Name).getFullPathName() });
    EXPECT_EQ (result.exitStatus, 0) << result.err;
    EXPECT_EQ (readJson (json)["inputs"][0]["input"].toString(), folder.file (utf8Name).getFullPathName());

    // An output given as a symbolic link whose target is no UTF-8 name: refused as an output that
    // cannot be written, and nothing is made, at the target or under a mended name. The folder
    // is listed as bytes: it holds a Latin-1 name, which juce::String must not be made of.
    const auto link = folder.file ("link.json");
    const auto namesInFolder = [&folder]
    {
        std::set<std::string> names;

        if (auto* listing = ::opendir (folder.get().getFullPathName().toRawUTF8()))
        {
            while (const auto* entry = ::readdir (listing))
                names.insert (entry->d_name);

            ::closedir (listing);
        }

        return names;
    };

    for (const auto& [description, name] : badNames)
    {
        SCOPED_TRACE (std::string ("link to ") + description);
        const auto target = folder.get().getFullPathName().toStdString() + "/" + name;
        ASSERT_EQ (::symlink (target.c_str(), link.getFullPathName().toRawUTF8()), 0);
        const auto before = namesInFolder();

        const auto linked = runMeter ({ "--summary", "--quiet", "--json", link.getFullPathName(), folder.file (utf8Name).getFullPathName() });
        EXPECT_EQ (linked.exitStatus, 2) << linked.err;
        EXPECT_TRUE (linked.err.contains (link.getFullPathName() + ": a symbolic link on the way leads to a name that is not UTF-8")) << linked.err;
        EXPECT_EQ (namesInFolder(), before);

        // Gone before the folder is cleared: juce::File reads a link's target into a juce::String.
        ::unlink (link.getFullPathName().toRawUTF8());
    }
}

//==============================================================================
// The progress bar's estimate.

TEST (Progress, TheTimeLeftIsTheRateSoFarRoundedUpAndOnlyOnceTheRateMeansSomething)
{
    struct Case { double shareDone, secondsTaken; const char* expected; };
    const Case cases[] = {
        { 0.5,    10.0,    "10 s left" },
        { 0.9,    10.0,    "2 s left" },         // 1.11 s, rounded up: never "0 s" while work remains
        { 0.25,   90.0,    "4:30 left" },
        { 0.5,    59.5,    "1:00 left" },        // 59.5 s rounds up into the minutes
        { 0.1,    405.0,   "1:00:45 left" },     // 3645 s
        { 0.01,   100.0,   "2:45:00 left" },     // the first share it estimates from
        { 0.0099, 100.0,   "" },                 // too little done
        { 0.5,    0.999,   "" },                 // too soon
        { 1.0,    10.0,    "" },                 // done
        { std::numeric_limits<double>::quiet_NaN(), 10.0, "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (quorlen::meter::describeTimeLeft (c.shareDone, c.secondsTaken), juce::String (c.expected))
            << c.shareDone << " done after " << c.secondsTaken << " s";
}

//==============================================================================
// --quiet: a pipeline's log holds only what went wrong.

TEST (Quiet, NothingButErrorsAndFailuresIsWrittenAndTheExitStatusStillTells)
{
    ScratchFolder folder;
    const auto tone = folder.file ("tone.wav");
    const auto withNan = folder.file ("nan.wav");
    writeAudio (tone, sine (9600, 1000.0, 0.5f), 48000.0, Encoding::wav16);
    writeAudio (withNan, makeSignal (2, 9600, [] (int, int i) { return i == 100 ? std::numeric_limits<float>::quiet_NaN() : 0.1f; }),
                48000.0, Encoding::wavFloat);

    struct Case
    {
        const char* description;
        juce::StringArray arguments;
        int exitStatus;
        const char* complaint;      // the one line --quiet leaves on standard error, or nothing
        bool jsonOnStandardOutput;
    };

    const Case cases[]
    {
        { "measured and passed",            { tone.getFullPathName() },                                      0, nullptr, false },
        { "a warning is not an error",      { "--allow-non-finite", withNan.getFullPathName() },             0, nullptr, false },
        { "a crossed gate is a failure",    { "--fail-if-peak-above", "-9", tone.getFullPathName() },        1, "tone.wav: a sample peaks at -6.02 dBFS", false },
        { "NaN samples fail",               { withNan.getFullPathName() },                                   1, "nan.wav: holds 2 NaN", false },
        { "a file that cannot be measured", { tone.getFullPathName(), folder.file ("gone.wav").getFullPathName() }, 2, "gone.wav: no such file", false },
        { "JSON to standard output",        { "--json", "-", tone.getFullPathName() },                       0, nullptr, true },
        { "a wrong command line",           { "--jobs", "0", tone.getFullPathName() },                       3, "--jobs needs", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);

        // Without --quiet the run does say more, so the quiet run's silence is --quiet's doing.
        const auto loud = runMeter (c.arguments);
        EXPECT_EQ (loud.exitStatus, c.exitStatus) << loud.err;

        if (c.exitStatus != 3)
        {
            EXPECT_TRUE ((c.jsonOnStandardOutput ? loud.err : loud.out).contains ("summary"));
        }

        auto arguments = c.arguments;
        arguments.insert (0, "--quiet");
        const auto quiet = runMeter (arguments);
        EXPECT_EQ (quiet.exitStatus, c.exitStatus) << quiet.err;

        if (c.complaint == nullptr)
        {
            EXPECT_TRUE (quiet.err.isEmpty()) << quiet.err;
        }
        else
        {
            EXPECT_EQ (quiet.errLines().size(), 1) << quiet.err;
            EXPECT_TRUE (quiet.err.contains (c.complaint)) << quiet.err;
        }

        if (c.jsonOnStandardOutput)
        {
            juce::var parsed;
            EXPECT_TRUE (juce::JSON::parse (quiet.out, parsed).wasOk()) << quiet.out;
            EXPECT_EQ (quiet.out, loud.out) << "--quiet changes nothing of what goes to -";
        }
        else
        {
            EXPECT_TRUE (quiet.out.isEmpty()) << quiet.out;
        }
    }
}

//==============================================================================
// --jobs: inputs measured at once, each by an instance of its own, written as one job writes them.

TEST (Jobs, ParallelJobsWriteTheSameBytesInTheCommandLinesOrderAndAFailingFileStopsNoOther)
{
    ScratchFolder folder;

    // The first input is by far the longest, so parallel jobs finish the others before it.
    juce::Random random (5);
    const auto noise = [&random] (float amplitude)
    {
        return [&random, amplitude] (int, int) { return amplitude * (2.0f * random.nextFloat() - 1.0f); };
    };

    writeAudio (folder.file ("long.wav"), makeSignal (2, 48000 * 40, noise (0.4f)), 48000.0, Encoding::wav24);
    writeAudio (folder.file ("short.flac"), sine (13230, 440.0, 0.8f, 44100.0), 44100.0, Encoding::flac16);
    writeAudio (folder.file ("truncated.wav"), makeSignal (2, 48000, noise (0.2f)), 48000.0, Encoding::wav16);
    writeAudio (folder.file ("middle.aiff"), sine (96000 * 3, 100.0, 0.25f, 96000.0), 96000.0, Encoding::aiff24);
    writeAudio (folder.file ("mono.wav"), makeSignal (1, 24000, noise (0.9f)), 48000.0, Encoding::wav16);

    {
        juce::MemoryBlock bytes;
        folder.file ("truncated.wav").loadFileAsData (bytes);
        bytes.setSize (bytes.getSize() / 2);
        folder.file ("truncated.wav").replaceWithData (bytes.getData(), bytes.getSize());
    }

    const juce::StringArray inputs { "long.wav", "short.flac", "truncated.wav", "missing.wav", "middle.aiff", "mono.wav" };

    struct Outputs
    {
        ProcessResult result;
        juce::String json, csv, summaryCsv;
    };

    const auto measure = [&] (const char* jobs)
    {
        // Settings away from the plug-in's defaults: each job's instance must have them.
        juce::StringArray arguments { "--jobs", jobs, "--peak-hold", "0.2", "--decay", "60", "--interval", "250",
                                      "--json", folder.file ("out.json").getFullPathName(),
                                      "--csv", folder.file ("rows.csv").getFullPathName(),
                                      "--summary-csv", folder.file ("summary.csv").getFullPathName() };

        for (const auto& name : inputs)
            arguments.add (folder.file (name).getFullPathName());

        const auto result = runMeter (arguments);
        return Outputs { result, folder.file ("out.json").loadFileAsString(), folder.file ("rows.csv").loadFileAsString(),
                         folder.file ("summary.csv").loadFileAsString() };
    };

    const auto oneJob = measure ("1");
    EXPECT_EQ (oneJob.result.exitStatus, 2) << "the failing files fail the run: " << oneJob.result.err;
    EXPECT_EQ (oneJob.result.errLines().size(), 2) << oneJob.result.err;

    const auto json = readJson (folder.file ("out.json"));
    ASSERT_EQ (json["inputs"].size(), inputs.size());

    for (int i = 0; i < inputs.size(); ++i)
    {
        SCOPED_TRACE (inputs[i]);
        const auto& input = json["inputs"][i];
        EXPECT_EQ (input["input"].toString(), folder.file (inputs[i]).getFullPathName()) << "the command line's order";
        EXPECT_EQ (input["error"].isVoid(), ! inputs[i].startsWith ("truncated") && ! inputs[i].startsWith ("missing"));
        EXPECT_EQ (input["rows"].size() > 0, input["error"].isVoid());
    }

    for (const auto* jobs : { "2", "3", "6" })
    {
        SCOPED_TRACE (juce::String ("--jobs ") + jobs);
        const auto parallel = measure (jobs);
        EXPECT_EQ (parallel.result.exitStatus, oneJob.result.exitStatus);
        EXPECT_TRUE (parallel.json == oneJob.json) << "the JSON differs";
        EXPECT_TRUE (parallel.csv == oneJob.csv) << "the CSV differs";
        EXPECT_TRUE (parallel.summaryCsv == oneJob.summaryCsv) << "the summary CSV differs";
        EXPECT_TRUE (parallel.result.out == oneJob.result.out) << "the table and summaries differ";
        EXPECT_EQ (parallel.result.err, oneJob.result.err);
    }
}

} // namespace
} // namespace quorlen::test::meter
