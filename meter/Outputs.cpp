#include "Outputs.h"

#include <juce_graphics/juce_graphics.h>

#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlen::meter
{

//==============================================================================
namespace
{
/** The file a path names once every symbolic link on the way is followed, even when the last
    link points at a file that does not exist yet. */
juce::File followLinks (const juce::File& path)
{
    auto file = path;

    for (int hops = 0; hops < 40 && file.isSymbolicLink(); ++hops)
        file = file.getLinkedTarget();

    if (char* real = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
    {
        const juce::File resolved { juce::String (juce::CharPointer_UTF8 (real)) };
        std::free (real);
        return resolved;
    }

    return file;
}

juce::String errnoText (int error)
{
    return juce::String (juce::CharPointer_UTF8 (std::strerror (error)));
}

/** Writes all of `data` to `fd`, however many calls it takes. Returns an error text or nothing. */
juce::String writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto written = ::write (fd, data, size);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            return errnoText (errno);
        }

        data += written;
        size -= (size_t) written;
    }

    return {};
}
} // namespace

//==============================================================================
/** Writes every byte to a file or reports why not. JUCE's FileOutputStream notices only a write
    that fails outright: a short one, as a full disk or a file size limit gives, passes as success
    and leaves a truncated file. */
class DescriptorOutputStream final : public juce::OutputStream
{
public:
    explicit DescriptorOutputStream (const juce::File& file)
        : fd (::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666))
    {
        if (fd < 0)
            error = errnoText (errno);
    }

    ~DescriptorOutputStream() override
    {
        if (fd >= 0)
            ::close (fd);
    }

    bool write (const void* data, size_t numBytes) override
    {
        const auto* bytes = static_cast<const char*> (data);
        pending.insert (pending.end(), bytes, bytes + numBytes);
        position += (juce::int64) numBytes;

        if (pending.size() >= bufferSize)
            flush();

        return error.isEmpty();
    }

    void flush() override
    {
        if (error.isEmpty() && fd >= 0)
            error = writeAll (fd, pending.data(), pending.size());

        pending.clear();
    }

    juce::int64 getPosition() override          { return position; }
    bool setPosition (juce::int64) override     { return false; }

    /** Empty while every byte so far has been written. */
    const juce::String& getError() const noexcept  { return error; }

    /** Writes what is left, makes it durable before it is renamed into place, and closes. Returns
        an error text or nothing. */
    juce::String finish()
    {
        flush();

        if (error.isEmpty() && ::fsync (fd) != 0)
            error = errnoText (errno);

        if (::close (std::exchange (fd, -1)) != 0 && error.isEmpty())
            error = errnoText (errno);

        return error;
    }

private:
    static constexpr size_t bufferSize = 65536;
    int fd = -1;
    std::vector<char> pending;
    juce::int64 position = 0;
    juce::String error;
};

OutputFile::OutputFile() = default;

OutputFile::OutputFile (const juce::File& targetFile) : target (targetFile), resolved (targetFile)
{
    // stat follows every link, the kernel's own /dev/stdout and /proc/self/fd ones included,
    // which name a pipe or a terminal that no path leads back to.
    struct stat info {};

    if (::stat (target.getFullPathName().toRawUTF8(), &info) != 0 || S_ISREG (info.st_mode))
    {
        resolved = followLinks (target);
        openReplacement (resolved);
    }
    else
    {
        kind = S_ISDIR (info.st_mode) ? Kind::folder : Kind::writtenThrough;
    }
}

std::unique_ptr<OutputFile> OutputFile::forTarget (const OutputTarget& t)
{
    if (! t.standardOutput)
        return std::make_unique<OutputFile> (t.file);

    std::unique_ptr<OutputFile> file (new OutputFile());
    file->kind = Kind::standardOutput;
    return file;
}

void OutputFile::openReplacement (const juce::File& file)
{
    kind = Kind::replacedWhole;
    temporary = std::make_unique<juce::TemporaryFile> (file, juce::TemporaryFile::useHiddenFile);

    if (file.getParentDirectory().isDirectory())
        out = std::make_unique<DescriptorOutputStream> (temporary->getFile());
}

OutputFile::~OutputFile()
{
    out.reset();   // closed before the TemporaryFile deletes what was not committed
}

juce::String OutputFile::getName() const
{
    return kind == Kind::standardOutput ? juce::String ("standard output") : target.getFullPathName();
}

juce::OutputStream& OutputFile::stream() noexcept
{
    if (kind == Kind::replacedWhole && out != nullptr)
        return *out;

    return held;
}

juce::String OutputFile::getOpenError() const
{
    const auto cannot = "cannot write " + getName() + ": ";

    switch (kind)
    {
        case Kind::standardOutput:
            return {};

        case Kind::folder:
            return cannot + "it is a folder";

        case Kind::writtenThrough:
            // Opening a FIFO would wait for its reader, so only the permission is checked now.
            return ::access (resolved.getFullPathName().toRawUTF8(), W_OK) == 0 ? juce::String()
                                                                                : cannot + errnoText (errno);

        case Kind::replacedWhole:
            break;
    }

    if (out == nullptr)
        return cannot + "the folder " + resolved.getParentDirectory().getFullPathName() + " does not exist";

    if (out->getError().isNotEmpty())
        return cannot + out->getError();

    return {};
}

juce::String OutputFile::commit()
{
    if (auto error = getOpenError(); error.isNotEmpty())
        return error;

    if (kind != Kind::replacedWhole)
        return writeThrough();

    const auto cannot = "cannot write " + getName() + ": ";
    const auto error = out->finish();
    out.reset();

    if (error.isNotEmpty())
        return cannot + error;

    if (resolved.isDirectory())
        return cannot + "it is a folder";

    // A file that is replaced keeps the permissions its owner gave it.
    struct stat info {};

    if (::stat (resolved.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode))
        ::chmod (temporary->getFile().getFullPathName().toRawUTF8(), info.st_mode & 07777);

    if (! temporary->overwriteTargetFileWithTemporary())
        return cannot + "renaming the finished file into place failed";

    return {};
}

juce::String OutputFile::writeThrough()
{
    const auto cannot = "cannot write " + getName() + ": ";
    const auto* data = static_cast<const char*> (held.getData());
    const auto size = held.getDataSize();

    if (kind == Kind::standardOutput)
    {
        std::fflush (stdout);

        if (auto error = writeAll (STDOUT_FILENO, data, size); error.isNotEmpty())
            return cannot + error;

        return {};
    }

    // No O_CREAT: the device or FIFO was there when the run began and must still be.
    const auto fd = ::open (resolved.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);

    if (fd < 0)
        return cannot + errnoText (errno);

    auto error = writeAll (fd, data, size);

    if (::close (fd) != 0 && error.isEmpty())
        error = errnoText (errno);

    return error.isEmpty() ? juce::String() : cannot + error;
}

juce::String writePngAtomically (const juce::Image& image, const juce::File& target)
{
    OutputFile file (target);

    if (auto error = file.getOpenError(); error.isNotEmpty())
        return error;

    juce::PNGImageFormat png;

    if (! png.writeImageToStream (image, file.stream()))
        return "cannot write " + target.getFullPathName() + ": encoding the PNG failed";

    return file.commit();
}

//==============================================================================
namespace
{
// Table and CSV columns, in the order a reader compares them: peaks beside held peaks, then RMS.
constexpr Meter levelColumns[] { Meter::peakL, Meter::peakR, Meter::holdL, Meter::holdR,
                                 Meter::rmsL, Meter::rmsR, Meter::midRms, Meter::sideRms };
constexpr const char* levelHeadings[] { "Peak L", "Peak R", "Hold L", "Hold R", "RMS L", "RMS R", "Mid", "Side" };

juce::String number (double value, int decimals)
{
    if (! std::isfinite (value))
        return "null";

    // "-0.0000" reads as a sign where there is none.
    if (std::abs (value) < 0.5 * std::pow (10.0, -decimals))
        value = 0.0;

    return juce::String (value, decimals);
}

juce::String jsonString (const juce::String& text)
{
    return "\"" + juce::JSON::escapeString (text) + "\"";
}

juce::String csvField (const juce::String& text)
{
    if (! text.containsAnyOf (",\"\r\n"))
        return text;

    return "\"" + text.replace ("\"", "\"\"") + "\"";
}

double secondsAt (const Measurement& m, juce::int64 sample)
{
    return (double) sample / m.sampleRate;
}

juce::String padLeft (const juce::String& text, int width)
{
    return juce::String::repeatedString (" ", juce::jmax (0, width - text.length())) + text;
}

juce::String padRight (const juce::String& text, int width)
{
    return text + juce::String::repeatedString (" ", juce::jmax (0, width - text.length()));
}

juce::String decibelsText (float dB)
{
    return juce::String (dB, 1);
}

juce::String gateResult (const std::optional<double>& limit, bool failed)
{
    if (! limit)
        return "null";

    return failed ? "\"failed\"" : "\"passed\"";
}

/** A sample peak in dBFS with two decimals, "-inf" for a silent channel, "+inf" for an infinite sample. */
juce::String samplePeakText (double magnitude)
{
    const auto dB = toDecibelsExactly (magnitude);

    if (std::isinf (dB))
        return dB > 0 ? "+inf" : "-inf";

    return juce::String (dB, 2);
}

/** The same for CSV, with four decimals; "inf" and "-inf" read back as numbers in most tools. */
juce::String samplePeakCsv (double magnitude)
{
    const auto dB = toDecibelsExactly (magnitude);

    if (std::isinf (dB))
        return dB > 0 ? "inf" : "-inf";

    return number (dB, 4);
}

/** A loudness for CSV with four decimals, "-inf" when there is none. */
juce::String loudnessCsv (double value)
{
    return std::isfinite (value) ? number (value, 4) : juce::String ("-inf");
}

juce::String signedFigure (float c)
{
    if (std::isnan (c))
        return "n/a";

    return (c > 0.0f ? "+" : "") + juce::String (c, 2);
}
} // namespace

juce::String levelFigure (float normalised)
{
    return juce::String (toDecibels (normalised), 1);
}

juce::String correlationFigure (float normalised)
{
    return signedFigure (toCorrelation (normalised));
}

juce::String formatTable (const Measurement& m, const RunSettings&)
{
    juce::String text;
    text << padLeft ("time", 9);

    for (auto* heading : levelHeadings)
        text << padLeft (heading, 8);

    text << padLeft ("Corr", 7) << "  " << padRight ("Verdict", 12) << "  |" << padLeft ("Smp L", 8) << padLeft ("Smp R", 8) << "\n";

    for (size_t i = 0; i < m.rows.size(); ++i)
    {
        const auto& row = m.rows[i];
        text << padLeft (formatTime (secondsAt (m, row.endSample)), 9);

        for (auto meter : levelColumns)
            text << padLeft (levelFigure (row.reading[meter]), 8);

        text << padLeft (correlationFigure (row.reading[Meter::correlation]), 7)
             << "  " << padRight (verdictText (verdictOf (row.reading)), 12) << "  |"
             << padLeft (samplePeakText (m.rowSamplePeaks[i][0]), 8)
             << padLeft (samplePeakText (m.rowSamplePeaks[i][1]), 8) << "\n";
    }

    text << "  Smp L, Smp R: the sample peak of each row's samples, found by quorlen-meter itself, not a plug-in meter\n";
    return text;
}

namespace
{
juce::String formatSampleFacts (const Measurement& m)
{
    const auto& f = m.samples;
    const auto line = [] (const char* label, const juce::String& left, const juce::String& right, const char* unit)
    {
        return "  " + padRight (label, 16) + padLeft (" " + left, 8) + padLeft (" " + right, 8) + "  " + unit + "\n";
    };
    const auto counts = [&line] (const char* label, const std::array<juce::int64, 2>& values, const char* unit)
    {
        return line (label, juce::String (values[0]), juce::String (values[1]), unit);
    };
    const auto offset = [&f] (size_t channel)
    {
        const auto text = number (f.dcOffset (channel), 4);
        return text.startsWithChar ('-') ? text : "+" + text;
    };

    return "  from the samples, counted by quorlen-meter itself (not the plug-in's meters):\n"
             + line ("sample peak", samplePeakText (f.peak[0]), samplePeakText (f.peak[1]), "dBFS")
             + counts ("clipped", f.clipped, "samples at full scale or beyond")
             + counts ("overs", f.overs, "samples above full scale")
             + counts ("NaN", f.nans, "samples")
             + counts ("infinite", f.infinities, "samples")
             + line ("DC offset", offset (0), offset (1), "of full scale");
}

/** A loudness in LUFS or LU with one decimal, "-inf" when there is none. */
juce::String loudnessText (double value)
{
    return std::isfinite (value) ? juce::String (value, 1) : juce::String ("-inf");
}

juce::String formatLoudness (const Measurement& m)
{
    if (! m.loudness)
        return {};

    const auto& l = *m.loudness;
    juce::String text = "  loudness, measured by quorlen-meter itself with libebur128 (EBU R128, ITU-R BS.1770):\n";

    if (! l.measured)
        return text + "  not measured: " + l.whyNot + "\n";

    const auto line = [] (const char* label, const juce::String& value, const char* unit)
    {
        return "  " + padRight (label, 16) + padLeft (value, 8) + "  " + unit + "\n";
    };

    return text + line ("integrated", loudnessText (l.integrated), l.channelsCounted == 1 ? "LUFS (one channel: mono)" : "LUFS")
             + line ("loudness range", juce::String (l.range, 1), "LU")
             + line ("max momentary", loudnessText (l.maxMomentary), "LUFS")
             + line ("max short-term", loudnessText (l.maxShortTerm), "LUFS")
             + "  " + padRight ("true peak", 16) + padLeft (samplePeakText (l.truePeak[0]), 8)
             + padLeft (samplePeakText (l.truePeak[1]), 8) + "  dBTP (left, right), "
             + samplePeakText (l.highestTruePeak()) + " overall\n";
}
} // namespace


juce::String formatSummary (const Measurement& m)
{
    const auto& s = m.summary;
    const auto pair = [] (const char* label, const std::array<float, 2>& values)
    {
        return "  " + padRight (label, 16) + padLeft (decibelsText (values[0]), 8)
                 + padLeft (decibelsText (values[1]), 8) + "  dBFS\n";
    };

    juce::String text;
    text << "  " << padRight ("summary", 16) << padLeft ("left", 8) << padLeft ("right", 8) << "\n"
         << pair ("max peak meter", s.maxPeak)
         << pair ("max held peak", s.maxHold)
         << pair ("max RMS", s.maxRms)
         << pair ("mean RMS", s.meanRms)
         << "  " << padRight ("", 16) << padLeft ("max", 8) << padLeft ("mean", 8) << "\n"
         << pair ("mid RMS", { s.maxMid, s.meanMid })
         << pair ("side RMS", { s.maxSide, s.meanSide });

    if (std::isnan (s.minCorrelation))
        text << "  " << padRight ("correlation", 16) << "none: silent throughout\n";
    else
        text << "  " << padRight ("correlation", 16) << "min " << signedFigure (s.minCorrelation)
             << ", mean " << signedFigure (s.meanCorrelation) << " over the "
             << juce::String (100.0 - s.silentPercent, 1) << " % of the time that is not silent\n";

    text << "  " << padRight ("out of phase", 16) << juce::String (s.outOfPhasePercent, 1)
         << " % of the time (correlation below " << juce::String (m.phaseThreshold, 2) << ")\n";

    if (m.failedOutOfPhaseGate)
        text << "  FAILED: out of phase for more than the allowed share of the time\n";

    text << formatSampleFacts (m);

    if (m.failedPeakGate)
        text << "  FAILED: a sample peaks above the allowed level\n";

    if (m.failedNonFiniteGate)
        text << "  FAILED: NaN or infinite samples\n";

    text << formatLoudness (m);

    if (m.failedLoudnessGate)
        text << "  FAILED: integrated loudness outside the allowed range\n";

    if (m.failedTruePeakGate)
        text << "  FAILED: true peak above the allowed level\n";

    return text;
}

//==============================================================================
CsvWriter::CsvWriter (juce::OutputStream& stream) : out (stream)
{
    out << "input,time_s,sample";

    for (auto meter : levelColumns)
        out << "," << meterId (meter) << "_dBFS";

    out << ",correlation,verdict,tool_samplePeakL_dBFS,tool_samplePeakR_dBFS"
           ",tool_momentary_LUFS,tool_shortTerm_LUFS,tool_integratedSoFar_LUFS,tool_truePeakL_dBTP,tool_truePeakR_dBTP\n";
}

void CsvWriter::add (const Measurement& m)
{
    const auto name = csvField (m.name);

    for (size_t i = 0; i < m.rows.size(); ++i)
    {
        const auto& row = m.rows[i];
        juce::String line;
        line << name << "," << number (secondsAt (m, row.endSample), 6) << "," << row.endSample;

        for (auto meter : levelColumns)
            line << "," << number (toDecibels (row.reading[meter]), 4);

        line << "," << number (toCorrelation (row.reading[Meter::correlation]), 4)
             << "," << verdictText (verdictOf (row.reading))
             << "," << samplePeakCsv (m.rowSamplePeaks[i][0]) << "," << samplePeakCsv (m.rowSamplePeaks[i][1]);

        // The columns stay, empty, when loudness was not asked for, so every row has them all.
        if (i >= m.rowLoudness.size())
            line << ",,,,,";
        else
        {
            const auto& l = m.rowLoudness[i];
            line << "," << loudnessCsv (l.momentary) << "," << loudnessCsv (l.shortTerm) << "," << loudnessCsv (l.integratedSoFar)
                 << "," << samplePeakCsv (l.truePeak[0]) << "," << samplePeakCsv (l.truePeak[1]);
        }

        out << line << "\n";
    }
}

//==============================================================================
JsonWriter::JsonWriter (juce::OutputStream& stream, const RunSettings& runSettings)
    : out (stream), settings (runSettings)
{
    out << "{\n  \"tool\": \"quorlen-meter\",\n"
        << "  \"plugin\": " << jsonString (settings.plugin) << ",\n"
        << "  \"settings\": { \"blockSize\": " << settings.blockSize
        << ", \"intervalMs\": " << number (settings.intervalMs, 3)
        << ", \"peakHold\": " << jsonString (settings.peakHold)
        << ", \"decaySpeed\": " << jsonString (settings.decaySpeed)
        << ", \"failIfOutOfPhasePercent\": " << number (settings.outOfPhaseLimitPercent.value_or (std::nan ("")), 3)
        << ", \"failIfPeakAboveDbfs\": " << number (settings.peakLimitDbfs.value_or (std::nan ("")), 3)
        << ", \"phaseThreshold\": " << number (settings.phaseThreshold, 3)
        << ", \"allowNonFinite\": " << (settings.allowNonFinite ? "true" : "false")
        << ", \"failIfLoudnessOutside\": "
        << (settings.loudnessTarget ? "{ \"targetLufs\": " + number (settings.loudnessTarget->targetLufs, 3)
                                        + ", \"toleranceLu\": " + number (settings.loudnessTarget->toleranceLu, 3) + " }"
                                    : juce::String ("null"))
        << ", \"failIfTruePeakAboveDbtp\": " << number (settings.truePeakLimitDbtp.value_or (std::nan ("")), 3) << " },\n"
        << "  \"inputs\": [";
}

namespace
{
/** The tool's own facts of the samples. A peak is null for a channel that is silent throughout or
    holds an infinite sample (JSON has no infinities; the counts tell which). */
juce::String sampleFactsJson (const Measurement& m)
{
    const auto& f = m.samples;
    const auto pair = [] (const char* name, const juce::String& left, const juce::String& right)
    {
        return juce::String ("\"") + name + "L\": " + left + ", \"" + name + "R\": " + right;
    };
    const auto counts = [&pair] (const char* name, const std::array<juce::int64, 2>& values)
    {
        return pair (name, juce::String (values[0]), juce::String (values[1]));
    };

    return "{ \"measuredBy\": \"quorlen-meter\", "
             + pair ("peakDbfs", number (toDecibelsExactly (f.peak[0]), 4), number (toDecibelsExactly (f.peak[1]), 4))
             + ",\n                       " + counts ("clipped", f.clipped) + ", " + counts ("overs", f.overs)
             + ",\n                       " + counts ("nan", f.nans) + ", " + counts ("infinite", f.infinities)
             + ",\n                       " + pair ("dcOffset", number (f.dcOffset (0), 6), number (f.dcOffset (1), 6))
             + ", \"firstNonFiniteSeconds\": "
             + (f.firstNonFinite < 0 ? juce::String ("null") : number ((double) f.firstNonFinite / m.sampleRate, 6)) + " }";
}

/** The tool's own loudness figures; a loudness is null where there is none (silence). */
juce::String loudnessJson (const LoudnessFacts& l)
{
    if (! l.measured)
        return "{ \"measuredBy\": \"quorlen-meter\", \"error\": " + jsonString (l.whyNot) + " }";

    return "{ \"measuredBy\": \"quorlen-meter\", \"library\": \"libebur128\", \"channelsCounted\": "
             + juce::String (l.channelsCounted)
             + ",\n                        \"integratedLufs\": " + number (l.integrated, 4)
             + ", \"loudnessRangeLu\": " + number (l.range, 4)
             + ", \"maxMomentaryLufs\": " + number (l.maxMomentary, 4)
             + ", \"maxShortTermLufs\": " + number (l.maxShortTerm, 4)
             + ",\n                        \"truePeakLDbtp\": " + number (toDecibelsExactly (l.truePeak[0]), 4)
             + ", \"truePeakRDbtp\": " + number (toDecibelsExactly (l.truePeak[1]), 4)
             + ", \"truePeakDbtp\": " + number (toDecibelsExactly (l.highestTruePeak()), 4) + " }";
}
} // namespace


void JsonWriter::add (const Measurement& m)
{
    out << (first ? "\n" : ",\n") << "    { \"input\": " << jsonString (m.name);
    first = false;

    if (! m.wasMeasured())
    {
        out << ", \"error\": " << jsonString (m.error) << " }";
        return;
    }

    const auto& s = m.summary;
    const auto level = [] (float dB) { return number (dB, 4); };

    out << ",\n      \"format\": " << jsonString (m.description)
        << ",\n      \"sampleRate\": " << number (m.sampleRate, 0)
        << ", \"lengthInSamples\": " << m.lengthInSamples
        << ", \"durationSeconds\": " << number ((double) m.lengthInSamples / m.sampleRate, 6)
        << ",\n      \"fileChannels\": " << m.fileChannels
        << ", \"channels\": [" << m.channels.first << ", " << m.channels.second << "]"
        << ",\n      \"notes\": [";

    for (int i = 0; i < m.notes.size(); ++i)
        out << (i > 0 ? ", " : "") << jsonString (m.notes[i]);

    out << "],\n      \"summary\": {"
        << " \"maxPeakL\": " << level (s.maxPeak[0]) << ", \"maxPeakR\": " << level (s.maxPeak[1])
        << ", \"maxHoldL\": " << level (s.maxHold[0]) << ", \"maxHoldR\": " << level (s.maxHold[1])
        << ",\n                   \"maxRmsL\": " << level (s.maxRms[0]) << ", \"maxRmsR\": " << level (s.maxRms[1])
        << ", \"meanRmsL\": " << level (s.meanRms[0]) << ", \"meanRmsR\": " << level (s.meanRms[1])
        << ",\n                   \"maxMidRms\": " << level (s.maxMid) << ", \"meanMidRms\": " << level (s.meanMid)
        << ", \"maxSideRms\": " << level (s.maxSide) << ", \"meanSideRms\": " << level (s.meanSide)
        << ",\n                   \"minCorrelation\": " << number (s.minCorrelation, 4)
        << ", \"meanCorrelation\": " << number (s.meanCorrelation, 4)
        << ", \"outOfPhasePercent\": " << number (s.outOfPhasePercent, 3)
        << ", \"silentPercent\": " << number (s.silentPercent, 3) << " },"
        << "\n      \"toolSamples\": " << sampleFactsJson (m)
        << ",\n      \"toolLoudness\": " << (m.loudness ? loudnessJson (*m.loudness) : juce::String ("null"))
        << ",\n      \"gates\": { \"outOfPhase\": " << gateResult (settings.outOfPhaseLimitPercent, m.failedOutOfPhaseGate)
        << ", \"peak\": " << gateResult (settings.peakLimitDbfs, m.failedPeakGate)
        << ", \"nonFinite\": " << (settings.allowNonFinite ? juce::String ("\"allowed\"") : gateResult (0.0, m.failedNonFiniteGate))
        << ", \"loudness\": " << gateResult (settings.loudnessTarget ? std::optional<double> (0.0) : std::nullopt, m.failedLoudnessGate)
        << ", \"truePeak\": " << gateResult (settings.truePeakLimitDbtp, m.failedTruePeakGate) << " },"
        << "\n      \"rows\": [";

    for (size_t i = 0; i < m.rows.size(); ++i)
    {
        const auto& row = m.rows[i];
        juce::String line;
        line << (i > 0 ? ",\n" : "\n") << "        { \"timeSeconds\": " << number (secondsAt (m, row.endSample), 6)
             << ", \"sample\": " << row.endSample;

        for (int meter = 0; meter < numMeters; ++meter)
        {
            const auto v = row.reading.values[(size_t) meter];
            line << ", \"" << meterId ((Meter) meter) << "\": "
                 << ((Meter) meter == Meter::correlation ? number (toCorrelation (v), 4) : level (toDecibels (v)));
        }

        line << ", \"verdict\": " << jsonString (verdictText (verdictOf (row.reading)))
             << ", \"toolSamplePeakL\": " << number (toDecibelsExactly (m.rowSamplePeaks[i][0]), 4)
             << ", \"toolSamplePeakR\": " << number (toDecibelsExactly (m.rowSamplePeaks[i][1]), 4);

        if (i < m.rowLoudness.size())
        {
            const auto& l = m.rowLoudness[i];
            line << ", \"toolMomentaryLufs\": " << number (l.momentary, 4) << ", \"toolShortTermLufs\": " << number (l.shortTerm, 4)
                 << ", \"toolIntegratedSoFarLufs\": " << number (l.integratedSoFar, 4)
                 << ", \"toolTruePeakLDbtp\": " << number (toDecibelsExactly (l.truePeak[0]), 4)
                 << ", \"toolTruePeakRDbtp\": " << number (toDecibelsExactly (l.truePeak[1]), 4);
        }

        line << " }";
        out << line;
    }

    out << "\n      ] }";
}

void JsonWriter::finish (int exitStatus)
{
    out << "\n  ],\n  \"exitStatus\": " << exitStatus << "\n}\n";
}

} // namespace quorlen::meter
