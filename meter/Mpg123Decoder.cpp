#include "Mpg123Decoder.h"

#include <sys/stat.h>

#include <mpg123.h>

#include <mutex>
#include <vector>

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

        // The scan stops at the first bytes that hold no frame: the end of the file, or damage
        // that the frames resume after, which it takes for the end as well. So frames after
        // where the reading stops are damage, with or without a header that promises more.
        const auto framesHeld = mpg123_framelength (handle.get());

        if (const auto resumeAt = framesAfterTheBreak (handle.get(), fd, framesHeld, (int) rate); resumeAt >= 0)
        {
            error = "damaged MPEG audio: its frames break off at " + formatTime ((double) mpg123_length (handle.get()) / (double) rate)
                      + " and resume " + juce::String (resumeAt) + " bytes into the file";
            return nullptr;
        }

        // A cut, even within a frame, leaves fewer frames than the encoder's header counted.
        if (promisedFrames.value_or (0) > 0 && framesHeld < (off_t) *promisedFrames)
        {
            // Where the held frames end, as their share of the promised length. libmpg123 trims
            // the encoder's delay and padding only from a stream that reaches its promised end,
            // so its own length of a cut one counts them in, and a cut in the last frame read as
            // ending after the promise.
            const auto heldLength = (double) promisedLength * (double) juce::jmax ((off_t) 0, framesHeld) / (double) *promisedFrames;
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

    /** Where MPEG frames of the stream's rate start again after the last of `framesHeld`, as a
        byte offset into the file; -1 when none do, as in a whole file or one cut short. The
        reader, set on the last frame held (a seek starts a few frames early, for Layer III's
        reservoir) and decoding on, stops at the end or, in a damaged file, a little past the
        damage, after searching for the next frame; from there three frames in a row, each
        where the one before says it ends, are the stream going on. A tag at the end holds no
        such run. */
    static juce::int64 framesAfterTheBreak (mpg123_handle* handle, int fd, off_t framesHeld, int rate)
    {
        struct stat status {};

        if (framesHeld <= 0 || ::fstat (fd, &status) != 0 || mpg123_seek_frame (handle, framesHeld - 1, SEEK_SET) < 0)
            return -1;

        off_t frameNumber = 0;
        unsigned char* audio = nullptr;
        size_t audioBytes = 0;

        for (int frames = 0; frames < 64 && mpg123_decode_frame (handle, &frameNumber, &audio, &audioBytes) == MPG123_OK; ++frames)
        {
        }

        const auto readUpTo = (juce::int64) mpg123_tell_stream (handle);
        mpg123_seek (handle, 0, SEEK_SET);

        // At most the next 4 MiB: damage is seldom longer, and a whole file is never read here.
        const auto end = juce::jmin ((juce::int64) status.st_size, readUpTo + ((juce::int64) 4 << 20));

        if (readUpTo < 0 || end - readUpTo < 4)
            return -1;

        std::vector<juce::uint8> bytes ((size_t) (end - readUpTo));

        if (::pread (fd, bytes.data(), bytes.size(), (off_t) readUpTo) != (ssize_t) bytes.size())
            return -1;

        for (size_t at = 0; at + 4 <= bytes.size(); ++at)
        {
            auto next = at;
            int run = 0;

            for (; run < 3 && next + 4 <= bytes.size(); ++run)
            {
                const auto length = frameLength (bytes.data() + next, rate);

                if (length <= 0)
                    break;

                next += (size_t) length;
            }

            // The third frame may end exactly at the end of the bytes read.
            if (run == 3 || (run == 2 && next == bytes.size()))
                return readUpTo + (juce::int64) at;
        }

        return -1;
    }

    /** The length in bytes of the MPEG audio frame whose header is at `b`, if it is one at
        `rate`; 0 otherwise (a free-format frame, whose length its header does not give, too). */
    static int frameLength (const juce::uint8* b, int rate)
    {
        if (b[0] != 0xff || (b[1] & 0xe0) != 0xe0)
            return 0;

        const auto version = (b[1] >> 3) & 3;      // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
        const auto layer = 4 - ((b[1] >> 1) & 3);  // 1 to 3; 4: reserved
        const auto bitrateIndex = b[2] >> 4, rateIndex = (b[2] >> 2) & 3;
        const auto padding = (b[2] >> 1) & 1;

        if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
            return 0;

        static constexpr int rates[] { 44100, 48000, 32000 };
        const auto frameRate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);

        if (frameRate != rate)
            return 0;

        static constexpr int kbps[5][15] {
            { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },  // MPEG-1 Layer I
            { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },     // MPEG-1 Layer II
            { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },      // MPEG-1 Layer III
            { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },     // MPEG-2 and 2.5 Layer I
            { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },          // MPEG-2 and 2.5 Layers II, III
        };
        const auto row = version == 3 ? layer - 1 : layer == 1 ? 3 : 4;
        const auto bitrate = kbps[row][bitrateIndex] * 1000;

        if (layer == 1)
            return (12 * bitrate / frameRate + padding) * 4;

        return (version != 3 && layer == 3 ? 72 : 144) * bitrate / frameRate + padding;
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
