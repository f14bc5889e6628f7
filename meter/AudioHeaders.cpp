#include "AudioHeaders.h"

#include <cmath>

namespace quorlen::meter
{
namespace
{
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

/** The plug-in measures nothing above this rate (its maxMeasuredSampleRateHz, 64 × 48 kHz): a host
    claiming more is not believed, so its meters would rest at their defaults and read as silence. */
constexpr double highestMeasuredRateHz = 3072000.0;

/** No recording is longer than this; a header that says so is damaged or made up. */
constexpr double longestBelievableSeconds = 7.0 * 24.0 * 3600.0;
} // namespace

bool startsWithMpegAudio (const HeaderBytes& in, juce::int64* framePosition)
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

} // namespace quorlen::meter
