// Header bytes, read where they lie. The length a PCM container's header promises: libsndfile
// quietly shortens it to what the file holds (and only notes the difference in its log), so a
// file cut short would measure as a shorter file; the promise is read here, from the chunk that
// holds the audio. And the signs of MPEG audio, which goes to libmpg123; and the rate and length
// a header claims, checked before anything is sized from them.
#pragma once

#include "AudioInput.h"

#include <sndfile.h>

#include <cstring>
#include <optional>

#include <unistd.h>

namespace quorlen::meter
{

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

/** After any ID3v2 tags, an MPEG audio frame header: eleven sync bits, a version and a layer
    that exist, a bit rate index that is not 15 and a sample rate index that is not 3. The same
    signs libsndfile goes by; checked first, because libsndfile's own MPEG decoder, unlike
    Mpg123Decoder's, writes notes about odd files straight to standard error. */
bool startsWithMpegAudio (const HeaderBytes& in, juce::int64* framePosition = nullptr);

/** The frame count in the Xing or Info header an encoder (LAME, and ffmpeg through it) puts in
    the first frame of an MP3 written to a file, when it has one. It sits where the frame's side
    information would, after the 4 bytes of the frame's header, at an offset that depends on the
    MPEG version and on mono or not; a CRC does not move it (LAME writes it there, and libmpg123
    looks for it there). libmpg123 reads it too but does not say whether the count it then gives
    came from there or is its own guess from the file's size. */
std::optional<juce::uint32> promisedMpegFrames (const HeaderBytes& in);

/** A PCM file whose audio chunk promises more than the file holds is truncated. */
juce::String checkPromisedLength (int fd, juce::int64 fileSize, const SF_INFO& info, juce::StringArray& notes);

/** Whole hertz as a header writes them, not "2.14748e+09". */
juce::String hertz (double rate);

/** A rate the plug-in never measures, or nothing. */
juce::String checkRate (double rate);

/** A made-up rate or length in a header would size the buffers, the rows and the plug-in's window
    from nonsense, and a rate the plug-in refuses would read as silence. */
juce::String checkHeaderPromises (const AudioFormatFacts& facts);

} // namespace quorlen::meter
