// The meter tool's command line.
#pragma once

#include "ChannelLayout.h"
#include "Readings.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace quorlen::meter
{

/** Two channels of a file, counted from 1 as a user counts them. */
struct ChannelPair
{
    int first = 1, second = 2;
};

/** Where --csv, --summary-csv or --json writes: a path, or standard output for "-". */
struct OutputTarget
{
    juce::File file;
    bool standardOutput = false;

    bool isSet() const noexcept  { return standardOutput || file != juce::File(); }
};

/** An integrated loudness and how far from it a file may be, both in LU(FS). */
struct LoudnessTarget
{
    double targetLufs = -23.0, toleranceLu = 1.0;

    bool holds (double integratedLufs) const noexcept
    {
        // Minus infinity (silence) and NaN both fall outside any target.
        return integratedLufs >= targetLufs - toleranceLu && integratedLufs <= targetLufs + toleranceLu;
    }
};

struct Options
{
    juce::File plugin;                          // the bundle to load; the built one when not given
    int blockSize = 512;
    std::optional<ChannelPair> channels;
    std::optional<ChannelLayout> layout;        // the loudspeakers of every file's channels, instead of the file's own
    std::optional<double> peakHoldSeconds;      // the plug-in's own default when not given
    std::optional<double> decayDbPerSecond;
    double intervalMs = 500.0;
    bool summaryOnly = false;
    bool quiet = false;                         // only errors and failures on the terminal
    OutputTarget csvOutput, summaryCsvOutput, jsonOutput;
    juce::File reportFile;
    std::optional<double> failIfOutOfPhasePercent;
    double phaseThreshold = defaultPhaseThreshold;  // the correlation below which time is out of phase
    std::optional<double> failIfPeakAboveDbfs;  // on the tool's own sample peak
    bool allowNonFinite = false;                // NaN or infinite samples warn instead of failing
    bool loudness = false;                      // measure loudness and true peak (the gates imply it)
    std::optional<LoudnessTarget> failIfLoudnessOutside;  // on the tool's integrated loudness
    std::optional<double> failIfTruePeakAboveDbtp;        // on the tool's true peak
    std::optional<double> failIfLoudnessRangeAboveLu;     // on the tool's loudness range
    std::optional<double> failIfMomentaryAboveLufs;       // on the largest momentary loudness
    std::optional<double> failIfShortTermAboveLufs;       // on the largest short-term loudness
    std::optional<juce::int64> failIfClippedSamplesAbove; // on either channel's clipped count
    juce::String presetName;                    // the --spec preset whose gates are set, if any
    bool listPresets = false;                   // --spec list
    std::optional<int> jobs;                    // inputs measured at once; see defaultJobs()
    juce::StringArray inputs;                   // as given
    bool demo = false;                          // measure the built-in demo signal first
    bool showHelp = false;
    bool showVersion = false;
};

/** Either options or the reason the command line cannot be used. */
struct ParsedCommandLine
{
    Options options;
    juce::String error;
};

/** Whether the bytes are well-formed UTF-8, as glibc's iconv judges it (overlong forms and
    surrogates are not). Only such text is safe in a juce::String: built from other bytes, its
    copy is sized by decoding, which some stray bytes cut short, and then takes every byte, past
    the end of what it allocated. So an argument that is not UTF-8, such as a file name in
    Latin-1, is refused before it becomes one. */
bool isWellFormedUtf8 (const char* bytes);

/** Reads the arguments after the program name. Options take their value as the next argument
    or after '='; "--" ends the options. */
ParsedCommandLine parseCommandLine (const juce::StringArray& arguments);

juce::String usageText();

/** The most --jobs accepts: each job holds a plug-in instance and two threads. */
constexpr int maximumJobs = 64;

/** How many inputs to measure at once when --jobs is not given: the processors this process may
    run on that the machine's recent load leaves idle, at least one. */
int defaultJobs();

} // namespace quorlen::meter
