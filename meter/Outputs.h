// What the tool writes: the table and summary for a reader, CSV and JSON for machines, each
// file written under a temporary name and renamed into place only once it is complete.
#pragma once

#include "Measurement.h"
#include "Options.h"

namespace quorlen::meter
{

/** The settings every output repeats, as the plug-in reports them. */
struct RunSettings
{
    juce::String plugin;
    int blockSize = 512;
    double intervalMs = 500.0;
    juce::String peakHold, decaySpeed;            // the plug-in's texts: "1.00 s", "24.0 dB/s"
    std::optional<double> outOfPhaseLimitPercent, peakLimitDbfs;
    bool allowNonFinite = false;
    std::optional<LoudnessTarget> loudnessTarget;
    std::optional<double> truePeakLimitDbtp;
    double phaseThreshold = defaultPhaseThreshold;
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
        through to the device, FIFO or standard output. Returns an error text or nothing. */
    juce::String commit();

    /** The path as given, or "standard output". */
    juce::String getName() const;

private:
    enum class Kind { replacedWhole, writtenThrough, standardOutput, folder };

    OutputFile();
    void openReplacement (const juce::File& file);
    juce::String writeThrough();

    Kind kind = Kind::replacedWhole;
    juce::File target, resolved;
    std::unique_ptr<juce::TemporaryFile> temporary;
    std::unique_ptr<class DescriptorOutputStream> out;
    juce::MemoryOutputStream held;
};

/** Writes `image` as a PNG through an OutputFile. Returns an error text or nothing. */
juce::String writePngAtomically (const juce::Image& image, const juce::File& target);

//==============================================================================
/** The figures as the plug-in's texts have them: "-6.0" for a level, "+0.53" for a correlation. */
juce::String levelFigure (float normalised);
juce::String correlationFigure (float normalised);

/** The table of one measured input, a header line, its notes and one row per interval. */
juce::String formatTable (const Measurement&, const RunSettings&);

/** The summary block of one measured input, with the gates it failed. */
juce::String formatSummary (const Measurement&);

//==============================================================================
class CsvWriter
{
public:
    explicit CsvWriter (juce::OutputStream&);
    void add (const Measurement&);

private:
    juce::OutputStream& out;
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
