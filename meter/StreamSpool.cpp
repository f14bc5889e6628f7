#include "StreamSpool.h"
#include "AudioHeaders.h"
#include "AudioInputSource.h"
#include "SndfileDecoder.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlen::meter
{
namespace
{
using Source = AudioInput::Source;

//==============================================================================
// Streams: standard input, FIFOs and devices, copied to a temporary file that has no name.
// Every reader then sees a file it can seek in (libsndfile 1.2 cannot read FLAC from a pipe at all,
// drops the last frames of RF64 and makes up lengths for WAV and W64 there), the length is known
// before the measurement starts, and a stream cut short is found as a file cut short is. Memory
// stays one buffer whatever the length; the disk holds the stream until the run moves on.

/** Enough for any real header, tags and cover art included: if libsndfile recognises nothing
    here, no more is copied, so a device like /dev/zero cannot fill the disk. */
constexpr juce::int64 bytesBeforeRecognising = 16 << 20;

juce::String temporaryDirectory()
{
    const auto* fromEnvironment = std::getenv ("TMPDIR");
    return fromEnvironment != nullptr && *fromEnvironment != 0 ? juce::String (fromEnvironment) : juce::String ("/tmp");
}

int makeUnnamedFile (const juce::String& directory)
{
    const auto fd = ::open (directory.toRawUTF8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);

    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;

    // A file system without O_TMPFILE: a named file, unlinked at once.
    auto pattern = (directory + "/quorlen-meter-input-XXXXXX").toStdString();
    const auto named = ::mkostemp (pattern.data(), O_CLOEXEC);

    if (named >= 0)
        ::unlink (pattern.c_str());

    return named;
}

bool writeAll (int fd, const char* bytes, size_t numBytes, juce::int64 offset)
{
    while (numBytes > 0)
    {
        const auto written = ::pwrite (fd, bytes, numBytes, (off_t) offset);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return false;

        bytes += written;
        numBytes -= (size_t) written;
        offset += written;
    }

    return true;
}

/** Once the first bytes are in: not audio at all, or a rate the plug-in never measures. */
juce::String checkStreamStart (int copy, juce::int64 numBytes)
{
    if (startsWithMpegAudio (HeaderBytes (copy, numBytes)))
        return {};

    const auto opening = openWithSndfile (copy);

    if (opening.error == SF_ERR_UNRECOGNISED_FORMAT)
        return whyNotOpened (opening);

    return opening.file != nullptr ? checkRate ((double) opening.info.samplerate) : juce::String();
}

/** Waits until a read from `fd` would not block: data, or the end of the stream. Returns false,
    with the reason in `error`, when the run is asked to stop. The wait is cut into short polls so
    that a stop is seen whichever thread the signal reached. */
bool waitUntilReadable (int fd, juce::String& error, const std::function<bool()>& shouldStop)
{
    for (;;)
    {
        if (shouldStop != nullptr && shouldStop())
        {
            error = "interrupted";
            return false;
        }

        pollfd wanted { fd, POLLIN, 0 };
        const auto ready = ::poll (&wanted, 1, 100);

        if (ready > 0)
            return true;

        if (ready < 0 && errno != EINTR)
        {
            error = "cannot be read: " + systemError (errno);
            return false;
        }
    }
}

/** Returns the copy's descriptor, or -1 with the reason in `error`. */
int copyStream (int fd, juce::String& error, const std::function<bool()>& shouldStop)
{
    const auto directory = temporaryDirectory();
    Source copy (makeUnnamedFile (directory));

    if (copy.fd < 0)
    {
        error = "cannot make a temporary file in " + directory + " to read it into: " + systemError (errno);
        return -1;
    }

    std::vector<char> buffer ((size_t) 1 << 20);
    juce::int64 copied = 0;
    bool recognised = false;

    for (;;)
    {
        if (! waitUntilReadable (fd, error, shouldStop))
            return -1;

        const auto numRead = ::read (fd, buffer.data(), buffer.size());

        if (numRead == 0)
            break;

        if (numRead < 0)
        {
            // A signal: the loop asks whether to stop, then reads on.
            if (errno == EINTR)
                continue;

            error = "cannot be read: " + systemError (errno);
            return -1;
        }

        if (! writeAll (copy.fd, buffer.data(), (size_t) numRead, copied))
        {
            error = "cannot be copied into a temporary file in " + directory + ": " + systemError (errno);
            return -1;
        }

        copied += numRead;

        if (! recognised && copied >= bytesBeforeRecognising)
        {
            if (error = checkStreamStart (copy.fd, copied); error.isNotEmpty())
                return -1;

            recognised = true;
        }
    }

    return std::exchange (copy.fd, -1);
}
} // namespace

std::unique_ptr<Source> openSource (const char* path, juce::String& error, const std::function<bool()>& shouldStop)
{
    // Opening a FIFO waits for its writer, in the kernel, where no stop request can reach it;
    // so it is opened without waiting, and the wait is done here instead.
    const auto fd = ::open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);

    if (fd < 0)
    {
        error = errno == ENOENT ? juce::String ("no such file") : "cannot be read: " + systemError (errno);
        return nullptr;
    }

    auto source = std::make_unique<Source> (fd);
    struct stat status {};

    // Until a writer has opened the FIFO there is nothing to read, not even its end: a read now
    // would find it empty. Once a writer has written, or has come and gone, there is.
    if (::fstat (fd, &status) == 0 && S_ISFIFO (status.st_mode) && ! waitUntilReadable (fd, error, shouldStop))
        return nullptr;

    const auto flags = ::fcntl (fd, F_GETFL);

    if (flags < 0 || ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        error = "cannot be read: " + systemError (errno);
        return nullptr;
    }

    return source;
}

std::unique_ptr<Source> makeSeekable (std::unique_ptr<Source> source, juce::String& error,
                                      const std::function<bool()>& shouldStop)
{
    struct stat status {};

    if (::fstat (source->fd, &status) != 0)
    {
        error = "cannot be read: " + systemError (errno);
        return nullptr;
    }

    if (S_ISDIR (status.st_mode))
    {
        error = "is a directory, not an audio file";
        return nullptr;
    }

    // From its current position, as any program reading its standard input does.
    if (S_ISREG (status.st_mode) && ::lseek (source->fd, 0, SEEK_CUR) == 0)
        return source;

    const auto copy = copyStream (source->fd, error, shouldStop);
    return copy >= 0 ? std::make_unique<Source> (copy) : nullptr;
}

} // namespace quorlen::meter
