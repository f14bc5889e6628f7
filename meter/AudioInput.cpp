#include "AudioInput.h"
#include "DemoSignal.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <mpg123.h>
#include <sndfile.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlen::meter
{

juce::String formatTime (double seconds)
{
    const auto totalMs = (juce::int64) std::llround (juce::jmax (0.0, seconds) * 1000.0);
    return juce::String (totalMs / 60000) + ":" + juce::String ((totalMs / 1000) % 60).paddedLeft ('0', 2)
             + "." + juce::String (totalMs % 1000).paddedLeft ('0', 3);
}

/** A file descriptor the decoder reads (a file, or the unnamed copy of a stream), or the demo's
    WAV image in memory. */
struct AudioInput::Source
{
    explicit Source (int descriptor) noexcept : fd (descriptor) {}
    explicit Source (juce::MemoryBlock image) : memory (std::move (image)) {}

    ~Source()
    {
        if (fd >= 0)
            ::close (fd);
    }

    Source (const Source&) = delete;
    Source& operator= (const Source&) = delete;

    int fd = -1;
    juce::MemoryBlock memory;
    sf_count_t memoryPosition = 0;
};

namespace
{
using Source = AudioInput::Source;

juce::String systemError (int error)
{
    return std::generic_category().message (error);
}

/** A library's message as the tail of one of ours: "Error : flac decoder lost sync." reads
    "flac decoder lost sync". */
juce::String libraryWords (const char* message)
{
    auto text = juce::String (message).trim();

    for (const auto* prefix : { "Error :", "Error:" })
        if (text.startsWith (prefix))
            text = text.substring ((int) std::strlen (prefix)).trimStart();

    return text.trimCharactersAtEnd (".");
}

//==============================================================================
// libsndfile

struct SndfileCloser
{
    void operator() (SNDFILE* file) const noexcept  { sf_close (file); }
};

using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

struct SndfileOpening
{
    SndfilePtr file;
    SF_INFO info {};
    int error = SF_ERR_NO_ERROR;
    juce::String errorText;
};

/** libsndfile keeps the reason an open failed in one global, so opens that may fail are taken
    one at a time with the reason read under the same lock. */
std::mutex& sndfileOpenLock()
{
    static std::mutex lock;
    return lock;
}

SndfileOpening finishOpening (SNDFILE* file, const SF_INFO& info)
{
    SndfileOpening result;
    result.file.reset (file);
    result.info = info;

    if (file == nullptr)
    {
        result.error = sf_error (nullptr);
        result.errorText = libraryWords (sf_strerror (nullptr));
    }

    return result;
}

// A seekable descriptor, read through libsndfile's virtual I/O rather than sf_open_fd: libsndfile
// 1.2.0 (Debian 12's) closes the descriptor when a file fails to open, even when told not to,
// so its owner closed the same number again later, by then perhaps another job's newly opened
// input, which then failed as a bad descriptor.
int descriptorOf (void* fd)  { return *static_cast<const int*> (fd); }

sf_count_t descriptorLength (void* fd)
{
    struct stat status {};
    return ::fstat (descriptorOf (fd), &status) == 0 ? (sf_count_t) status.st_size : 0;
}

sf_count_t descriptorSeek (sf_count_t offset, int whence, void* fd)  { return ::lseek (descriptorOf (fd), offset, whence); }
sf_count_t descriptorTell (void* fd)                                 { return ::lseek (descriptorOf (fd), 0, SEEK_CUR); }

sf_count_t descriptorRead (void* destination, sf_count_t count, void* fd)
{
    sf_count_t total = 0;

    while (total < count)
    {
        const auto got = ::read (descriptorOf (fd), static_cast<char*> (destination) + total, (size_t) (count - total));

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
            break;

        total += got;
    }

    return total;
}

sf_count_t refuseWrite (const void*, sf_count_t, void*)  { return 0; }

/** From the descriptor's start, whatever its position. `fd` must outlive the file opened. */
SndfileOpening openWithSndfile (const int& fd)
{
    static SF_VIRTUAL_IO io { descriptorLength, descriptorSeek, descriptorRead, refuseWrite, descriptorTell };
    const std::scoped_lock lock (sndfileOpenLock());
    ::lseek (fd, 0, SEEK_SET);
    SF_INFO info {};
    return finishOpening (sf_open_virtual (&io, SFM_READ, &info, const_cast<int*> (&fd)), info);
}

// The demo's WAV image, read through libsndfile's virtual I/O.
sf_count_t memoryLength (void* source)  { return (sf_count_t) static_cast<Source*> (source)->memory.getSize(); }
sf_count_t memoryTell (void* source)    { return static_cast<Source*> (source)->memoryPosition; }

sf_count_t memorySeek (sf_count_t offset, int whence, void* source)
{
    auto& s = *static_cast<Source*> (source);
    const auto base = whence == SEEK_CUR ? s.memoryPosition : whence == SEEK_END ? memoryLength (source) : 0;
    s.memoryPosition = juce::jlimit ((sf_count_t) 0, memoryLength (source), base + offset);
    return s.memoryPosition;
}

sf_count_t memoryRead (void* destination, sf_count_t count, void* source)
{
    auto& s = *static_cast<Source*> (source);
    const auto numBytes = juce::jlimit ((sf_count_t) 0, memoryLength (source) - s.memoryPosition, count);
    std::memcpy (destination, static_cast<const char*> (s.memory.getData()) + s.memoryPosition, (size_t) numBytes);
    s.memoryPosition += numBytes;
    return numBytes;
}

SndfileOpening openWithSndfile (Source& memorySource)
{
    static SF_VIRTUAL_IO io { memoryLength, memorySeek, memoryRead, refuseWrite, memoryTell };
    const std::scoped_lock lock (sndfileOpenLock());
    SF_INFO info {};
    return finishOpening (sf_open_virtual (&io, SFM_READ, &info, &memorySource), info);
}

class SndfileDecoder final : public AudioInput::Decoder
{
public:
    explicit SndfileDecoder (SndfilePtr f, const SF_INFO& info)
        : file (std::move (f)), numChannels (info.channels),
          doubles ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE)
    {
    }

    int read (float* interleaved, int numFrames) override
    {
        return doubles ? readDoubles (interleaved, numFrames)
                       : (int) sf_readf_float (file.get(), interleaved, numFrames);
    }

    juce::String noteOnWhatWasRead() const override
    {
        if (beyondFloat == 0)
            return {};

        return "the file holds " + juce::String (beyondFloat) + " finite samples beyond the range of 32-bit float, up to "
                 + juce::String (largestBeyondFloat, 3, true) + " times full scale; measured, they count as float's largest";
    }

    juce::String readError() override
    {
        return sf_error (file.get()) != SF_ERR_NO_ERROR ? libraryWords (sf_strerror (file.get())) : juce::String();
    }

    bool rewind() override  { return sf_seek (file.get(), 0, SEEK_SET) == 0; }

private:
    /** A 64-bit float file is read as doubles and narrowed here: libsndfile's own conversion
        turns a finite sample beyond float's range into an infinite one, which would then be
        counted as infinite and fail the file as holding non-finite samples. Narrowed to float's
        largest instead, it counts as the over and the clipped sample it is. */
    int readDoubles (float* interleaved, int numFrames)
    {
        wide.resize ((size_t) (numFrames * numChannels));
        const auto numRead = (int) sf_readf_double (file.get(), wide.data(), numFrames);
        constexpr auto largest = (double) std::numeric_limits<float>::max();

        for (size_t i = 0; i < (size_t) (numRead * numChannels); ++i)
        {
            auto sample = wide[i];

            if (std::isfinite (sample) && std::abs (sample) > largest)
            {
                ++beyondFloat;
                largestBeyondFloat = juce::jmax (largestBeyondFloat, std::abs (sample));
                sample = std::copysign (largest, sample);
            }

            interleaved[i] = (float) sample;
        }

        return numRead;
    }

    SndfilePtr file;
    const int numChannels;
    const bool doubles;
    std::vector<double> wide;
    juce::int64 beyondFloat = 0;
    double largestBeyondFloat = 0.0;
};

//==============================================================================
// What a libsndfile stream holds, in the words describe() uses.

/** The top code over 2^(bits-1): 32767/32768 at 16 bits, as libsndfile scales integers to floats. */
float integerFullScale (int bits)
{
    const auto codes = std::ldexp (1.0, bits - 1);
    return (float) ((codes - 1.0) / codes);
}

juce::String containerName (const SF_INFO& info)
{
    const auto major = info.format & SF_FORMAT_TYPEMASK;
    const auto sub = info.format & SF_FORMAT_SUBMASK;

    switch (major)
    {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return "WAV";
        case SF_FORMAT_RF64:  return "RF64";
        case SF_FORMAT_W64:   return "W64";
        case SF_FORMAT_AIFF:  return "AIFF";
        case SF_FORMAT_FLAC:  return "FLAC";
        case SF_FORMAT_CAF:   return "CAF";
        case SF_FORMAT_OGG:   return sub == SF_FORMAT_VORBIS ? "Ogg Vorbis" : sub == SF_FORMAT_OPUS ? "Ogg Opus" : "Ogg";
        default: break;
    }

    SF_FORMAT_INFO formatInfo {};
    formatInfo.format = major;

    if (sf_command (nullptr, SFC_GET_FORMAT_INFO, &formatInfo, sizeof (formatInfo)) == 0 && formatInfo.name != nullptr)
        return juce::String (formatInfo.name).upToFirstOccurrenceOf (" (", false, false);

    return "audio";
}

/** The encoding's words and full scale. Codecs that decode to 16-bit integers (the ADPCMs, GSM)
    have the 16-bit top code; the lossy ones put out floating point and have no depth to name. */
std::pair<juce::String, float> encodingOf (const SF_INFO& info)
{
    const auto sub = info.format & SF_FORMAT_SUBMASK;
    const auto bitsOf = [] (int bits) { return std::pair (juce::String (bits) + "-bit", integerFullScale (bits)); };

    switch (sub)
    {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_DPCM_8:    return bitsOf (8);
        case SF_FORMAT_DWVW_12:   return bitsOf (12);
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_DPCM_16:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_ALAC_16:   return bitsOf (16);
        case SF_FORMAT_ALAC_20:   return bitsOf (20);
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_ALAC_24:   return bitsOf (24);
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32:   return bitsOf (32);
        case SF_FORMAT_FLOAT:     return { "32-bit float", 1.0f };
        case SF_FORMAT_DOUBLE:    return { "64-bit float", 1.0f };
        // The largest magnitudes the companding tables decode to, over 32768.
        case SF_FORMAT_ALAW:      return { "A-law", 32256.0f / 32768.0f };
        case SF_FORMAT_ULAW:      return { "mu-law", 32124.0f / 32768.0f };
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III: return { {}, 1.0f };
        default: break;
    }

    SF_FORMAT_INFO formatInfo {};
    formatInfo.format = sub;
    const auto name = sf_command (nullptr, SFC_GET_FORMAT_INFO, &formatInfo, sizeof (formatInfo)) == 0
                        && formatInfo.name != nullptr ? juce::String (formatInfo.name) : juce::String ("encoded");
    return { name, integerFullScale (16) };
}

AudioFormatFacts factsOf (const SF_INFO& info)
{
    const auto [encoding, fullScale] = encodingOf (info);
    return { containerName (info), encoding, (double) info.samplerate, info.channels, (juce::int64) info.frames, fullScale };
}

//==============================================================================
// MPEG audio, with libmpg123 itself. libsndfile 1.2 reads it through libmpg123 too, but takes the
// length from the first frame's bit rate when no Xing header gives it, and stops reading there:
// half of a variable-rate file without that header went unread, with no error.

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

//==============================================================================
// Header bytes, read where they lie. The length a PCM container's header promises: libsndfile
// quietly shortens it to what the file holds (and only notes the difference in its log), so a
// file cut short would measure as a shorter file; the promise is read here, from the chunk that
// holds the audio. And the signs of MPEG audio, which goes to libmpg123.

class HeaderBytes
{
public:
    HeaderBytes (int descriptor, juce::int64 size) noexcept : fd (descriptor), fileSize (size) {}

    bool has (juce::int64 offset, juce::int64 numBytes) const noexcept  { return offset >= 0 && offset + numBytes <= fileSize; }

    /** The bytes at `offset` are `text`, without its terminating zero. */
    bool matches (juce::int64 offset, const char* text) const
    {
        const auto length = std::strlen (text);
        char bytes[16] {};
        return length <= sizeof (bytes) && read (offset, bytes, length) && std::memcmp (bytes, text, length) == 0;
    }

    std::optional<juce::uint32> u32 (juce::int64 offset, bool bigEndian) const
    {
        juce::uint8 b[4] {};

        if (! read (offset, b, 4))
            return {};

        return bigEndian ? juce::ByteOrder::bigEndianInt (b) : juce::ByteOrder::littleEndianInt (b);
    }

    std::optional<juce::uint64> u64 (juce::int64 offset) const
    {
        juce::uint8 b[8] {};

        if (! read (offset, b, 8))
            return {};

        return juce::ByteOrder::littleEndianInt64 (b);
    }

    bool read (juce::int64 offset, void* into, size_t numBytes) const
    {
        return has (offset, (juce::int64) numBytes) && ::pread (fd, into, numBytes, (off_t) offset) == (ssize_t) numBytes;
    }

private:
    int fd;
    juce::int64 fileSize;
};

struct AudioChunk
{
    juce::int64 start = 0;
    juce::uint64 declaredBytes = 0;
    bool lengthUnknown = false;     // written by a program that could not go back to fill it in
};

/** Sizes a writer puts in when it streams and cannot seek back: ffmpeg's 0xFFFFFFFF, and sox's
    2 GiB less a little (0x7FFFF000 rounded down to whole frames in WAV, 0x7F000000 and up in
    AIFF). A real file whose audio size falls in the 16 MiB below 2 GiB reads to its end too. */
bool isStreamingPlaceholder (juce::uint32 size) noexcept
{
    return size == 0xffffffffu || (size >= 0x7f000000u && size <= 0x7fffffffu);
}

/** No container has this many chunks before its audio; a loop of chunk sizes ends here. */
constexpr int mostChunksWalked = 100000;

/** RIFF, RIFX, RF64 and BW64: four-byte IDs and 32-bit sizes from byte 12, each chunk padded to
    an even length; RF64 keeps the real sizes in its ds64 chunk. */
std::optional<AudioChunk> findRiffAudio (const HeaderBytes& in)
{
    const auto isRiff = in.matches (0, "RIFF") || in.matches (0, "RIFX") || in.matches (0, "RF64") || in.matches (0, "BW64");

    if (! isRiff || ! in.matches (8, "WAVE"))
        return {};

    const auto bigEndian = in.matches (0, "RIFX");
    std::optional<juce::uint64> ds64DataSize;
    juce::int64 position = 12;

    for (int i = 0; i < mostChunksWalked && in.has (position, 8); ++i)
    {
        const auto size = in.u32 (position + 4, bigEndian).value_or (0);

        if (in.matches (position, "ds64"))
            ds64DataSize = in.u64 (position + 16);

        if (in.matches (position, "data"))
        {
            if (size == 0xffffffffu && ds64DataSize)
                return AudioChunk { position + 8, *ds64DataSize, *ds64DataSize == 0 || *ds64DataSize == ~(juce::uint64) 0 };

            return AudioChunk { position + 8, size, isStreamingPlaceholder (size) };
        }

        position += 8 + (juce::int64) size + (size & 1);
    }

    return {};
}

/** Sony Wave64: 16-byte GUIDs whose first four bytes name the chunk, 64-bit sizes that include
    the 24 bytes of GUID and size, chunks aligned to 8 bytes, from byte 40. */
std::optional<AudioChunk> findWave64Audio (const HeaderBytes& in)
{
    if (! in.matches (0, "riff") || ! in.matches (24, "wave"))
        return {};

    juce::int64 position = 40;

    for (int i = 0; i < mostChunksWalked && in.has (position, 24); ++i)
    {
        const auto size = in.u64 (position + 16).value_or (0);

        if (size < 24 || size > (juce::uint64) std::numeric_limits<juce::int64>::max() / 2)
            return {};

        if (in.matches (position, "data"))
            return AudioChunk { position + 24, size - 24, false };

        position += (juce::int64) ((size + 7) & ~(juce::uint64) 7);
    }

    return {};
}

/** AIFF and AIFC: big-endian 32-bit sizes from byte 12, chunks padded to an even length; the
    SSND chunk starts with an offset and a block size before its samples. */
std::optional<AudioChunk> findAiffAudio (const HeaderBytes& in)
{
    if (! in.matches (0, "FORM") || ! (in.matches (8, "AIFF") || in.matches (8, "AIFC")))
        return {};

    juce::int64 position = 12;

    for (int i = 0; i < mostChunksWalked && in.has (position, 8); ++i)
    {
        const auto size = in.u32 (position + 4, true).value_or (0);

        if (in.matches (position, "SSND"))
        {
            const auto offset = in.u32 (position + 8, true).value_or (0);
            const auto declared = size >= 8 + (juce::uint64) offset ? size - 8 - (juce::uint64) offset : 0;
            return AudioChunk { position + 16 + offset, declared, isStreamingPlaceholder (size) };
        }

        position += 8 + (juce::int64) size + (size & 1);
    }

    return {};
}

/** After any ID3v2 tags, an MPEG audio frame header: eleven sync bits, a version and a layer
    that exist, a bit rate index that is not 15 and a sample rate index that is not 3. The same
    signs libsndfile goes by; checked first, because libsndfile's own MPEG decoder, unlike the one
    set up below, writes notes about odd files straight to standard error. */
bool startsWithMpegAudio (const HeaderBytes& in, juce::int64* framePosition = nullptr)
{
    juce::int64 position = 0;
    juce::uint8 b[10] {};

    for (int i = 0; i < 16 && in.matches (position, "ID3") && in.read (position, b, 10); ++i)
    {
        const auto tagSize = ((juce::int64) (b[6] & 0x7f) << 21) | ((b[7] & 0x7f) << 14) | ((b[8] & 0x7f) << 7) | (b[9] & 0x7f);
        position += 10 + tagSize + ((b[5] & 0x10) != 0 ? 10 : 0);
    }

    if (! in.read (position, b, 4))
        return false;

    if (framePosition != nullptr)
        *framePosition = position;

    return b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && ((b[1] >> 3) & 3) != 1 && ((b[1] >> 1) & 3) != 0
             && (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3;
}

/** The frame count in the Xing or Info header an encoder (LAME, and ffmpeg through it) puts in
    the first frame of an MP3 written to a file, when it has one. It sits where the frame's side
    information would, after the 4 bytes of the frame's header, at an offset that depends on the
    MPEG version and on mono or not; a CRC does not move it (LAME writes it there, and libmpg123
    looks for it there). libmpg123 reads it too but does not say whether the count it then gives
    came from there or is its own guess from the file's size. */
std::optional<juce::uint32> promisedMpegFrames (const HeaderBytes& in)
{
    juce::int64 frame = 0;
    juce::uint8 b[4] {};

    if (! startsWithMpegAudio (in, &frame) || ! in.read (frame, b, 4) || ((b[1] >> 1) & 3) != 1)   // Layer III only
        return {};

    const auto mpeg1 = ((b[1] >> 3) & 3) == 3;
    const auto mono = (b[3] >> 6) == 3;
    const auto tag = frame + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));

    if (! in.matches (tag, "Xing") && ! in.matches (tag, "Info"))
        return {};

    const auto flags = in.u32 (tag + 4, true);

    if (! flags || (*flags & 1) == 0)
        return {};

    return in.u32 (tag + 8, true);
}

std::optional<AudioChunk> findAudioChunk (const HeaderBytes& in, int container)
{
    switch (container)
    {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:  return findRiffAudio (in);
        case SF_FORMAT_W64:   return findWave64Audio (in);
        case SF_FORMAT_AIFF:  return findAiffAudio (in);
        default:              return {};
    }
}

/** A PCM file whose audio chunk promises more than the file holds is truncated. */
juce::String checkPromisedLength (int fd, juce::int64 fileSize, const SF_INFO& info, juce::StringArray& notes)
{
    const auto chunk = findAudioChunk (HeaderBytes (fd, fileSize), info.format & SF_FORMAT_TYPEMASK);

    if (! chunk)
        return {};

    if (chunk->lengthUnknown)
    {
        notes.add ("its header gives no length, as a stream's does; read to the end of the file");
        return {};
    }

    const auto available = (juce::uint64) juce::jmax ((juce::int64) 0, fileSize - chunk->start);

    if (chunk->declaredBytes <= available)
        return {};

    // Whole frames as libsndfile counts them, so the promise reads in the same time scale.
    const auto secondsPerByte = info.frames > 0 && available > 0 ? (double) info.frames / (double) info.samplerate / (double) available
                                                                : 0.0;

    if (secondsPerByte <= 0.0)
        return "truncated: the header promises " + juce::String ((juce::int64) chunk->declaredBytes)
                 + " bytes of audio but the file ends before the first sample";

    return "truncated: the header promises " + formatTime ((double) chunk->declaredBytes * secondsPerByte)
             + " of audio but the file ends at " + formatTime ((double) info.frames / info.samplerate);
}

//==============================================================================
/** The plug-in measures nothing above this rate (its maxMeasuredSampleRateHz, 64 × 48 kHz): a host
    claiming more is not believed, so its meters would rest at their defaults and read as silence. */
constexpr double highestMeasuredRateHz = 3072000.0;

/** No recording is longer than this; a header that says so is damaged or made up. */
constexpr double longestBelievableSeconds = 7.0 * 24.0 * 3600.0;

// Whole hertz as a header writes them, not "2.14748e+09".
juce::String hertz (double rate)
{
    return std::abs (rate) < 1.0e15 ? juce::String ((juce::int64) std::llround (rate)) : juce::String (rate);
}

juce::String checkRate (double rate)
{
    if (! std::isfinite (rate) || rate > highestMeasuredRateHz)
        return "damaged header: it claims " + hertz (rate) + " Hz, above the " + hertz (highestMeasuredRateHz)
                 + " Hz the plug-in measures";

    return {};
}

/** A made-up rate or length in a header would size the buffers, the rows and the plug-in's window
    from nonsense, and a rate the plug-in refuses would read as silence. */
juce::String checkHeaderPromises (const AudioFormatFacts& facts)
{
    if (auto error = checkRate (facts.sampleRate); error.isNotEmpty())
        return error;

    const auto seconds = (double) facts.lengthInFrames / facts.sampleRate;

    if (seconds > longestBelievableSeconds)
        return "damaged header: it promises " + juce::String (facts.lengthInFrames) + " samples, "
                 + juce::String (seconds / 86400.0, 1) + " days at " + hertz (facts.sampleRate)
                 + " Hz, more than the week a file may last";

    return {};
}

juce::String whyNotOpened (const SndfileOpening& opening)
{
    switch (opening.error)
    {
        case SF_ERR_UNRECOGNISED_FORMAT: return "not a recognised audio format";
        case SF_ERR_MALFORMED_FILE:      return "damaged: libsndfile finds it malformed";
        default:                         return "damaged or unsupported: " + opening.errorText;
    }
}

std::optional<ChannelPair> chooseChannels (int numChannels, std::optional<ChannelPair> requested, juce::String& error,
                                           juce::StringArray& notes)
{
    if (requested)
    {
        const auto highest = juce::jmax (requested->first, requested->second);

        if (highest > numChannels)
        {
            error = "has " + juce::String (numChannels) + (numChannels == 1 ? " channel" : " channels")
                      + "; --channels asks for channel " + juce::String (highest);
            return {};
        }

        if (numChannels > 2 || requested->first != 1 || requested->second != 2)
            notes.add ("measuring channel " + juce::String (requested->first) + " as left and channel "
                         + juce::String (requested->second) + " as right, of " + juce::String (numChannels));

        return requested;
    }

    if (numChannels == 1)
    {
        notes.add ("mono: its one channel is fed to both of the plug-in's inputs");
        return ChannelPair { 1, 1 };
    }

    if (numChannels == 2)
        return ChannelPair { 1, 2 };

    error = "has " + juce::String (numChannels) + " channels; pick the two to measure with --channels A,B";
    return {};
}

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

//==============================================================================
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

/** A regular file is read where it is; anything else is copied first. */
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
} // namespace

//==============================================================================
std::unique_ptr<AudioInput> AudioInput::openNamed (const juce::String& name, std::optional<ChannelPair> requested,
                                                   juce::String& error, const std::function<bool()>& shouldStop)
{
    if (name != "-")
        return openFile (juce::File::getCurrentWorkingDirectory().getChildFile (name), requested, error, shouldStop);

    if (::isatty (STDIN_FILENO))
    {
        error = "standard input is a terminal; pipe or redirect the audio into it";
        return nullptr;
    }

    const auto fd = ::fcntl (STDIN_FILENO, F_DUPFD_CLOEXEC, 0);

    if (fd < 0)
    {
        error = "standard input cannot be read: " + systemError (errno);
        return nullptr;
    }

    auto source = makeSeekable (std::make_unique<Source> (fd), error, shouldStop);
    return source != nullptr ? open (std::move (source), requested, error) : nullptr;
}

std::unique_ptr<AudioInput> AudioInput::openFile (const juce::File& file, std::optional<ChannelPair> requested,
                                                  juce::String& error, const std::function<bool()>& shouldStop)
{
    auto source = openSource (file.getFullPathName().toRawUTF8(), error, shouldStop);

    if (source != nullptr)
        source = makeSeekable (std::move (source), error, shouldStop);

    return source != nullptr ? open (std::move (source), requested, error) : nullptr;
}

std::unique_ptr<AudioInput> AudioInput::open (std::unique_ptr<Source> source, std::optional<ChannelPair> requested,
                                              juce::String& error)
{
    struct stat status {};
    const auto fileSize = ::fstat (source->fd, &status) == 0 ? (juce::int64) status.st_size : 0;

    if (fileSize == 0)
    {
        error = "is empty";
        return nullptr;
    }

    AudioFormatFacts facts;
    juce::StringArray notes;
    std::unique_ptr<Decoder> decoder;
    SndfileOpening opening;

    if (! startsWithMpegAudio (HeaderBytes (source->fd, fileSize)))
    {
        opening = openWithSndfile (source->fd);

        if (opening.file == nullptr)
        {
            error = whyNotOpened (opening);
            return nullptr;
        }

        facts = factsOf (opening.info);

        // Before anything is read or allocated: what is sized from the header must be believable.
        if (error = checkRate (facts.sampleRate); error.isNotEmpty())
            return nullptr;
    }

    if (opening.file == nullptr || (opening.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
    {
        opening.file.reset();
        decoder = Mpg123Decoder::open (source->fd, promisedMpegFrames (HeaderBytes (source->fd, fileSize)), facts, error);

        if (decoder == nullptr)
            return nullptr;
    }
    else
    {
        // An Ogg stream's length comes from its last page; a stream cut short has none.
        if (opening.info.frames == SF_COUNT_MAX)
        {
            error = (opening.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG
                      ? "truncated: the Ogg stream stops before its last page"
                      : "truncated or damaged: the file does not say where its audio ends";
            return nullptr;
        }

        if (error = checkPromisedLength (source->fd, fileSize, opening.info, notes); error.isNotEmpty())
            return nullptr;

        decoder = std::make_unique<SndfileDecoder> (std::move (opening.file), opening.info);
    }

    if (facts.lengthInFrames <= 0)
    {
        error = "holds no audio";
        return nullptr;
    }

    if (error = checkHeaderPromises (facts); error.isNotEmpty())
        return nullptr;

    const auto channels = chooseChannels (facts.numChannels, requested, error, notes);

    if (! channels)
        return nullptr;

    return std::unique_ptr<AudioInput> (new AudioInput (std::move (source), std::move (decoder), facts, *channels, notes));
}

std::unique_ptr<AudioInput> AudioInput::openDemo()
{
    auto source = std::make_unique<Source> (renderDemoSignalAsWav());
    auto opening = openWithSndfile (*source);
    jassert (opening.file != nullptr);

    const auto facts = factsOf (opening.info);
    juce::StringArray notes;

    for (const auto& passage : demoPassages())
        notes.add (formatTime (passage.startSeconds) + " " + passage.description);

    return std::unique_ptr<AudioInput> (new AudioInput (std::move (source), std::make_unique<SndfileDecoder> (std::move (opening.file), opening.info),
                                                        facts, ChannelPair { 1, 2 }, notes));
}

AudioInput::AudioInput (std::unique_ptr<Source> s, std::unique_ptr<Decoder> d, AudioFormatFacts f, ChannelPair pair,
                        juce::StringArray n)
    : source (std::move (s)), decoder (std::move (d)), facts (std::move (f)), channels (pair), notes (std::move (n)),
      // A quarter of a million samples at most per read, whatever the number of channels.
      framesPerRead (juce::jmax (1, 262144 / juce::jmax (1, facts.numChannels)))
{
    interleaved.resize ((size_t) framesPerRead * (size_t) facts.numChannels);
}

AudioInput::~AudioInput() = default;

juce::String AudioInput::describe() const
{
    const auto channelText = facts.numChannels == 1 ? juce::String ("mono")
                           : facts.numChannels == 2 ? juce::String ("stereo")
                                                    : juce::String (facts.numChannels) + " channels";

    return facts.container + (facts.encoding.isNotEmpty() ? ", " + facts.encoding : juce::String()) + ", "
             + hertz (facts.sampleRate) + " Hz, " + channelText + ", "
             + formatTime ((double) facts.lengthInFrames / facts.sampleRate);
}

juce::String AudioInput::rewind()
{
    if (! decoder->rewind())
        return "cannot go back to its start: " + decoder->readError();

    position = 0;
    return {};
}

juce::String AudioInput::readNext (float* const* stereo, int numSamples)
{
    const auto numChannels = (size_t) facts.numChannels;
    const auto left = (size_t) channels.first - 1;
    const auto right = (size_t) channels.second - 1;

    for (int done = 0; done < numSamples;)
    {
        const auto wanted = juce::jmin (framesPerRead, numSamples - done);
        const auto numRead = juce::jlimit (0, wanted, decoder->read (interleaved.data(), wanted));

        for (int i = 0; i < numRead; ++i)
        {
            stereo[0][done + i] = interleaved[(size_t) i * numChannels + left];
            stereo[1][done + i] = interleaved[(size_t) i * numChannels + right];
        }

        done += numRead;
        position += numRead;

        // Never the rest as silence: a file cut short while it is read, or a decoder that gives up.
        if (numRead < wanted)
        {
            const auto why = decoder->readError();
            return "damaged or truncated: decoding stops at " + formatTime ((double) position / facts.sampleRate)
                     + " of " + formatTime ((double) facts.lengthInFrames / facts.sampleRate)
                     + (why.isNotEmpty() ? " (" + why + ")" : juce::String());
        }
    }

    return {};
}

} // namespace quorlen::meter
