#include "SndfileDecoder.h"
#include "AudioInputSource.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quorlen::meter
{
namespace
{
using Source = AudioInput::Source;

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
} // namespace

/** From the descriptor's start, whatever its position. `fd` must outlive the file opened. */
SndfileOpening openWithSndfile (const int& fd)
{
    static SF_VIRTUAL_IO io { descriptorLength, descriptorSeek, descriptorRead, refuseWrite, descriptorTell };
    const std::scoped_lock lock (sndfileOpenLock());
    ::lseek (fd, 0, SEEK_SET);
    SF_INFO info {};
    return finishOpening (sf_open_virtual (&io, SFM_READ, &info, const_cast<int*> (&fd)), info);
}

SndfileOpening openWithSndfile (Source& memorySource)
{
    static SF_VIRTUAL_IO io { memoryLength, memorySeek, memoryRead, refuseWrite, memoryTell };
    const std::scoped_lock lock (sndfileOpenLock());
    SF_INFO info {};
    return finishOpening (sf_open_virtual (&io, SFM_READ, &info, &memorySource), info);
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

AudioFormatFacts factsOf (const SF_INFO& info)
{
    const auto [encoding, fullScale] = encodingOf (info);
    return { containerName (info), encoding, (double) info.samplerate, info.channels, (juce::int64) info.frames, fullScale, {} };
}

std::optional<ChannelLayout> layoutOf (SNDFILE* file, const SF_INFO& info)
{
    // libsndfile 1.2.0 reads a map from WAV's and RF64's WAVE_FORMAT_EXTENSIBLE mask, CAF and AIFF;
    // for FLAC, Vorbis and Opus it gives none, and its decoders keep each codec's own order.
    std::vector<int> map ((size_t) juce::jmax (0, info.channels), SF_CHANNEL_MAP_INVALID);

    if (! map.empty() && sf_command (file, SFC_GET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int))) == SF_TRUE)
        if (auto layout = layoutFromSndfileMap (map); layout && layout->size() == info.channels)
            return layout;

    const auto type = info.format & SF_FORMAT_TYPEMASK, sub = info.format & SF_FORMAT_SUBMASK;

    if (type == SF_FORMAT_OGG && (sub == SF_FORMAT_VORBIS || sub == SF_FORMAT_OPUS))
        return vorbisLayout (info.channels);

    auto layout = standardLayout (info.channels);

    if (layout && type == SF_FORMAT_FLAC)
        layout->source = LayoutSource::codecOrder;

    return layout;
}

std::unique_ptr<AudioInput::Decoder> makeSndfileDecoder (SndfilePtr file, const SF_INFO& info)
{
    return std::make_unique<SndfileDecoder> (std::move (file), info);
}

} // namespace quorlen::meter
