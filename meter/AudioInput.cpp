#include "AudioInput.h"
#include "DemoSignal.h"

#if JUCE_USE_FLAC
 #include <FLAC/stream_decoder.h>
#endif

#if JUCE_USE_OGGVORBIS
 #include <ogg/ogg.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace quorlen::meter
{

juce::String formatTime (double seconds)
{
    const auto totalMs = (juce::int64) std::llround (juce::jmax (0.0, seconds) * 1000.0);
    return juce::String (totalMs / 60000) + ":" + juce::String ((totalMs / 1000) % 60).paddedLeft ('0', 2)
             + "." + juce::String (totalMs % 1000).paddedLeft ('0', 3);
}

namespace
{
//==============================================================================
/** Passes reads through and remembers whether one came back short. JUCE's PCM readers fill the
    missing part of a short read with zeros, which would measure a truncated file as if it ended
    in silence. */
class WatchedInputStream final : public juce::InputStream
{
public:
    explicit WatchedInputStream (std::unique_ptr<juce::InputStream> sourceStream)
        : source (std::move (sourceStream)) {}

    juce::int64 getTotalLength() override        { return source->getTotalLength(); }
    bool isExhausted() override                  { return source->isExhausted(); }
    juce::int64 getPosition() override           { return source->getPosition(); }
    bool setPosition (juce::int64 p) override    { return source->setPosition (p); }

    int read (void* destination, int numBytes) override
    {
        const auto numRead = source->read (destination, numBytes);
        shortRead = shortRead || numRead < numBytes;
        return numRead;
    }

    bool hadShortRead() const noexcept   { return shortRead; }
    void forgetShortReads() noexcept     { shortRead = false; }

private:
    std::unique_ptr<juce::InputStream> source;
    bool shortRead = false;
};

juce::AudioFormatManager& formats()
{
    static const auto manager = []
    {
        auto m = std::make_unique<juce::AudioFormatManager>();
        m->registerBasicFormats();
        return m;
    }();

    return *manager;
}

//==============================================================================
// Why JUCE found no reader: the file's first bytes say what it claims to be.

juce::uint32 littleEndian32 (const juce::uint8* p) noexcept  { return juce::ByteOrder::littleEndianInt (p); }
juce::uint16 littleEndian16 (const juce::uint8* p) noexcept  { return juce::ByteOrder::littleEndianShort (p); }

juce::String wavEncodingName (int tag)
{
    switch (tag)
    {
        case 0x0002: return "MS ADPCM";
        case 0x0006: return "A-law";
        case 0x0007: return "mu-law";
        case 0x0011: return "IMA ADPCM";
        case 0x0055: return "MP3";
        default:     return "0x" + juce::String::toHexString (tag).paddedLeft ('0', 4);
    }
}

juce::String whyWavIsUnreadable (const juce::MemoryBlock& head)
{
    const auto* bytes = static_cast<const juce::uint8*> (head.getData());
    const auto size = head.getSize();

    for (size_t chunk = 12; chunk + 8 <= size;)
    {
        const auto chunkSize = littleEndian32 (bytes + chunk + 4);

        if (std::memcmp (bytes + chunk, "fmt ", 4) == 0 && chunk + 24 <= size)
        {
            const auto* fmt = bytes + chunk + 8;
            const int tag = littleEndian16 (fmt);
            const int numChannels = littleEndian16 (fmt + 2);
            const auto sampleRate = littleEndian32 (fmt + 4);
            const int bits = littleEndian16 (fmt + 14);

            if (tag != 1 && tag != 3 && tag != 0xfffe)
                return "WAV in " + wavEncodingName (tag) + " encoding is not supported (PCM and floating point are)";

            if (numChannels == 0 || sampleRate == 0)
                return "damaged WAV header: " + juce::String (numChannels) + " channels at " + juce::String (sampleRate) + " Hz";

            if (bits > 32)
                return "WAV with " + juce::String (bits) + "-bit samples is not supported (up to 32-bit is)";

            return "damaged WAV header";
        }

        chunk += 8 + chunkSize + (chunkSize & 1);
    }

    return "damaged WAV header: no format chunk";
}

juce::String whyUnreadable (const juce::File& file)
{
    juce::MemoryBlock head;

    if (auto in = file.createInputStream())
        in->readIntoMemoryBlock (head, 65536);

    const auto* bytes = static_cast<const char*> (head.getData());
    const auto size = head.getSize();
    const auto startsWith = [&] (const char* magic, size_t offset = 0)
    {
        const auto length = std::strlen (magic);
        return size >= offset + length && std::memcmp (bytes + offset, magic, length) == 0;
    };
    const auto contains = [&] (const char* text)
    {
        const auto length = std::strlen (text);
        return std::search (bytes, bytes + size, text, text + length) != bytes + size;
    };

    if ((startsWith ("RIFF") || startsWith ("RF64")) && startsWith ("WAVE", 8))
        return whyWavIsUnreadable (head);

    if (startsWith ("FORM") && (startsWith ("AIFF", 8) || startsWith ("AIFC", 8)))
        return "an AIFF file with a damaged header or an unsupported compression";

    if (startsWith ("fLaC"))
        return "damaged FLAC header";

    if (startsWith ("OggS"))
    {
        if (contains ("OpusHead"))
            return "Ogg Opus is not supported (Ogg Vorbis is)";

        return "damaged Ogg Vorbis header, or an Ogg stream that is not Vorbis";
    }

    const auto* u = reinterpret_cast<const juce::uint8*> (bytes);

    if (startsWith ("ID3") || (size >= 2 && u[0] == 0xff && (u[1] & 0xe0) == 0xe0))
        return "MP3 is not supported (WAV, AIFF, FLAC and Ogg Vorbis are)";

    return "not a WAV, AIFF, FLAC or Ogg Vorbis file";
}

//==============================================================================
// Whole-file checks for the compressed formats, whose JUCE readers, like the PCM ones, fill
// whatever they cannot decode with zeros.

#if JUCE_USE_FLAC
juce::String checkFlacStream (const juce::File& file, double sampleRate)
{
    struct Check
    {
        FLAC__uint64 decodedSamples = 0;
        int firstError = -1;
        FLAC__uint64 samplesBeforeError = 0;
    } check;

    const auto onFrame = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const*, void* context)
    {
        static_cast<Check*> (context)->decodedSamples += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };

    const auto onError = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* context)
    {
        auto& c = *static_cast<Check*> (context);

        if (c.firstError < 0)
        {
            c.firstError = (int) status;
            c.samplesBeforeError = c.decodedSamples;
        }
    };

    auto* decoder = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking (decoder, true);

    if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), onFrame, nullptr, onError, &check)
          != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        FLAC__stream_decoder_delete (decoder);
        return "cannot be opened for reading";
    }

    FLAC__stream_decoder_process_until_end_of_stream (decoder);
    const auto promised = FLAC__stream_decoder_get_total_samples (decoder);
    const auto signatureMatches = FLAC__stream_decoder_finish (decoder) != 0;
    FLAC__stream_decoder_delete (decoder);

    // A file cut short ends in a partial frame: the decoder loses sync there and decodes nothing after.
    const auto truncated = promised > 0 && check.decodedSamples < promised
                             && (check.firstError < 0 || check.samplesBeforeError == check.decodedSamples);

    if (truncated)
        return "truncated: the FLAC header promises " + formatTime ((double) promised / sampleRate)
                 + " but the data ends at " + formatTime ((double) check.decodedSamples / sampleRate);

    if (check.firstError >= 0)
    {
        const auto reason = check.firstError == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH
                              ? "a frame fails its checksum"
                              : juce::String ("the stream is damaged (")
                                  + FLAC__StreamDecoderErrorStatusString[check.firstError] + ")";
        return "damaged FLAC data: " + reason + " near " + formatTime ((double) check.samplesBeforeError / sampleRate);
    }

    if (! signatureMatches)
        return "damaged FLAC data: the decoded audio does not match the file's MD5 signature";

    return {};
}
#endif

#if JUCE_USE_OGGVORBIS
/** Walks the Ogg pages without decoding: every page must pass its checksum, the pages of each
    logical stream must be numbered without gaps, and each stream must reach its last page. */
juce::String checkOggPages (juce::InputStream& in)
{
    ogg_sync_state sync;
    ogg_sync_init (&sync);

    std::map<int, std::pair<long, bool>> streams;   // serial number: last page number, ended
    bool damaged = false, gap = false;
    ogg_page page;

    for (;;)
    {
        const auto result = ogg_sync_pageout (&sync, &page);

        if (result > 0)
        {
            auto& [lastPage, ended] = streams.try_emplace (ogg_page_serialno (&page), -1L, false).first->second;
            const auto number = ogg_page_pageno (&page);
            gap = gap || (lastPage >= 0 && number != lastPage + 1);
            lastPage = number;
            ended = ogg_page_eos (&page) != 0;
            continue;
        }

        if (result < 0)
        {
            damaged = true;
            continue;
        }

        auto* buffer = ogg_sync_buffer (&sync, 65536);
        const auto numRead = in.read (buffer, 65536);

        if (numRead <= 0)
            break;

        ogg_sync_wrote (&sync, numRead);
    }

    ogg_sync_clear (&sync);

    if (damaged)
        return "damaged Ogg data: a page fails its checksum or bytes between pages are lost";

    if (gap)
        return "damaged Ogg data: pages are missing";

    for (const auto& stream : streams)
        if (! stream.second.second)
            return "truncated: the Ogg stream stops before its last page";

    return {};
}
#endif

/** A PCM file whose data chunk promises more than the file holds is truncated. Reading the last
    promised frame finds out without reading the rest. */
juce::String checkPcmLength (juce::AudioFormatReader& reader, WatchedInputStream& stream)
{
    std::vector<float> frame (reader.numChannels);
    std::vector<float*> destinations (reader.numChannels);

    for (size_t i = 0; i < frame.size(); ++i)
        destinations[i] = &frame[i];

    stream.forgetShortReads();
    reader.read (destinations.data(), (int) reader.numChannels, reader.lengthInSamples - 1, 1);

    if (! stream.hadShortRead())
        return {};

    return "truncated: the header promises " + formatTime ((double) reader.lengthInSamples / reader.sampleRate)
             + " of audio but the file ends before that";
}

juce::String checkStream (const juce::File& file, juce::AudioFormatReader& reader, WatchedInputStream& stream)
{
    const auto format = reader.getFormatName();

    if (format.startsWith ("WAV") || format.startsWith ("AIFF"))
        return checkPcmLength (reader, stream);

   #if JUCE_USE_FLAC
    if (format.startsWith ("FLAC"))
        return checkFlacStream (file, reader.sampleRate);
   #endif

   #if JUCE_USE_OGGVORBIS
    if (format.startsWith ("Ogg"))
        if (auto in = file.createInputStream())
            return checkOggPages (*in);
   #endif

    return {};
}

/** The plug-in measures nothing above this rate (its maxMeasuredSampleRateHz, 64 × 48 kHz): a host
    claiming more is not believed, so its meters would rest at their defaults and read as silence. */
constexpr double highestMeasuredRateHz = 3072000.0;

/** No recording is longer than this; a header that says so is damaged or made up. */
constexpr double longestBelievableSeconds = 7.0 * 24.0 * 3600.0;

/** A made-up rate or length in a header would size the buffers, the rows and the plug-in's window
    from nonsense, and a rate the plug-in refuses would read as silence. */
juce::String checkHeaderPromises (const juce::AudioFormatReader& reader)
{
    const auto rate = reader.sampleRate;

    // Whole hertz as a header writes them, not "2.14748e+09".
    const auto hertz = [] (double r)
    {
        return std::abs (r) < 1.0e15 ? juce::String ((juce::int64) std::llround (r)) : juce::String (r);
    };

    if (! std::isfinite (rate) || rate > highestMeasuredRateHz)
        return "damaged header: it claims " + hertz (rate) + " Hz, above the " + hertz (highestMeasuredRateHz)
                 + " Hz the plug-in measures";

    if ((double) reader.lengthInSamples / rate > longestBelievableSeconds)
        return "damaged header: it promises " + juce::String (reader.lengthInSamples) + " samples, "
                 + juce::String ((double) reader.lengthInSamples / rate / 86400.0, 1) + " days at "
                 + hertz (rate) + " Hz, more than the week a file may last";

    return {};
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
} // namespace

//==============================================================================
std::unique_ptr<AudioInput> AudioInput::openFile (const juce::File& file, std::optional<ChannelPair> requested,
                                                  juce::String& error)
{
    if (! file.exists())
    {
        error = "no such file";
        return nullptr;
    }

    if (file.isDirectory())
    {
        error = "is a directory, not an audio file";
        return nullptr;
    }

    auto fileStream = std::make_unique<juce::FileInputStream> (file);

    if (fileStream->failedToOpen())
    {
        error = "cannot be read: " + fileStream->getStatus().getErrorMessage();
        return nullptr;
    }

    if (fileStream->getTotalLength() == 0)
    {
        error = "is empty";
        return nullptr;
    }

    auto watched = std::make_unique<WatchedInputStream> (std::move (fileStream));
    auto* stream = watched.get();
    std::unique_ptr<juce::AudioFormatReader> reader (formats().createReaderFor (std::move (watched)));

    if (reader == nullptr)
    {
        error = whyUnreadable (file);
        return nullptr;
    }

    if (reader->sampleRate <= 0 || reader->numChannels == 0)
    {
        error = "damaged header: " + juce::String (reader->numChannels) + " channels at "
                  + juce::String (reader->sampleRate) + " Hz";
        return nullptr;
    }

    if (reader->lengthInSamples <= 0)
    {
        error = "holds no audio";
        return nullptr;
    }

    // Before anything is read or allocated: what is sized from the header must be believable.
    if (error = checkHeaderPromises (*reader); error.isNotEmpty())
        return nullptr;

    if (error = checkStream (file, *reader, *stream); error.isNotEmpty())
        return nullptr;

    juce::StringArray notes;
    const auto channels = chooseChannels ((int) reader->numChannels, requested, error, notes);

    if (! channels)
        return nullptr;

    return std::unique_ptr<AudioInput> (new AudioInput (std::move (reader), *channels, notes));
}

std::unique_ptr<AudioInput> AudioInput::openDemo()
{
    auto wav = std::make_unique<juce::MemoryInputStream> (renderDemoSignalAsWav(), true);
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (wav.release(), true));
    jassert (reader != nullptr);

    juce::StringArray notes;

    for (const auto& passage : demoPassages())
        notes.add (formatTime (passage.startSeconds) + " " + passage.description);

    return std::unique_ptr<AudioInput> (new AudioInput (std::move (reader), ChannelPair { 1, 2 }, notes));
}

AudioInput::AudioInput (std::unique_ptr<juce::AudioFormatReader> r, ChannelPair pair, juce::StringArray n)
    : reader (std::move (r)), channels (pair), notes (std::move (n)), destinations (reader->numChannels, nullptr)
{
}

AudioInput::~AudioInput() = default;

float AudioInput::getFullScaleCode() const noexcept
{
    const auto bits = (int) reader->bitsPerSample;

    if (reader->usesFloatingPointData || bits < 2 || bits > 32)
        return 1.0f;

    const auto codes = std::ldexp (1.0, bits - 1);
    return (float) ((codes - 1.0) / codes);
}

juce::String AudioInput::describe() const
{
    auto format = reader->getFormatName().upToFirstOccurrenceOf (" file", false, false);
    const auto channelText = reader->numChannels == 1 ? juce::String ("mono")
                           : reader->numChannels == 2 ? juce::String ("stereo")
                                                      : juce::String (reader->numChannels) + " channels";
    const auto depth = reader->usesFloatingPointData ? juce::String (reader->bitsPerSample) + "-bit float"
                                                     : juce::String (reader->bitsPerSample) + "-bit";

    return format + ", " + depth + ", " + juce::String (reader->sampleRate, 0) + " Hz, " + channelText + ", "
             + formatTime ((double) reader->lengthInSamples / reader->sampleRate);
}

juce::String AudioInput::readNext (float* const* stereo, int numSamples)
{
    std::fill (destinations.begin(), destinations.end(), nullptr);
    destinations[(size_t) channels.first - 1] = stereo[0];

    const auto sameChannel = channels.first == channels.second;

    if (! sameChannel)
        destinations[(size_t) channels.second - 1] = stereo[1];

    if (! reader->read (destinations.data(), (int) destinations.size(), position, numSamples))
        return "cannot be read at " + formatTime ((double) position / reader->sampleRate);

    if (sameChannel)
        juce::FloatVectorOperations::copy (stereo[1], stereo[0], numSamples);

    position += numSamples;
    return {};
}

} // namespace quorlen::meter
