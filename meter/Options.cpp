#include "Options.h"

#include "DeliveryPresets.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iconv.h>
#include <map>
#include <sched.h>
#include <sys/stat.h>

namespace quorlen::meter
{

namespace
{
std::optional<double> parseNumber (const juce::String& text)
{
    const auto utf8 = text.trim().toStdString();

    if (utf8.empty())
        return {};

    char* end = nullptr;
    errno = 0;
    const auto value = std::strtod (utf8.c_str(), &end);

    if (errno != 0 || end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
        return {};

    return value;
}

std::optional<int> parseWholeNumber (const juce::String& text)
{
    const auto value = parseNumber (text);

    if (! value || ! juce::exactlyEqual (*value, std::floor (*value)) || std::abs (*value) > 1.0e9)
        return {};

    return (int) *value;
}

std::optional<ChannelPair> parseChannels (const juce::String& text)
{
    const auto parts = juce::StringArray::fromTokens (text, ",", "");

    if (parts.size() != 2)
        return {};

    const auto first = parseWholeNumber (parts[0]);
    const auto second = parseWholeNumber (parts[1]);

    if (! first || ! second || *first < 1 || *second < 1)
        return {};

    return ChannelPair { *first, *second };
}

juce::File fileFromArgument (const juce::String& text)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}

OutputTarget outputFromArgument (const juce::String& text)
{
    if (text == "-")
        return { {}, true };

    return { fileFromArgument (text), false };
}

/** One option that takes a value: it stores the value or says what is wrong with it. */
using ValueHandler = std::function<juce::String (Options&, const juce::String&)>;

juce::String needsNumber (const juce::String& option, const juce::String& what)
{
    return option + " needs " + what;
}

const std::map<juce::String, ValueHandler>& valueOptions()
{
    static const std::map<juce::String, ValueHandler> handlers
    {
        { "--plugin", [] (Options& o, const juce::String& v) -> juce::String
            { o.plugin = fileFromArgument (v); return {}; } },

        { "--block-size", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto n = parseWholeNumber (v);

                if (! n || *n < 1 || *n > 65536)
                    return needsNumber ("--block-size", "a whole number of samples from 1 to 65536, not '" + v + "'");

                o.blockSize = *n;
                return {};
            } },

        { "--channels", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto pair = parseChannels (v);

                if (! pair)
                    return "--channels needs two channel numbers counted from 1, as in --channels 1,2, not '" + v + "'";

                o.channels = pair;
                return {};
            } },

        { "--layout", [] (Options& o, const juce::String& v) -> juce::String
            {
                juce::String error;
                o.layout = parseLayout (v, error);
                return error;
            } },

        { "--peak-hold", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.peakHoldSeconds = parseNumber (v);
                return o.peakHoldSeconds ? juce::String() : needsNumber ("--peak-hold", "a time in seconds, not '" + v + "'");
            } },

        { "--decay", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.decayDbPerSecond = parseNumber (v);
                return o.decayDbPerSecond ? juce::String() : needsNumber ("--decay", "a speed in dB per second, not '" + v + "'");
            } },

        { "--interval", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto ms = parseNumber (v);

                if (! ms || *ms <= 0.0)
                    return needsNumber ("--interval", "a time in milliseconds above 0, not '" + v + "'");

                o.intervalMs = *ms;
                return {};
            } },

        { "--csv",    [] (Options& o, const juce::String& v) -> juce::String { o.csvOutput = outputFromArgument (v); return {}; } },
        { "--summary-csv", [] (Options& o, const juce::String& v) -> juce::String { o.summaryCsvOutput = outputFromArgument (v); return {}; } },
        { "--json",   [] (Options& o, const juce::String& v) -> juce::String { o.jsonOutput = outputFromArgument (v); return {}; } },
        { "--report", [] (Options& o, const juce::String& v) -> juce::String { o.reportFile = fileFromArgument (v); return {}; } },

        { "--jobs", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto n = parseWholeNumber (v);

                if (! n || *n < 1 || *n > maximumJobs)
                    return needsNumber ("--jobs", "a whole number of inputs from 1 to " + juce::String (maximumJobs) + ", not '" + v + "'");

                o.jobs = n;
                return {};
            } },

        { "--fail-if-out-of-phase", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto percent = parseNumber (v);

                if (! percent || *percent < 0.0 || *percent > 100.0)
                    return needsNumber ("--fail-if-out-of-phase", "a percentage from 0 to 100, not '" + v + "'");

                o.failIfOutOfPhasePercent = percent;
                return {};
            } },

        { "--phase-threshold", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto threshold = parseNumber (v);

                if (! threshold || *threshold < -1.0 || *threshold > 1.0)
                    return needsNumber ("--phase-threshold", "a correlation from -1 to +1, not '" + v + "'");

                o.phaseThreshold = *threshold;
                return {};
            } },

        { "--fail-if-loudness-outside", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto parts = juce::StringArray::fromTokens (v, ",", "");
                const auto target = parts.size() == 2 ? parseNumber (parts[0]) : std::nullopt;
                const auto tolerance = parts.size() == 2 ? parseNumber (parts[1]) : std::nullopt;

                if (! target || ! tolerance || *tolerance < 0.0)
                    return needsNumber ("--fail-if-loudness-outside",
                                        "a target in LUFS and a tolerance of 0 LU or more, as in -23,1, not '" + v + "'");

                o.failIfLoudnessOutside = LoudnessTarget { *target, *tolerance };
                return {};
            } },

        { "--fail-if-true-peak-above", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.failIfTruePeakAboveDbtp = parseNumber (v);
                return o.failIfTruePeakAboveDbtp ? juce::String()
                                                 : needsNumber ("--fail-if-true-peak-above", "a level in dBTP, not '" + v + "'");
            } },

        { "--fail-if-peak-above", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.failIfPeakAboveDbfs = parseNumber (v);
                return o.failIfPeakAboveDbfs ? juce::String() : needsNumber ("--fail-if-peak-above", "a level in dBFS, not '" + v + "'");
            } },

        { "--fail-if-loudness-range-above", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.failIfLoudnessRangeAboveLu = parseNumber (v);
                return o.failIfLoudnessRangeAboveLu && *o.failIfLoudnessRangeAboveLu >= 0.0
                           ? juce::String()
                           : needsNumber ("--fail-if-loudness-range-above", "a range of 0 LU or more, not '" + v + "'");
            } },

        { "--fail-if-momentary-above", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.failIfMomentaryAboveLufs = parseNumber (v);
                return o.failIfMomentaryAboveLufs ? juce::String()
                                                  : needsNumber ("--fail-if-momentary-above", "a loudness in LUFS, not '" + v + "'");
            } },

        { "--fail-if-short-term-above", [] (Options& o, const juce::String& v) -> juce::String
            {
                o.failIfShortTermAboveLufs = parseNumber (v);
                return o.failIfShortTermAboveLufs ? juce::String()
                                                  : needsNumber ("--fail-if-short-term-above", "a loudness in LUFS, not '" + v + "'");
            } },

        { "--fail-if-clipped-samples-above", [] (Options& o, const juce::String& v) -> juce::String
            {
                const auto n = parseNumber (v);

                // Beyond 2^53 a double no longer holds every whole number, and no file has that many samples.
                if (! n || *n < 0.0 || *n > 9.0e15 || ! juce::exactlyEqual (*n, std::floor (*n)))
                    return needsNumber ("--fail-if-clipped-samples-above", "a whole number of samples, 0 or more, not '" + v + "'");

                o.failIfClippedSamplesAbove = (juce::int64) *n;
                return {};
            } },

        { "--spec", [] (Options& o, const juce::String& v) -> juce::String
            {
                if (v == "list")
                {
                    o.listPresets = true;
                    return {};
                }

                if (findDeliveryPreset (v) == nullptr)
                    return "--spec knows no '" + v + "'; it takes one of these (or 'list'):\n" + describeDeliveryPresets().trimEnd();

                o.presetName = v;
                return {};
            } },
    };

    return handlers;
}

/** Whether two names lead to the same file: the same path, or the same regular file reached
    another way. An output written through a symbolic link to an input replaces the audio the
    link points at; one written to a hard link of the input takes one of the input's names. */
bool isSameFile (const juce::File& a, const juce::File& b)
{
    if (a == b)
        return true;

    struct stat statA {}, statB {};
    return ::stat (a.getFullPathName().toRawUTF8(), &statA) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &statB) == 0
        && S_ISREG (statA.st_mode) && S_ISREG (statB.st_mode)
        && statA.st_dev == statB.st_dev && statA.st_ino == statB.st_ino;
}

juce::String checkOutputs (const Options& o)
{
    if (o.reportFile != juce::File() && ! o.reportFile.hasFileExtension ("png"))
        return "--report writes a PNG picture; give it a file name ending in .png";

    const std::pair<const OutputTarget&, const char*> targets[] { { o.csvOutput, "--csv" }, { o.summaryCsvOutput, "--summary-csv" },
                                                                   { o.jsonOutput, "--json" } };
    juce::StringArray toStandardOutput;

    for (const auto& [target, option] : targets)
        if (target.standardOutput)
            toStandardOutput.add (juce::String (option) + " -");

    if (toStandardOutput.size() > 1)
        return toStandardOutput.joinIntoString (" and ") + (toStandardOutput.size() == 2 ? " would both" : " would all")
                 + " be written to standard output";

    const juce::File outputs[] { o.csvOutput.file, o.summaryCsvOutput.file, o.jsonOutput.file, o.reportFile };

    for (size_t i = 0; i < std::size (outputs); ++i)
    {
        for (size_t j = i + 1; j < std::size (outputs); ++j)
            if (outputs[i] != juce::File() && isSameFile (outputs[i], outputs[j]))
                return "two outputs would be written to " + outputs[i].getFullPathName();

        for (const auto& input : o.inputs)
            if (outputs[i] != juce::File() && input != "-" && isSameFile (outputs[i], fileFromArgument (input)))
                return "an output would overwrite the input " + outputs[i].getFullPathName();
    }

    return {};
}
} // namespace

bool isWellFormedUtf8 (const char* bytes)
{
    const auto converter = ::iconv_open ("UTF-8", "UTF-8");

    if (converter == (iconv_t) -1)
        return false;

    auto* in = const_cast<char*> (bytes);
    auto remaining = std::strlen (bytes);
    bool wellFormed = true;

    while (remaining > 0 && wellFormed)
    {
        std::array<char, 256> buffer;
        auto* out = buffer.data();
        auto room = buffer.size();
        const auto converted = ::iconv (converter, &in, &remaining, &out, &room);
        wellFormed = converted != (size_t) -1 || errno == E2BIG;   // else EILSEQ, or EINVAL: cut short
    }

    ::iconv_close (converter);
    return wellFormed;
}

ParsedCommandLine parseCommandLine (const juce::StringArray& arguments)
{
    ParsedCommandLine result;
    auto& options = result.options;
    bool optionsEnded = false;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        if (optionsEnded || ! argument.startsWith ("-") || argument == "-")
        {
            if (argument == "-" && options.inputs.contains ("-"))
                return { options, "standard input (-) can be read only once" };

            if (argument.isEmpty())
                return { options, "an empty file name (a variable that was not set?)" };

            options.inputs.add (argument);
            continue;
        }

        if (argument == "--")               { optionsEnded = true;          continue; }
        if (argument == "-h" || argument == "--help")  { options.showHelp = true;    continue; }
        if (argument == "--version")        { options.showVersion = true;   continue; }
        if (argument == "--summary")        { options.summaryOnly = true;   continue; }
        if (argument == "--quiet" || argument == "-q") { options.quiet = true; continue; }
        if (argument == "--demo")           { options.demo = true;          continue; }
        if (argument == "--allow-non-finite") { options.allowNonFinite = true; continue; }
        if (argument == "--loudness")       { options.loudness = true;      continue; }

        const auto name = argument.upToFirstOccurrenceOf ("=", false, false);
        const auto handler = valueOptions().find (name);

        if (handler == valueOptions().end())
            return { options, "unknown option " + name + " (see --help)" };

        juce::String value;

        if (argument.containsChar ('='))
            value = argument.fromFirstOccurrenceOf ("=", false, false);
        else if (i + 1 < arguments.size())
            value = arguments[++i];
        else
            return { options, name + " needs a value (see --help)" };

        // Every value names something: an empty one is a variable that was not set, and as a
        // file name it would name the working folder.
        if (value.isEmpty())
            return { options, name + " has an empty value (a variable that was not set?)" };

        if (auto error = handler->second (options, value); error.isNotEmpty())
            return { options, error };
    }

    // An empty file list is most often a pattern that matched nothing; measuring something else
    // and passing would hide that from a pipeline, so the demo runs only when asked for.
    if (options.inputs.isEmpty() && ! options.demo && ! options.showHelp && ! options.showVersion && ! options.listPresets)
        return { options, "no input: name the audio files to measure, or --demo for the built-in demo signal" };

    // A preset fills in only the gates the command line leaves unset, wherever --spec stands in
    // it: a user who names a gate means that limit, not the preset's.
    if (const auto* preset = findDeliveryPreset (options.presetName))
    {
        if (! options.failIfLoudnessOutside)
            options.failIfLoudnessOutside = preset->loudness;

        if (! options.failIfTruePeakAboveDbtp)
            options.failIfTruePeakAboveDbtp = preset->truePeakDbtp;

        if (! options.failIfShortTermAboveLufs)
            options.failIfShortTermAboveLufs = preset->maxShortTermLufs;
    }

    // A gate on loudness or true peak needs them measured.
    options.loudness = options.loudness || options.failIfLoudnessOutside || options.failIfTruePeakAboveDbtp
                         || options.failIfLoudnessRangeAboveLu || options.failIfMomentaryAboveLufs || options.failIfShortTermAboveLufs;

    result.error = checkOutputs (options);
    return result;
}

int defaultJobs()
{
    // The processors this process may run on: a container or taskset may allow fewer than the
    // machine has.
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    const auto processors = sched_getaffinity (0, sizeof (allowed), &allowed) == 0 ? CPU_COUNT (&allowed)
                                                                                  : juce::SystemStats::getNumCpus();

    // The last minute's load average counts the processors other work keeps busy.
    double load[1] {};
    const auto busy = getloadavg (load, 1) == 1 ? load[0] : 0.0;

    return juce::jlimit (1, juce::jmin (processors, maximumJobs), (int) std::lround ((double) processors - busy));
}

juce::String usageText()
{
    return R"(Usage: quorlen-meter [OPTION]... FILE...
  or:  quorlen-meter [OPTION]... --demo [FILE]...

Measures audio files with the Quorlen VST3 plug-in itself: loads the bundle, streams each
file through it at the file's sample rate and reads its nine meters as a host does.
Reads WAV (also streamed, RF64 and W64), AIFF, FLAC, Ogg Vorbis and Opus, MP3 and the other
formats libsndfile reads; "-" reads standard input. A mono file is fed to both channels.
Without a FILE and without --demo, nothing is measured and the exit status is 3.

Input:
  --demo                     measure a built-in demo signal of 20 seconds that shows every
                             reading (before any FILE)

Plug-in and processing:
  --plugin PATH              the Quorlen bundle to load (default: the one built with this tool)
  --block-size N             samples per process call (default 512)
  --jobs N                   measure N files at once, each with its own plug-in instance
                             (default: the processors the machine's load leaves idle, at
                             least 1, never more than the files); the outputs keep the
                             command line's order
  --channels A,B             the two channels the plug-in measures, counted from 1 (default:
                             a stereo file's two, a mono file's one twice, a surround file's
                             L and R); loudness and true peak always cover every channel
  --layout LAYOUT            the loudspeaker of each channel, for the loudness's weights,
                             instead of the file's own: mono, stereo, 3.0, quad, 5.0, 5.1
                             (L R C LFE Ls Rs), 6.1, 7.1 (L R C LFE Lrs Rrs Ls Rs), or the
                             labels in the file's order, as in L,C,R,Ls,Rs,LFE. Without it:
                             a WAV's channel mask, FLAC's, Vorbis's and Opus's own order, else
                             the standard order for the count
  --peak-hold SECONDS        the plug-in's Peak Hold (default: the plug-in's own, 1 s)
  --decay DB_PER_S           the plug-in's Decay Speed (default: the plug-in's own, 24 dB/s)

Output:
  --interval MS              time between table rows (default 500); the last row is the end
  --summary                  print only each file's summary, not the table
  --loudness                 also measure loudness (EBU R128, ITU-R BS.1770) and true peak,
                             with libebur128. It takes most of the run's time, so it runs only
                             when asked for or when a loudness or true peak gate needs it. Not
                             measured below 3364 Hz; approximate, with a warning, below 20 kHz
  --quiet, -q                print nothing but errors and failures (the exit status still
                             tells); outputs given "-" still go to standard output
  --csv FILE                 write every row of every file as CSV
  --summary-csv FILE         write one CSV row per file: its summary, as the JSON has it
  --json FILE                write rows, summaries and errors as JSON (schema in the docs)
                             For --csv, --summary-csv and --json, "-" is standard output (the
                             table and summaries then go to standard error); only one of them
                             can take it. A regular FILE is replaced only if it is empty or
                             an earlier output of the same kind (CSV, JSON, PNG): whole once
                             complete, or else left as it was. A symbolic link is followed and
                             stays a link. A device or FIFO is written through.
  --report FILE.png          draw the meters over time above a snapshot of the plug-in's
                             editor at the file's loudest moment; with several files, one picture
                             each, named FILE-<input name>.png (needs an X display, or Xvfb)

Gates for pipelines:
  --fail-if-out-of-phase PERCENT  fail a file that is out of phase for more than PERCENT of its time
  --phase-threshold CORR          out of phase means a correlation below CORR, from -1 to +1
                                  (default -0.3: uncorrelated takes wander around 0, and at -0.3
                                  the mono sum starts to cancel audibly); the table's verdict
                                  column stays the editor's, which says OUT OF PHASE below -0.01
  --fail-if-peak-above DBFS       fail a file with a sample above DBFS on either channel: the
                                  exact sample peak the tool finds itself, not the plug-in's
                                  meters, so a float file's overs are caught (DBFS may be above 0)
  --fail-if-loudness-outside TARGET,TOLERANCE
                                  fail a file whose integrated loudness (EBU R128, ITU-R BS.1770)
                                  is not within TARGET +- TOLERANCE LUFS, as in -23,1 for -24 to
                                  -22 LUFS; a silent file has no loudness and fails
  --fail-if-true-peak-above DBTP  fail a file whose true peak (between the samples, 4x
                                  oversampled below 96 kHz) is above DBTP on either channel
  --fail-if-loudness-range-above LU
                                  fail a file whose loudness range (EBU Tech 3342) is above LU
  --fail-if-momentary-above LUFS
                                  fail a file whose momentary loudness (400 ms) is ever above LUFS
  --fail-if-short-term-above LUFS
                                  fail a file whose short-term loudness (3 s) is ever above LUFS
  --fail-if-clipped-samples-above N
                                  fail a file with more than N clipped samples (at full scale
                                  or beyond) on either channel; 0 fails a file with any
  --spec NAME                     set the gates a delivery standard states: ebu-r128,
                                  ebu-r128-live, ebu-r128-s1, atsc-a85, spotify, apple-music,
                                  youtube or amazon-music. A gate option given as well sets
                                  that gate instead, before or after --spec. "--spec list"
                                  prints each preset's limits and its source
  --allow-non-finite              only warn about NaN or infinite samples; without it a file
                                  holding any fails, as a gate does

  -h, --help                 show this text
  --version                  show the version

Besides the plug-in's meters, the tool counts in each channel's samples itself and exactly: the
sample peak (over the file and over each row), samples at full scale or beyond (clipped), above
it (overs, float files only), NaN and infinite samples, and the DC offset. They are printed under
"from the samples", and named "toolSamples" and "toolSamplePeak" in JSON and "tool_" in CSV.
With --loudness (or a loudness or true peak gate) it also measures, with libebur128, loudness
as EBU R128 and ITU-R BS.1770 define it: integrated loudness, loudness range, the maximum
momentary and short-term loudness, and the true peak of each channel; printed under "loudness",
named "toolLoudness" in JSON and "tool_" in CSV (each row: momentary, short-term, integrated so
far, and the row's true peak of the two measured channels). Loudness covers every channel as
BS.1770 weighs it: the LFE is left out, the surrounds beside the listener (5.1's Ls and Rs,
7.1's side pair) count 1.41 times (+1.5 dB) and every other channel once; a mono file counts as
one channel. True peak is measured on every channel, the LFE too. The summary
names the channels each figure covers.

The summary says when the true peak's maximum, the first and the worst clip and each stretch of
rows out of phase happened (h:mm:ss.mmm). The line of a failed gate says so too. In JSON they are
under "where" and "outOfPhaseStretches", in the summary CSV under "where.". With a loudness
target (a loudness gate or --spec), the summary also gives the gain that would bring the file to
it, and the true peak after that gain ("gainToTarget" in JSON).

Exit status: 0 when every file was measured and passed the gates, 1 when a file failed a gate
or holds NaN or infinite samples (unless --allow-non-finite), 2 when a file could not be
measured or an output could not be written, 3 when the command line is wrong or the plug-in
does not load. Of several files, 2 outranks 1: a file that could not be measured was not
checked at all, which a pipeline must not take for a checked file that failed. Interrupted, the
status is 128 + the signal's number (130 for SIGINT or Ctrl-C, 143 for SIGTERM, 129 for SIGHUP),
also while a report's editor is open. The CSV and JSON files are then not written, since every
output appears only once complete.
)";
}

} // namespace quorlen::meter
