// What the tool writes: the table and summary for a reader, CSV and JSON for machines, each
// file written under a temporary name and renamed into place only once it is complete.
#pragma once

#include <cmath>
#include <functional>

#include "Measurement.h"
#include "Options.h"

namespace quorlen::meter
{

/** The version of the JSON's layout, and of the summary CSV's columns, which follow it. Raised
    whenever a field is renamed, removed or changes its meaning or unit; new fields keep it. */
constexpr int jsonSchemaVersion = 1;

/** The settings every output repeats, as the plug-in reports them. */
struct RunSettings
{
    juce::String toolVersion;
    juce::String plugin, pluginVersion;
    int blockSize = 512;
    double intervalMs = 500.0;
    juce::String peakHold, decaySpeed;            // the plug-in's texts: "1.00 s", "24.0 dB/s"
    double peakHoldSeconds = 0.0, decayDbPerSecond = 0.0;   // the same as numbers
    bool loudness = false;
    std::optional<double> outOfPhaseLimitPercent, peakLimitDbfs;
    bool allowNonFinite = false;
    std::optional<LoudnessTarget> loudnessTarget;
    std::optional<double> truePeakLimitDbtp;
    std::optional<double> loudnessRangeLimitLu, momentaryLimitLufs, shortTermLimitLufs;
    std::optional<juce::int64> clippedLimit;
    juce::String presetName;                      // the --spec preset, empty when none
    float phaseThreshold = defaultPhaseThreshold;   // single precision, as the summary compares it
};

//==============================================================================
/** An output that is written only once complete. A regular file (or a new one) is written beside
    its target under a temporary name and renamed into place by commit(), so it is replaced whole
    or not at all; the temporary file is deleted if the run ends any other way. A symbolic link is
    followed, so the file it points at is written and the link stays a link. A device, a FIFO or
    standard output cannot be renamed onto: what is written is kept in memory and written through
    to it by commit(). */
class OutputFile final
{
public:
    explicit OutputFile (const juce::File& target);
    static std::unique_ptr<OutputFile> forTarget (const OutputTarget&);
    ~OutputFile();

    /** Empty when the output can be written, else the reason. */
    juce::String getOpenError() const;

    juce::OutputStream& stream() noexcept;

    /** Finishes the output: checks that every write succeeded and renames into place, or writes
        through to the device, FIFO or standard output. Returns an error text or nothing. A wait
        to write through, as for a FIFO's reader, ends unwritten once `stopRequested` says so. */
    juce::String commit (const std::function<bool()>& stopRequested = {});

    /** The path as given, or "standard output". */
    juce::String getName() const;

private:
    enum class Kind { replacedWhole, writtenThrough, standardOutput, folder };

    OutputFile();
    void openReplacement (const juce::File& file);
    juce::String writeThrough (const std::function<bool()>& stopRequested);

    Kind kind = Kind::replacedWhole;
    juce::File target, resolved;
    juce::String openProblem;              // why the target cannot even be opened, when it cannot
    std::unique_ptr<juce::TemporaryFile> temporary;
    std::unique_ptr<class DescriptorOutputStream> out;
    juce::MemoryOutputStream held;
};

/** The kinds of file the tool writes, each recognisable by how it begins. */
enum class OutputKind { csv, json, png };

/** Why writing an output of `kind` to `target` would destroy a file that is not an earlier output
    of that kind (audio named by a mistyped command, say), or nothing: a new name, an empty file,
    an earlier output of the same kind, a device, a FIFO or a folder (which the writing itself
    refuses). A symbolic link is judged by the file it leads to. */
juce::String whyNotReplaceable (const juce::File& target, OutputKind kind, const juce::String& option);

/** Writes `image` as a PNG through an OutputFile. Returns an error text or nothing. */
juce::String writePngAtomically (const juce::Image& image, const juce::File& target,
                                 const std::function<bool()>& stopRequested = {});

//==============================================================================
/** The figures as the plug-in's texts have them: "-6.0" for a level, "+0.53" for a correlation. */
juce::String levelFigure (float normalised);
juce::String correlationFigure (float normalised);

/** A time as h:mm:ss.mmm ("0:01:23.456"), as a delivery's timecode is read. */
juce::String clockText (double seconds);

/** "0:00:05.001 (left)": where a channel's figure lies. */
juce::String placeText (const Measurement&, juce::int64 frame, size_t channel);

/** The label of one of the file's channels (counted from 0) as its layout names it, "L", "LFE";
    "channel N" where the file has no layout. */
juce::String channelLabel (const Measurement&, size_t fileChannel);

/** The time of a frame and the file's channel there: "0:01:02.500 (Ls)"; a stereo file's says
    "(left)" or "(right)", a mono file's nothing. */
juce::String filePlaceText (const Measurement&, juce::int64 frame, size_t fileChannel);

/** Which channels the loudness covers, in words: "L R C Ls Rs (LFE left out), 5.1 from the
    file's channel mask". */
juce::String loudnessCoverage (const Measurement&);

/** The gain that brings a file's integrated loudness to a target, and what it does to the true peak. */
struct GainToTarget
{
    double targetLufs = 0.0;
    double gainDb = 0.0;                       // NaN when the file has no loudness (silence)
    double truePeakAfterDbtp = 0.0;            // minus infinity for a silent file
    std::optional<double> truePeakLimitDbtp;   // the true-peak gate's, when one is set

    bool hasGain() const noexcept  { return std::isfinite (gainDb); }
    bool pushesTruePeakAboveLimit() const noexcept  { return hasGain() && truePeakLimitDbtp && truePeakAfterDbtp > *truePeakLimitDbtp; }
};

/** For a measured loudness and a target (a loudness gate's or a preset's), nothing otherwise. */
std::optional<GainToTarget> gainToTarget (const Measurement&, const RunSettings&);

/** "gain +3.2 dB to -23.0 LUFS; true peak would then be -0.4 dBTP, above -1.0". */
juce::String describeGainToTarget (const GainToTarget&);

/** "in 3 stretches of rows, the longest 0:00:08.000 to 0:00:12.000, ...": the longest three. */
juce::String describeOutOfPhaseStretches (const Measurement&, const OutOfPhaseStretches&);

/** The table of one measured input, a header line, its notes and one row per interval. */
juce::String formatTable (const Measurement&, const RunSettings&);

/** The summary block of one measured input, with the gates it failed. */
juce::String formatSummary (const Measurement&, const RunSettings&);

//==============================================================================
/** A number as JSON and CSV write it: the shortest text that reads back as the same float or
    double, so a reader gets exactly the figure the tool holds, the plug-in's single-precision
    meter levels included; "null" when it is not finite, "0" for either zero. */
juce::String exactNumber (double);
juce::String exactNumber (float);

/** Every row of every measured input, one CSV line each. */
class CsvWriter
{
public:
    explicit CsvWriter (juce::OutputStream&);
    void add (const Measurement&);

private:
    juce::OutputStream& out;
};

/** One CSV line per input with the summary the JSON gives it, under columns named as the JSON's
    fields ("summary.maxPeakLDbfs"); an empty field where the JSON has null. */
class SummaryCsvWriter
{
public:
    SummaryCsvWriter (juce::OutputStream&, const RunSettings&);
    void add (const Measurement&);

private:
    juce::OutputStream& out;
    RunSettings settings;
};

class JsonWriter
{
public:
    JsonWriter (juce::OutputStream&, const RunSettings&);
    void add (const Measurement&);
    void finish (int exitStatus);

private:
    juce::OutputStream& out;
    RunSettings settings;
    bool first = true;
};

} // namespace quorlen::meter
