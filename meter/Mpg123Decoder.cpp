#include "Mpg123Decoder.h"

#include <sys/stat.h>

#include <mpg123.h>

#include <mutex>

#include <unistd.h>

namespace quorlen::meter
{
namespace
{
void initialiseMpg123Once()
{
    static std::once_flag once;
    std::call_once (once, [] { mpg123_init(); });
}

struct Mpg123Deleter
{
    void operator() (mpg123_handle* handle) const noexcept
    {
        mpg123_close (handle);
        mpg123_delete (handle);
    }
};

class Mpg123Decoder final : public AudioInput::Decoder
{
public:
    /** Reads the stream's frame headers to the end for its exact length; on failure returns
        nullptr with the reason in `error`. `promisedFrames` is the frame count an encoder's
        Xing or Info header gives, when it gives one: a stream that holds fewer is cut short. */
    static std::unique_ptr<Mpg123Decoder> open (int fd, std::optional<juce::uint32> promisedFrames,
                                                AudioFormatFacts& facts, juce::String& error)
    {
        initialiseMpg123Once();
        int result = MPG123_OK;
        std::unique_ptr<mpg123_handle, Mpg123Deleter> handle (mpg123_new (nullptr, &result));

        if (handle == nullptr)
        {
            error = "cannot start the MPEG decoder: " + juce::String (mpg123_plain_strerror (result));
            return nullptr;
        }

        // Quiet: libmpg123 otherwise writes its own notes about damaged frames to standard error.
        mpg123_param (handle.get(), MPG123_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT, 0.0);
        ::lseek (fd, 0, SEEK_SET);

        long rate = 0;
        int channels = 0, encoding = 0;
        const auto damaged = [&handle, &error]
        {
            error = "damaged MPEG audio: " + juce::String (mpg123_strerror (handle.get()));
            return nullptr;
        };

        if (mpg123_open_fd (handle.get(), fd) != MPG123_OK || mpg123_getformat (handle.get(), &rate, &channels, &encoding) != MPG123_OK)
            return damaged();

        // Before the scan, the length is the header's, less the encoder's delay and padding.
        const auto promisedLength = mpg123_length (handle.get());

        if (mpg123_scan (handle.get()) != MPG123_OK)
            return damaged();

        // The scan counts the frames there are, and a cut, even within a frame, leaves fewer.
        if (const auto framesHeld = mpg123_framelength (handle.get());
            promisedFrames.value_or (0) > 0 && framesHeld < (off_t) *promisedFrames)
        {
            // Where the held frames end, as their share of the promised length. libmpg123 trims
            // the encoder's delay and padding only from a stream that reaches its promised end,
            // so its own length of a cut one counts them in, and a cut in the last frame read as
            // ending after the promise.
            const auto heldLength = (double) promisedLength * (double) juce::jmax ((off_t) 0, framesHeld) / (double) *promisedFrames;

            if (const auto bytesLeft = bytesAfterFrames (handle.get(), fd, framesHeld, *promisedFrames); bytesLeft > 0)
            {
                error = "damaged MPEG audio: its frames break off at " + formatTime (heldLength / (double) rate) + " of the "
                          + formatTime ((double) promisedLength / (double) rate) + " the header promises, with "
                          + juce::String (bytesLeft) + " bytes of the file still after the break";
                return nullptr;
            }

            error = "truncated: the header promises " + formatTime ((double) promisedLength / (double) rate)
                      + " of audio but the file ends at " + formatTime (heldLength / (double) rate);
            return nullptr;
        }

        if (encoding != MPG123_ENC_FLOAT_32)
        {
            error = "the MPEG decoder gives no 32-bit floating-point output here";
            return nullptr;
        }

        mpg123_frameinfo frame {};
        mpg123_info (handle.get(), &frame);

        facts.container = frame.layer == 3 ? "MP3" : "MPEG Layer " + juce::String (frame.layer == 2 ? "II" : "I");
        facts.encoding = {};
        facts.sampleRate = (double) rate;
        facts.numChannels = channels;
        facts.lengthInFrames = juce::jmax ((juce::int64) 0, (juce::int64) mpg123_length (handle.get()));
        facts.fullScaleCode = 1.0f;

        return std::unique_ptr<Mpg123Decoder> (new Mpg123Decoder (std::move (handle), rate, channels));
    }

    /** How many bytes of the file lie past the last of `framesHeld` frames, beyond what a frame
        cut in the middle and a trailing tag leave: 0 when the frames run to the file's end, as
        in a file cut short. The scan stops at the first bytes that hold no frame; in a cut file
        those are the end, in a damaged one the damage, with the rest of the file after it. */
    static juce::int64 bytesAfterFrames (mpg123_handle* handle, int fd, off_t framesHeld, juce::uint32 promisedFrames)
    {
        struct stat status {};

        if (framesHeld <= 0 || promisedFrames == 0 || ::fstat (fd, &status) != 0
            || mpg123_seek_frame (handle, framesHeld - 1, SEEK_SET) < 0)
            return 0;

        // Decoded on from there (a seek starts a few frames early, for Layer III's reservoir),
        // the reader stops where it finds no more frames: at the end of a cut file, or a little
        // past the damage, after searching for the next frame, in a damaged one.
        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t audioBytes = 0;

        for (int frames = 0; frames < 64 && mpg123_decode_frame (handle, &frameNumber, &audio, &audioBytes) == MPG123_OK; ++frames)
        {
        }

        const auto readUpTo = (juce::int64) mpg123_tell_stream (handle);
        mpg123_seek (handle, 0, SEEK_SET);

        if (readUpTo < 0)
            return 0;

        // Room for a frame of the promised count's average size, a cut one, and an ID3v1 tag.
        const auto averageFrame = (juce::int64) status.st_size / (juce::int64) promisedFrames;
        return juce::jmax ((juce::int64) 0, (juce::int64) status.st_size - readUpTo - averageFrame - 128);
    }

    int read (float* interleaved, int numFrames) override
    {
        const auto frameBytes = sizeof (float) * (size_t) numChannels;
        auto* bytes = reinterpret_cast<unsigned char*> (interleaved);
        size_t total = 0;
        const auto wanted = frameBytes * (size_t) numFrames;

        while (total < wanted)
        {
            size_t done = 0;
            const auto result = mpg123_read (handle.get(), bytes + total, wanted - total, &done);
            total += done;

            if (result == MPG123_OK)
                continue;

            if (result == MPG123_NEW_FORMAT && formatIsUnchanged())
                continue;

            if (result != MPG123_DONE)
                error = result == MPG123_NEW_FORMAT ? juce::String ("the stream changes its sample rate or channels")
                                                    : juce::String (mpg123_strerror (handle.get()));
            break;
        }

        return (int) (total / frameBytes);
    }

    juce::String readError() override  { return error; }

    bool rewind() override
    {
        error.clear();
        return mpg123_seek (handle.get(), 0, SEEK_SET) == 0;
    }

private:
    Mpg123Decoder (std::unique_ptr<mpg123_handle, Mpg123Deleter> h, long rate, int channels)
        : handle (std::move (h)), sampleRate (rate), numChannels (channels) {}

    bool formatIsUnchanged()
    {
        long rate = 0;
        int channels = 0, encoding = 0;
        return mpg123_getformat (handle.get(), &rate, &channels, &encoding) == MPG123_OK
                 && rate == sampleRate && channels == numChannels && encoding == MPG123_ENC_FLOAT_32;
    }

    std::unique_ptr<mpg123_handle, Mpg123Deleter> handle;
    const long sampleRate;
    const int numChannels;
    juce::String error;
};
} // namespace

std::unique_ptr<AudioInput::Decoder> openMpg123Decoder (int fd, std::optional<juce::uint32> promisedFrames,
                                                        AudioFormatFacts& facts, juce::String& error)
{
    return Mpg123Decoder::open (fd, promisedFrames, facts, error);
}

} // namespace quorlen::meter
