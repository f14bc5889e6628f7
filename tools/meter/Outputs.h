// What the tool writes: the table and summary for a reader, CSV and JSON for machines, each
// file written under a temporary name and renamed into place only once it is complete.
#pragma once

#include "Measurement.h"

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
};

//==============================================================================
/** A file that appears under its name only when commit() succeeds; until then it is written
    beside it under a temporary name, which is deleted if the run ends any other way. */
class AtomicOutputFile
{
public:
    explicit AtomicOutputFile (const juce::File& target);
    ~AtomicOutputFile();

    /** Empty when the temporary file could be created, else the reason. */
    juce::String getOpenError() const;

    juce::OutputStream& stream() noexcept   { return *out; }

    /** Flushes, checks that every write succeeded and renames into place. */
    juce::String commit();

    const juce::File& getTarget() const noexcept  { return target; }

private:
    juce::File target;
    juce::TemporaryFile temporary;
    std::unique_ptr<juce::FileOutputStream> out;
};

/** Writes `image` as a PNG through an AtomicOutputFile. Returns an error text or nothing. */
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
