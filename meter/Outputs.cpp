#include "Outputs.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlen::meter
{

//==============================================================================
namespace
{
/** The file a path names once every symbolic link on the way is followed, even when the last
    link points at a file that does not exist yet, into `followed`. Returns why it cannot be, or
    nothing: links that go round in a circle, or a link that leads to a name that is not UTF-8,
    since a juce::String made of such bytes overruns its buffer and a mended one names another
    file. The links are read here, as bytes, for that reason. */
juce::String followLinks (const juce::File& path, juce::File& followed)
{
    std::string name = path.getFullPathName().toStdString();
    bool stillALink = true;

    for (int hops = 0; hops < 40 && stillALink; ++hops)
    {
        std::array<char, PATH_MAX> target;
        const auto length = ::readlink (name.c_str(), target.data(), target.size());
        stillALink = length > 0 && (size_t) length < target.size();

        if (stillALink)
        {
            const std::string next (target.data(), (size_t) length);
            name = next.front() == '/' ? next : name.substr (0, name.rfind ('/') + 1) + next;
        }
    }

    if (char* real = ::realpath (name.c_str(), nullptr))
    {
        name = real;
        std::free (real);
    }
    else if (stillALink || errno == ELOOP)
    {
        return "its symbolic links go round in a circle";
    }

    if (! isWellFormedUtf8 (name.c_str()))
        return "a symbolic link on the way leads to a name that is not UTF-8";

    followed = juce::File (juce::String (juce::CharPointer_UTF8 (name.c_str())));
    return {};
}

juce::String errnoText (int error)
{
    return juce::String (juce::CharPointer_UTF8 (std::strerror (error)));
}

const juce::String interrupted { "interrupted" };

bool stopping (const std::function<bool()>& stopRequested)
{
    return stopRequested != nullptr && stopRequested();
}

/** Writes all of `data` to `fd`, however many calls it takes. Returns an error text or nothing.
    Told how to know of a stop, it waits for room in slices before each write and writes at most
    PIPE_BUF bytes, which a pipe with room takes without blocking, blocking descriptor or not
    (standard output is the caller's, so its mode is left alone): a reader that never reads cannot
    keep the run from stopping. */
juce::String writeAll (int fd, const char* data, size_t size, const std::function<bool()>& stopRequested = {})
{
    while (size > 0)
    {
        if (stopRequested != nullptr)
        {
            pollfd writable { fd, POLLOUT, 0 };
            int ready = 0;

            while ((ready = ::poll (&writable, 1, 100)) <= 0)
            {
                if (ready < 0 && errno != EINTR)
                    return errnoText (errno);

                if (stopping (stopRequested))
                    return interrupted;
            }
        }

        const auto written = ::write (fd, data, stopRequested != nullptr ? juce::jmin (size, (size_t) PIPE_BUF) : size);

        if (written < 0)
        {
            const auto writeError = errno;

            if (writeError != EINTR && writeError != EAGAIN)
                return errnoText (writeError);

            if (stopping (stopRequested))
                return interrupted;

            // Without a stop to look for, a descriptor opened without blocking still waits here
            // rather than spinning.
            if (writeError == EAGAIN)
            {
                pollfd writable { fd, POLLOUT, 0 };
                ::poll (&writable, 1, 100);
            }

            continue;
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
        openProblem = followLinks (target, resolved);

        if (openProblem.isEmpty())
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

    if (openProblem.isNotEmpty())
        return cannot + openProblem;

    if (out == nullptr)
        return cannot + "the folder " + resolved.getParentDirectory().getFullPathName() + " does not exist";

    if (out->getError().isNotEmpty())
        return cannot + out->getError();

    return {};
}

juce::String OutputFile::commit (const std::function<bool()>& stopRequested)
{
    if (auto error = getOpenError(); error.isNotEmpty())
        return error;

    if (kind != Kind::replacedWhole)
        return writeThrough (stopRequested);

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

juce::String OutputFile::writeThrough (const std::function<bool()>& stopRequested)
{
    const auto cannot = "cannot write " + getName() + ": ";
    const auto* data = static_cast<const char*> (held.getData());
    const auto size = held.getDataSize();

    if (kind == Kind::standardOutput)
    {
        std::fflush (stdout);

        if (auto error = writeAll (STDOUT_FILENO, data, size, stopRequested); error.isNotEmpty())
            return cannot + error;

        return {};
    }

    // No O_CREAT: the device or FIFO was there when the run began and must still be. Opened
    // without blocking, as a FIFO's open would block until a reader comes: it fails with ENXIO
    // until then, and is tried again in slices, so the run can still be stopped.
    const auto path = resolved.getFullPathName().toRawUTF8();
    int fd = -1;

    while ((fd = ::open (path, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
    {
        const auto openError = errno;
        struct stat info {};
        const auto waitingForReader = openError == EINTR
                                        || (openError == ENXIO && ::stat (path, &info) == 0 && S_ISFIFO (info.st_mode));

        if (! waitingForReader)
            return cannot + errnoText (openError);

        if (stopping (stopRequested))
            return cannot + interrupted;

        ::poll (nullptr, 0, 100);
    }

    auto error = writeAll (fd, data, size, stopRequested);

    if (::close (fd) != 0 && error.isEmpty())
        error = errnoText (errno);

    return error.isEmpty() ? juce::String() : cannot + error;
}

namespace
{
/** The first bytes of a regular file, following links. */
std::string leadingBytes (const juce::File& file, int count)
{
    juce::FileInputStream in (file);
    std::string bytes ((size_t) count, '\0');
    const auto got = in.openedOk() ? in.read (bytes.data(), count) : 0;
    bytes.resize ((size_t) juce::jmax (0, got));
    return bytes;
}

bool startsWith (const std::string& bytes, std::string_view prefix)
{
    return bytes.compare (0, prefix.size(), prefix) == 0;
}

/** How the tool's own files begin: the two CSV headers, the JSON's schema and tool members, a
    PNG's signature. */
bool isEarlierOutput (const std::string& bytes, OutputKind kind)
{
    switch (kind)
    {
        case OutputKind::csv:  return startsWith (bytes, "input,time_s,sample,") || startsWith (bytes, "input,error,format,");
        case OutputKind::json: return startsWith (bytes, "{\n  \"schemaVersion\": ")
                                   && bytes.find ("\n  \"tool\": \"quorlen-meter\",\n") != std::string::npos;
        case OutputKind::png:  return startsWith (bytes, "\x89PNG\r\n\x1a\n");
    }

    return false;
}

const char* kindName (OutputKind kind)
{
    switch (kind)
    {
        case OutputKind::csv:  return "a CSV file";
        case OutputKind::json: return "a JSON file";
        case OutputKind::png:  return "a PNG picture";
    }

    return "";
}
} // namespace

juce::String whyNotReplaceable (const juce::File& target, OutputKind kind, const juce::String& option)
{
    struct stat info {};

    if (::stat (target.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode) || info.st_size == 0)
        return {};

    if (isEarlierOutput (leadingBytes (target, 128), kind))
        return {};

    return option + " would replace " + target.getFullPathName() + ", which is not " + kindName (kind)
           + " that quorlen-meter wrote; nothing was written (remove the file to write there)";
}

juce::String writePngAtomically (const juce::Image& image, const juce::File& target,
                                 const std::function<bool()>& stopRequested)
{
    OutputFile file (target);

    if (auto error = file.getOpenError(); error.isNotEmpty())
        return error;

    juce::PNGImageFormat png;

    if (! png.writeImageToStream (image, file.stream()))
        return "cannot write " + target.getFullPathName() + ": encoding the PNG failed";

    return file.commit (stopRequested);
}

//==============================================================================
namespace
{
// Table and CSV columns, in the order a reader compares them: peaks beside held peaks, then RMS.
constexpr Meter levelColumns[] { Meter::peakL, Meter::peakR, Meter::holdL, Meter::holdR,
                                 Meter::rmsL, Meter::rmsR, Meter::midRms, Meter::sideRms };
constexpr const char* levelHeadings[] { "Peak L", "Peak R", "Hold L", "Hold R", "RMS L", "RMS R", "Mid", "Side" };

/** A figure for the text with a fixed number of decimals. */
juce::String number (double value, int decimals)
{
    // "-0.0000" reads as a sign where there is none.
    if (std::abs (value) < 0.5 * std::pow (10.0, -decimals))
        value = 0.0;

    return juce::String (value, decimals);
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

/** A sample peak in dBFS with two decimals, "-inf" for a silent channel, "+inf" for an infinite sample. */
juce::String samplePeakText (double magnitude)
{
    const auto dB = toDecibelsExactly (magnitude);

    if (std::isinf (dB))
        return dB > 0 ? "+inf" : "-inf";

    return juce::String (dB, 2);
}

juce::String signedFigure (float c)
{
    if (std::isnan (c))
        return "n/a";

    return (c > 0.0f ? "+" : "") + juce::String (c, 2);
}
} // namespace

juce::String clockText (double seconds)
{
    const auto totalMs = (juce::int64) std::llround (juce::jmax (0.0, seconds) * 1000.0);
    return juce::String (totalMs / 3600000) + ":" + juce::String ((totalMs / 60000) % 60).paddedLeft ('0', 2) + ":"
             + juce::String ((totalMs / 1000) % 60).paddedLeft ('0', 2) + "." + juce::String (totalMs % 1000).paddedLeft ('0', 3);
}

juce::String placeText (const Measurement& m, juce::int64 frame, size_t channel)
{
    return clockText (secondsAt (m, frame)) + (m.fileChannels == 1 ? juce::String() : channel == 0 ? " (left)" : " (right)");
}

juce::String channelLabel (const Measurement& m, size_t fileChannel)
{
    if (m.layout && fileChannel < m.layout->speakers.size())
        return m.layout->labelAt (fileChannel);

    return "channel " + juce::String ((int) fileChannel + 1);
}

juce::String filePlaceText (const Measurement& m, juce::int64 frame, size_t fileChannel)
{
    if (m.fileChannels <= 2)
        return placeText (m, frame, fileChannel);

    return clockText (secondsAt (m, frame)) + " (" + channelLabel (m, fileChannel) + ")";
}

juce::String loudnessCoverage (const Measurement& m)
{
    if (! m.layout)
        return "no channel: " + juce::String (m.fileChannels) + " channels in no standard layout";

    const auto leftOut = m.layout->leftOutLabels();
    return m.layout->countedLabels() + (leftOut.isEmpty() ? juce::String() : " (" + leftOut + " left out)")
             + ", " + m.layout->name() + " from " + describe (m.layout->source);
}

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
    // A stream, which grows its memory geometrically: a String appended to grows by exactly
    // what is added, and copies everything so far each time, so an hour of 10 ms rows took
    // hours.
    juce::MemoryOutputStream text;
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
    return text.toUTF8();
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

    // Of a surround file these are the plug-in's pair only; the loudness says what it covers.
    const auto pairOfMore = m.fileChannels <= 2 ? juce::String()
                          : " of " + channelLabel (m, (size_t) m.channels.first - 1) + " and " + channelLabel (m, (size_t) m.channels.second - 1)
                              + " (channels " + juce::String (m.channels.first) + " and " + juce::String (m.channels.second) + ")";

    return "  from the samples" + pairOfMore + ", counted by quorlen-meter itself (not the plug-in's meters):\n"
             + line ("sample peak", samplePeakText (f.peak[0]), samplePeakText (f.peak[1]), "dBFS")
             + counts ("clipped", f.clipped, "samples at full scale or beyond")
             + counts ("overs", f.overs, "samples above full scale")
             + counts ("NaN", f.nans, "samples")
             + counts ("infinite", f.infinities, "samples")
             + line ("DC offset", offset (0), offset (1), "of full scale")
             + (f.firstClip < 0 ? juce::String()
                                : "  " + padRight ("first clip", 16) + " " + placeText (m, f.firstClip, f.firstClipChannel) + "\n"
                                    + "  " + padRight ("worst clip", 16) + " " + placeText (m, f.worstClip, f.worstClipChannel)
                                    + ", " + samplePeakText (f.worstClipMagnitude) + " dBFS\n");
}

/** A loudness in LUFS or LU with one decimal, the resolution a loudness meter shows (so the
    line-up tone reads -23.0, as on a broadcaster's meter), "-inf" when there is none. A gate's
    message gives two decimals instead, so that a figure just outside a limit never reads as on it. */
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

    // A stereo file's true peaks are the left's and the right's, as its other figures are; a
    // surround file's are every channel's, each named.
    juce::String truePeaks;

    if (m.fileChannels <= 2)
    {
        const auto left = (size_t) m.channels.first - 1, right = (size_t) m.channels.second - 1;
        truePeaks = padLeft (samplePeakText (l.truePeakOf (left)), 8) + padLeft (samplePeakText (l.truePeakOf (right)), 8)
                      + "  dBTP (left, right), ";
    }
    else
    {
        for (size_t c = 0; c < l.truePeak.size(); ++c)
            truePeaks << " " << channelLabel (m, c) << " " << samplePeakText (l.truePeak[c]);

        truePeaks << "  dBTP, ";
    }

    const auto peakChannel = l.highestTruePeakChannel();
    return text + "  " + padRight ("loudness over", 16) + " " + loudnessCoverage (m) + "\n"
             + line ("integrated", loudnessText (l.integrated), l.channelsCounted == 1 ? "LUFS (one channel: mono)" : "LUFS")
             + line ("loudness range", juce::String (l.range, 1), "LU")
             + line ("max momentary", loudnessText (l.maxMomentary), "LUFS")
             + line ("max short-term", loudnessText (l.maxShortTerm), "LUFS")
             + "  " + padRight ("true peak", 16) + truePeaks + samplePeakText (l.highestTruePeak()) + " overall, over every channel\n"
             + (l.truePeakFrameOf (peakChannel) < 0
                    ? juce::String()
                    : "  " + padRight ("true peak at", 16) + " " + filePlaceText (m, l.truePeakFrameOf (peakChannel), peakChannel) + "\n")
             + (l.approximateBecause.isEmpty() ? juce::String() : "  warning: " + l.approximateBecause + "\n");
}
} // namespace


std::optional<GainToTarget> gainToTarget (const Measurement& m, const RunSettings& settings)
{
    if (! m.wasMeasured() || ! settings.loudnessTarget || ! m.loudness || ! m.loudness->measured)
        return std::nullopt;

    // A gain scales every sample, the interpolated ones too, so the true peak moves by the gain.
    const auto& l = *m.loudness;
    GainToTarget gain;
    gain.targetLufs = settings.loudnessTarget->targetLufs;
    gain.gainDb = std::isfinite (l.integrated) ? gain.targetLufs - l.integrated : std::numeric_limits<double>::quiet_NaN();
    gain.truePeakAfterDbtp = toDecibelsExactly (l.highestTruePeak()) + (gain.hasGain() ? gain.gainDb : 0.0);
    gain.truePeakLimitDbtp = settings.truePeakLimitDbtp;
    return gain;
}

juce::String describeGainToTarget (const GainToTarget& gain)
{
    const auto target = juce::String (gain.targetLufs, 1) + " LUFS";

    if (! gain.hasGain())
        return "none brings silence to " + target;

    const auto gainText = number (gain.gainDb, 1);
    auto text = "gain " + (gainText.startsWithChar ('-') ? gainText : "+" + gainText) + " dB to " + target + "; true peak would then be "
                  + (std::isfinite (gain.truePeakAfterDbtp) ? number (gain.truePeakAfterDbtp, 1) : juce::String ("-inf")) + " dBTP";

    if (gain.truePeakLimitDbtp)
        text << (gain.pushesTruePeakAboveLimit() ? ", above " : ", within ") << juce::String (*gain.truePeakLimitDbtp, 1);

    return text;
}

juce::String describeOutOfPhaseStretches (const Measurement& m, const OutOfPhaseStretches& phase)
{
    juce::StringArray longest;

    for (const auto& stretch : phase.longest (3))
        longest.add (clockText (secondsAt (m, stretch.start)) + " to " + clockText (secondsAt (m, stretch.end)));

    if (phase.found == 1)
        return "in 1 stretch of rows, " + longest[0];

    return "in " + juce::String ((juce::int64) phase.found) + " stretches of rows, the longest " + longest.joinIntoString (", ");
}

juce::String formatSummary (const Measurement& m, const RunSettings& settings)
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

    if (const auto phase = findOutOfPhaseStretches (m); phase.found > 0)
        text << "  " << padRight ("", 16) << describeOutOfPhaseStretches (m, phase) << "\n";

    if (m.failedOutOfPhaseGate)
        text << "  FAILED: out of phase for more than the allowed share of the time\n";

    text << formatSampleFacts (m);

    if (m.failedPeakGate)
        text << "  FAILED: a sample peaks above the allowed level\n";

    if (m.failedNonFiniteGate)
        text << "  FAILED: NaN or infinite samples\n";

    if (m.failedClippedGate)
        text << "  FAILED: more clipped samples than allowed\n";

    text << formatLoudness (m);

    if (const auto gain = gainToTarget (m, settings))
        text << "  " << padRight ("to target", 16) << " " << describeGainToTarget (*gain) << "\n";

    if (m.failedLoudnessGate)
        text << "  FAILED: integrated loudness outside the allowed range\n";

    if (m.failedTruePeakGate)
        text << "  FAILED: true peak above the allowed level\n";

    if (m.failedLoudnessRangeGate)
        text << "  FAILED: loudness range above the allowed range\n";

    if (m.failedMomentaryGate)
        text << "  FAILED: momentary loudness above the allowed level\n";

    if (m.failedShortTermGate)
        text << "  FAILED: short-term loudness above the allowed level\n";

    return text;
}

//==============================================================================
//==============================================================================
juce::String exactNumber (double value)
{
    if (! std::isfinite (value))
        return "null";

    // "-0" reads as a sign where there is none.
    if (juce::exactlyEqual (value, 0.0))
        return "0";

    char text[32];
    const auto end = std::to_chars (std::begin (text), std::end (text), value).ptr;
    return juce::String (text, (size_t) (end - text));
}

juce::String exactNumber (float value)
{
    if (! std::isfinite (value))
        return "null";

    if (juce::exactlyEqual (value, 0.0f))
        return "0";

    char text[32];
    const auto end = std::to_chars (std::begin (text), std::end (text), value).ptr;
    return juce::String (text, (size_t) (end - text));
}

namespace
{
/** The per-row CSV's figures: exact, with "inf" and "-inf" for infinities, which most tools read
    back as numbers (a silent channel's peak, no loudness yet). */
template <typename Number>
juce::String csvFigure (Number value)
{
    if (std::isinf (value))
        return value > 0 ? "inf" : "-inf";

    return exactNumber (value);
}

juce::String samplePeakCsv (double magnitude)
{
    return csvFigure (toDecibelsExactly (magnitude));
}

//==============================================================================
/** One value of the machine outputs, rendered once for JSON and once for the summary CSV, so the
    two cannot disagree: a number (exact, or null where it is not finite), a whole number, a text,
    a flag or nothing. */
class Value
{
public:
    static Value none()                         { return {}; }
    static Value of (float v)                   { return numberText (exactNumber (v)); }
    static Value of (double v)                  { return numberText (exactNumber (v)); }
    static Value count (juce::int64 v)          { return numberText (juce::String (v)); }
    static Value text (const juce::String& v)   { Value r; r.kind = Kind::text; r.content = v; return r; }
    static Value flag (bool v)                  { Value r; r.kind = Kind::flag; r.content = v ? "true" : "false"; return r; }

    /** An object of named values in JSON; in CSV, one field of "name value" pairs. */
    static Value object (const std::vector<std::pair<juce::String, Value>>& members)
    {
        juce::StringArray json, csv;

        for (const auto& [name, value] : members)
        {
            json.add ("\"" + juce::JSON::escapeString (name) + "\": " + value.json());
            csv.add (name + " " + (value.kind == Kind::null ? juce::String ("null") : value.content));
        }

        Value r;
        r.kind = Kind::object;
        r.content = "{ " + json.joinIntoString (", ") + " }";
        r.csvContent = csv.joinIntoString (" ");
        return r;
    }

    /** A level in dBFS from a linear magnitude: null for silence and for an infinite sample. */
    static Value decibels (double magnitude)    { return of (toDecibelsExactly (magnitude)); }

    /** A figure that does not exist in this run: null. */
    template <typename Number>
    static Value optional (const std::optional<Number>& v)  { return v ? of (*v) : none(); }

    juce::String json() const
    {
        switch (kind)
        {
            case Kind::null:    return "null";
            case Kind::text:    return "\"" + juce::JSON::escapeString (content) + "\"";
            case Kind::number:
            case Kind::object:
            case Kind::flag:    break;
        }

        return content;
    }

    /** An empty field where JSON has null. */
    juce::String csv() const
    {
        switch (kind)
        {
            case Kind::null:    return {};
            case Kind::text:    return csvField (content);
            case Kind::object:  return csvField (csvContent);
            case Kind::number:
            case Kind::flag:    break;
        }

        return content;
    }

private:
    enum class Kind { null, number, text, flag, object };

    static Value numberText (const juce::String& text)
    {
        Value r;

        if (text != "null")
        {
            r.kind = Kind::number;
            r.content = text;
        }

        return r;
    }

    Kind kind = Kind::null;
    juce::String content, csvContent;
};

struct Field
{
    const char* name;
    Value value;
};

/** A named object of fields in JSON (null as a whole when absent), or a run of columns in the
    summary CSV named "group.field" (empty when absent). Every input lists the same fields in the
    same order, whatever became of it, so the CSV's columns never shift. */
struct FieldGroup
{
    const char* name;       // nullptr for the input's own fields
    bool present;
    std::vector<Field> fields;
};

Value gateResult (bool gateSet, bool failed)
{
    if (! gateSet)
        return Value::none();

    return Value::text (failed ? "failed" : "passed");
}

FieldGroup inputFields (const Measurement& m)
{
    const auto measured = m.wasMeasured();
    const auto ifMeasured = [measured] (Value v) { return measured ? v : Value::none(); };

    return { nullptr, true, {
        { "input",            Value::text (m.name) },
        { "error",            measured ? Value::none() : Value::text (m.error) },
        { "format",           ifMeasured (Value::text (m.description)) },
        { "sampleRateHz",     ifMeasured (Value::of (m.sampleRate)) },
        { "lengthInSamples",  ifMeasured (Value::count (m.lengthInSamples)) },
        { "durationSeconds",  ifMeasured (Value::of ((double) m.lengthInSamples / m.sampleRate)) },
        { "fileChannels",     ifMeasured (Value::count (m.fileChannels)) },
        { "leftChannel",      ifMeasured (Value::count (m.channels.first)) },
        { "rightChannel",     ifMeasured (Value::count (m.channels.second)) },
    } };
}

/** The plug-in's meters over the file, as read after every block. */
FieldGroup meterSummaryFields (const Measurement& m)
{
    const auto& s = m.summary;

    return { "summary", m.wasMeasured(), {
        { "maxPeakLDbfs",       Value::of (s.maxPeak[0]) },
        { "maxPeakRDbfs",       Value::of (s.maxPeak[1]) },
        { "maxHoldLDbfs",       Value::of (s.maxHold[0]) },
        { "maxHoldRDbfs",       Value::of (s.maxHold[1]) },
        { "maxRmsLDbfs",        Value::of (s.maxRms[0]) },
        { "maxRmsRDbfs",        Value::of (s.maxRms[1]) },
        { "meanRmsLDbfs",       Value::of (s.meanRms[0]) },
        { "meanRmsRDbfs",       Value::of (s.meanRms[1]) },
        { "maxMidRmsDbfs",      Value::of (s.maxMid) },
        { "meanMidRmsDbfs",     Value::of (s.meanMid) },
        { "maxSideRmsDbfs",     Value::of (s.maxSide) },
        { "meanSideRmsDbfs",    Value::of (s.meanSide) },
        { "minCorrelation",     Value::of (s.minCorrelation) },
        { "meanCorrelation",    Value::of (s.meanCorrelation) },
        { "outOfPhasePercent",  Value::of (s.outOfPhasePercent) },
        { "silentPercent",      Value::of (s.silentPercent) },
    } };
}

/** The tool's own facts of the samples. A peak is null for a channel that is silent throughout or
    holds an infinite sample (the counts tell which). */
FieldGroup sampleFactFields (const Measurement& m)
{
    const auto& f = m.samples;

    return { "toolSamples", m.wasMeasured(), {
        { "measuredBy",             Value::text ("quorlen-meter") },
        { "peakLDbfs",              Value::decibels (f.peak[0]) },
        { "peakRDbfs",              Value::decibels (f.peak[1]) },
        { "clippedL",               Value::count (f.clipped[0]) },
        { "clippedR",               Value::count (f.clipped[1]) },
        { "oversL",                 Value::count (f.overs[0]) },
        { "oversR",                 Value::count (f.overs[1]) },
        { "nanL",                   Value::count (f.nans[0]) },
        { "nanR",                   Value::count (f.nans[1]) },
        { "infiniteL",              Value::count (f.infinities[0]) },
        { "infiniteR",              Value::count (f.infinities[1]) },
        { "dcOffsetL",              Value::of (f.dcOffset (0)) },
        { "dcOffsetR",              Value::of (f.dcOffset (1)) },
        { "firstNonFiniteSeconds",  f.firstNonFinite < 0 ? Value::none() : Value::of ((double) f.firstNonFinite / m.sampleRate) },
    } };
}

/** Every channel's true peak by its label, in the file's order. */
Value truePeaksByChannel (const Measurement& m, const LoudnessFacts& l)
{
    std::vector<std::pair<juce::String, Value>> members;

    for (size_t c = 0; c < l.truePeak.size(); ++c)
        members.emplace_back (channelLabel (m, c), Value::decibels (l.truePeak[c]));

    return Value::object (members);
}

/** The tool's own loudness figures; a loudness is null where there is none (silence). The group
    is absent when loudness was not asked for. */
FieldGroup loudnessFields (const Measurement& m)
{
    const auto l = m.loudness.value_or (LoudnessFacts {});
    const auto ifMeasured = [&l] (Value v) { return l.measured ? v : Value::none(); };

    return { "toolLoudness", m.wasMeasured() && m.loudness.has_value(), {
        { "measuredBy",        Value::text ("quorlen-meter") },
        { "library",           Value::text ("libebur128") },
        { "error",             l.measured ? Value::none() : Value::text (l.whyNot) },
        { "layout",            ifMeasured (m.layout ? Value::text (m.layout->name()) : Value::none()) },
        { "layoutFrom",        ifMeasured (m.layout ? Value::text (describe (m.layout->source)) : Value::none()) },
        { "channels",          ifMeasured (m.layout ? Value::text (m.layout->countedLabels()) : Value::none()) },
        { "channelsLeftOut",   ifMeasured (m.layout ? Value::text (m.layout->leftOutLabels()) : Value::none()) },
        { "channelsCounted",   ifMeasured (Value::count (l.channelsCounted)) },
        { "integratedLufs",    ifMeasured (Value::of (l.integrated)) },
        { "loudnessRangeLu",   ifMeasured (Value::of (l.range)) },
        { "maxMomentaryLufs",  ifMeasured (Value::of (l.maxMomentary)) },
        { "maxShortTermLufs",  ifMeasured (Value::of (l.maxShortTerm)) },
        { "truePeakLDbtp",     ifMeasured (Value::decibels (l.truePeakOf ((size_t) m.channels.first - 1))) },
        { "truePeakRDbtp",     ifMeasured (Value::decibels (l.truePeakOf ((size_t) m.channels.second - 1))) },
        { "truePeakDbtp",      ifMeasured (Value::decibels (l.highestTruePeak())) },
        { "truePeakChannel",   ifMeasured (l.truePeak.empty() ? Value::none() : Value::text (channelLabel (m, l.highestTruePeakChannel()))) },
        { "truePeaksDbtp",     ifMeasured (truePeaksByChannel (m, l)) },
    } };
}

/** When the figures a delivery is failed on happened, in seconds. */
FieldGroup whereFields (const Measurement& m)
{
    const auto& f = m.samples;
    const auto l = m.loudness.value_or (LoudnessFacts {});
    const auto seconds = [&m] (juce::int64 frame) { return frame < 0 ? Value::none() : Value::of (secondsAt (m, frame)); };
    const auto channel = [] (juce::int64 frame, size_t c) { return frame < 0 ? Value::none() : Value::text (c == 0 ? "L" : "R"); };
    const auto phase = findOutOfPhaseStretches (m);
    const auto longest = phase.longest (1);

    return { "where", m.wasMeasured(), {
        { "truePeakSeconds",   seconds (l.truePeakFrameOf (l.highestTruePeakChannel())) },
        { "truePeakLSeconds",  seconds (l.truePeakFrameOf ((size_t) m.channels.first - 1)) },
        { "truePeakRSeconds",  seconds (l.truePeakFrameOf ((size_t) m.channels.second - 1)) },
        { "firstClipSeconds",  seconds (f.firstClip) },
        { "firstClipChannel",  channel (f.firstClip, f.firstClipChannel) },
        { "worstClipSeconds",  seconds (f.worstClip) },
        { "worstClipChannel",  channel (f.worstClip, f.worstClipChannel) },
        { "worstClipDbfs",     f.worstClip < 0 ? Value::none() : Value::decibels (f.worstClipMagnitude) },
        { "outOfPhaseStretchCount",         Value::count ((juce::int64) phase.found) },
        { "longestOutOfPhaseStartSeconds",  longest.empty() ? Value::none() : Value::of (secondsAt (m, longest[0].start)) },
        { "longestOutOfPhaseEndSeconds",    longest.empty() ? Value::none() : Value::of (secondsAt (m, longest[0].end)) },
    } };
}

/** The gain to the loudness target; the group is absent without a target or a measured loudness. */
FieldGroup gainToTargetFields (const Measurement& m, const RunSettings& settings)
{
    const auto gain = gainToTarget (m, settings);
    const auto g = gain.value_or (GainToTarget {});

    return { "gainToTarget", gain.has_value(), {
        { "targetLufs",              Value::of (g.targetLufs) },
        { "gainDb",                  Value::of (g.gainDb) },
        { "truePeakAfterDbtp",       g.hasGain() ? Value::of (g.truePeakAfterDbtp) : Value::none() },
        { "truePeakLimitDbtp",       Value::optional (g.truePeakLimitDbtp) },
        { "truePeakAfterAboveLimit", g.hasGain() && g.truePeakLimitDbtp ? Value::flag (g.pushesTruePeakAboveLimit()) : Value::none() },
    } };
}

FieldGroup gateFields (const Measurement& m, const RunSettings& settings)
{
    return { "gates", m.wasMeasured(), {
        { "outOfPhase",  gateResult (settings.outOfPhaseLimitPercent.has_value(), m.failedOutOfPhaseGate) },
        { "peak",        gateResult (settings.peakLimitDbfs.has_value(), m.failedPeakGate) },
        { "nonFinite",   settings.allowNonFinite ? Value::text ("allowed") : gateResult (true, m.failedNonFiniteGate) },
        { "loudness",    gateResult (settings.loudnessTarget.has_value(), m.failedLoudnessGate) },
        { "truePeak",    gateResult (settings.truePeakLimitDbtp.has_value(), m.failedTruePeakGate) },
        { "loudnessRange", gateResult (settings.loudnessRangeLimitLu.has_value(), m.failedLoudnessRangeGate) },
        { "maxMomentary",  gateResult (settings.momentaryLimitLufs.has_value(), m.failedMomentaryGate) },
        { "maxShortTerm",  gateResult (settings.shortTermLimitLufs.has_value(), m.failedShortTermGate) },
        { "clipped",       gateResult (settings.clippedLimit.has_value(), m.failedClippedGate) },
    } };
}

/** Everything the JSON says of an input besides its notes and rows, in the JSON's order. */
std::vector<FieldGroup> summaryOf (const Measurement& m, const RunSettings& settings)
{
    return { inputFields (m), meterSummaryFields (m), sampleFactFields (m), loudnessFields (m), gateFields (m, settings),
             whereFields (m), gainToTargetFields (m, settings) };
}

/** A row's fields: the plug-in's nine meters as a host read them at the row's end, the editor's
    verdict, and the tool's own figures over the row's samples. */
std::vector<Field> rowFields (const Measurement& m, size_t index)
{
    const auto& row = m.rows[index];
    std::vector<Field> fields { { "timeSeconds", Value::of (secondsAt (m, row.endSample)) },
                                { "sample", Value::count (row.endSample) } };

    static const std::array<const char*, numMeters> names { "peakLDbfs", "peakRDbfs", "rmsLDbfs", "rmsRDbfs", "correlation",
                                                            "midRmsDbfs", "sideRmsDbfs", "holdLDbfs", "holdRDbfs" };

    for (int meter = 0; meter < numMeters; ++meter)
    {
        const auto v = row.reading.values[(size_t) meter];
        fields.push_back ({ names[(size_t) meter], Value::of ((Meter) meter == Meter::correlation ? toCorrelation (v) : toDecibels (v)) });
    }

    fields.push_back ({ "verdict", Value::text (verdictText (verdictOf (row.reading))) });
    fields.push_back ({ "toolSamplePeakLDbfs", Value::decibels (m.rowSamplePeaks[index][0]) });
    fields.push_back ({ "toolSamplePeakRDbfs", Value::decibels (m.rowSamplePeaks[index][1]) });

    const auto hasLoudness = index < m.rowLoudness.size();
    const auto l = hasLoudness ? m.rowLoudness[index] : RowLoudness {};
    const auto ifMeasured = [hasLoudness] (Value v) { return hasLoudness ? v : Value::none(); };

    fields.push_back ({ "toolMomentaryLufs",       ifMeasured (Value::of (l.momentary)) });
    fields.push_back ({ "toolShortTermLufs",       ifMeasured (Value::of (l.shortTerm)) });
    fields.push_back ({ "toolIntegratedSoFarLufs", ifMeasured (Value::of (l.integratedSoFar)) });
    fields.push_back ({ "toolTruePeakLDbtp",       ifMeasured (Value::decibels (l.truePeakOf ((size_t) m.channels.first - 1))) });
    fields.push_back ({ "toolTruePeakRDbtp",       ifMeasured (Value::decibels (l.truePeakOf ((size_t) m.channels.second - 1))) });
    return fields;
}

juce::String jsonMembers (const std::vector<Field>& fields, const juce::String& separator)
{
    juce::StringArray members;

    for (const auto& field : fields)
        members.add ("\"" + juce::String (field.name) + "\": " + field.value.json());

    return members.joinIntoString (separator);
}
} // namespace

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
        line << name << "," << exactNumber (secondsAt (m, row.endSample)) << "," << row.endSample;

        for (auto meter : levelColumns)
            line << "," << exactNumber (toDecibels (row.reading[meter]));

        line << "," << exactNumber (toCorrelation (row.reading[Meter::correlation]))
             << "," << verdictText (verdictOf (row.reading))
             << "," << samplePeakCsv (m.rowSamplePeaks[i][0]) << "," << samplePeakCsv (m.rowSamplePeaks[i][1]);

        // The columns stay, empty, when loudness was not asked for, so every row has them all.
        if (i >= m.rowLoudness.size())
            line << ",,,,,";
        else
        {
            const auto& l = m.rowLoudness[i];
            line << "," << csvFigure (l.momentary) << "," << csvFigure (l.shortTerm) << "," << csvFigure (l.integratedSoFar)
                 << "," << samplePeakCsv (l.truePeakOf ((size_t) m.channels.first - 1))
                 << "," << samplePeakCsv (l.truePeakOf ((size_t) m.channels.second - 1));
        }

        out << line << "\n";
    }
}

//==============================================================================
SummaryCsvWriter::SummaryCsvWriter (juce::OutputStream& stream, const RunSettings& runSettings)
    : out (stream), settings (runSettings)
{
    // The header comes from the fields of an input that was not measured: the same names in the
    // same order as every row's.
    Measurement nothing;
    nothing.error = "-";
    juce::StringArray names;

    for (const auto& group : summaryOf (nothing, settings))
        for (const auto& field : group.fields)
            names.add (group.name == nullptr ? juce::String (field.name) : juce::String (group.name) + "." + field.name);

    out << names.joinIntoString (",") << "\n";
}

void SummaryCsvWriter::add (const Measurement& m)
{
    juce::StringArray cells;

    for (const auto& group : summaryOf (m, settings))
        for (const auto& field : group.fields)
            cells.add (group.present ? field.value.csv() : juce::String());

    out << cells.joinIntoString (",") << "\n";
}

//==============================================================================
JsonWriter::JsonWriter (juce::OutputStream& stream, const RunSettings& runSettings)
    : out (stream), settings (runSettings)
{
    const auto& s = settings;
    const auto loudnessTarget = s.loudnessTarget ? "{ " + jsonMembers ({ { "targetLufs", Value::of (s.loudnessTarget->targetLufs) },
                                                                          { "toleranceLu", Value::of (s.loudnessTarget->toleranceLu) } }, ", ")
                                                       + " }"
                                                 : juce::String ("null");

    out << "{\n  " << jsonMembers ({ { "schemaVersion", Value::count (jsonSchemaVersion) },
                                      { "tool", Value::text ("quorlen-meter") },
                                      { "toolVersion", Value::text (s.toolVersion) },
                                      { "plugin", Value::text (s.plugin) },
                                      { "pluginVersion", Value::text (s.pluginVersion) } }, ",\n  ")
        << ",\n  \"settings\": {\n    "
        << jsonMembers ({ { "blockSize", Value::count (s.blockSize) },
                          { "intervalMs", Value::of (s.intervalMs) },
                          { "peakHoldSeconds", Value::of (s.peakHoldSeconds) },
                          { "decayDbPerSecond", Value::of (s.decayDbPerSecond) },
                          { "phaseThreshold", Value::of (s.phaseThreshold) },
                          { "loudness", Value::flag (s.loudness) },
                          { "failIfOutOfPhasePercent", Value::optional (s.outOfPhaseLimitPercent) },
                          { "failIfPeakAboveDbfs", Value::optional (s.peakLimitDbfs) },
                          { "allowNonFinite", Value::flag (s.allowNonFinite) } }, ",\n    ")
        << ",\n    \"failIfLoudnessOutside\": " << loudnessTarget
        << ",\n    " << jsonMembers ({ { "failIfTruePeakAboveDbtp", Value::optional (s.truePeakLimitDbtp) },
                                      { "failIfLoudnessRangeAboveLu", Value::optional (s.loudnessRangeLimitLu) },
                                      { "failIfMomentaryAboveLufs", Value::optional (s.momentaryLimitLufs) },
                                      { "failIfShortTermAboveLufs", Value::optional (s.shortTermLimitLufs) },
                                      { "failIfClippedSamplesAbove", s.clippedLimit ? Value::count (*s.clippedLimit) : Value::none() },
                                      { "spec", s.presetName.isEmpty() ? Value::none() : Value::text (s.presetName) } }, ",\n    ")
        << "\n  },\n  \"inputs\": [";
}

void JsonWriter::add (const Measurement& m)
{
    out << (first ? "\n" : ",\n") << "    {\n      ";
    first = false;

    const auto groups = summaryOf (m, settings);
    out << jsonMembers (groups.front().fields, ",\n      ");

    // An input that could not be measured whole has no figures, whatever was read before it failed.
    const auto measured = m.wasMeasured();
    juce::StringArray notes;

    for (const auto& note : measured ? m.notes : juce::StringArray())
        notes.add (Value::text (note).json());

    if (measured && m.loudness && m.loudness->approximateBecause.isNotEmpty())
        notes.add (Value::text (m.loudness->approximateBecause).json());

    out << ",\n      \"notes\": [" << notes.joinIntoString (", ") << "]";

    for (size_t g = 1; g < groups.size(); ++g)
    {
        const auto& group = groups[g];
        out << ",\n      \"" << group.name << "\": "
            << (group.present ? "{\n        " + jsonMembers (group.fields, ",\n        ") + "\n      }" : juce::String ("null"));
    }

    // Every stretch, each in a line's worth of text.
    juce::StringArray stretches;

    if (measured)
        for (const auto& stretch : findOutOfPhaseStretches (m).stretches)
            stretches.add ("{ " + jsonMembers ({ { "startSeconds", Value::of (secondsAt (m, stretch.start)) },
                                                 { "endSeconds", Value::of (secondsAt (m, stretch.end)) } }, ", ") + " }");

    out << ",\n      \"outOfPhaseStretches\": [" << (stretches.isEmpty() ? juce::String() : "\n        " + stretches.joinIntoString (",\n        ") + "\n      ")
        << "]";

    // A row to a line: long, but one line per moment of the file.
    out << ",\n      \"rows\": [";

    const auto numRows = measured ? m.rows.size() : 0;

    for (size_t i = 0; i < numRows; ++i)
        out << (i > 0 ? ",\n" : "\n") << "        { " << jsonMembers (rowFields (m, i), ", ") << " }";

    out << (numRows == 0 ? "]\n    }" : "\n      ]\n    }");
}

void JsonWriter::finish (int exitStatus)
{
    out << "\n  ],\n  \"exitStatus\": " << exitStatus << "\n}\n";
}

} // namespace quorlen::meter
