// An input to measure: a file, standard input or a FIFO, decoded with Debian's libsndfile (WAV,
// W64, RF64, AIFF, FLAC, Ogg Vorbis and Opus, and the other formats it reads) and libmpg123 for
// MPEG audio; or the built-in demo signal. Whatever cannot be read as it claims, a damaged or
// truncated file among it, is refused with a reason instead of measured as if it were whole.
#pragma once

#include "ChannelLayout.h"
#include "Options.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorlen::meter
{

/** What a stream holds, as its decoder reports it. */
struct AudioFormatFacts
{
    juce::String container;     // "WAV", "FLAC", "Ogg Vorbis", "MP3"
    juce::String encoding;      // "24-bit", "32-bit float", "A-law"; empty for a lossy codec
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 lengthInFrames = 0;
    float fullScaleCode = 1.0f;
    std::optional<ChannelLayout> layout;    // nothing for a count with no standard order
};

/** What the command line asks of a file's channels: the pair the plug-in measures, and the
    layout its loudness weighs the channels by, instead of the file's own. */
struct ChannelChoice
{
    std::optional<ChannelPair> pair;
    std::optional<ChannelLayout> layout;
};

class AudioInput
{
public:
    /** A decoder of one stream: interleaved frames in order, and why a read came back short. */
    class Decoder
    {
    public:
        virtual ~Decoder() = default;

        /** Reads up to `numFrames` interleaved frames; fewer only at the end or on an error. */
        virtual int read (float* interleaved, int numFrames) = 0;

        /** The decoder's own words for an error on the last read, or an empty string. */
        virtual juce::String readError() = 0;

        /** Goes back to the first frame; false if it cannot. */
        virtual bool rewind() = 0;

        /** Something about the samples read so far that the figures alone would hide, or nothing. */
        virtual juce::String noteOnWhatWasRead() const  { return {}; }
    };

    /** Opens an input as named on the command line: "-" is standard input, anything else a path
        from the working directory. A FIFO, standard input or a device is first copied to a
        temporary file without a name (a formats' reader may seek); `shouldStop`, when given, is
        asked between reads of it so a signal ends the wait for a writer that never finishes.
        On failure returns nullptr and puts the reason, one line that does not repeat the name,
        into `error`. */
    static std::unique_ptr<AudioInput> openNamed (const juce::String& name, const ChannelChoice&,
                                                  juce::String& error,
                                                  const std::function<bool()>& shouldStop = {});

    /** Opens and checks a file, or a FIFO or device by its path. */
    static std::unique_ptr<AudioInput> openFile (const juce::File&, const ChannelChoice&, juce::String& error,
                                                 const std::function<bool()>& shouldStop = {});

    static std::unique_ptr<AudioInput> openDemo();

    ~AudioInput();

    double getSampleRate() const noexcept              { return facts.sampleRate; }
    juce::int64 getLengthInSamples() const noexcept    { return facts.lengthInFrames; }
    int getNumFileChannels() const noexcept            { return facts.numChannels; }
    ChannelPair getChannels() const noexcept           { return channels; }

    /** Which loudspeaker each channel feeds, from --layout or the file; nothing when neither
        says and the count has no standard order. */
    const std::optional<ChannelLayout>& getLayout() const noexcept  { return facts.layout; }
    const juce::StringArray& getNotes() const noexcept { return notes; }

    /** A note on the samples read so far, once they are read: see Decoder::noteOnWhatWasRead. */
    juce::String getNoteOnWhatWasRead() const          { return decoder->noteOnWhatWasRead(); }

    /** The largest positive sample the file's encoding can hold, as read: its top code over 2^(bits-1)
        for integers (32767/32768 at 16 bits; 32256/32768 for A-law), 1 for floating point and for
        the lossy codecs, whose decoders put out floating point. */
    float getFullScaleCode() const noexcept            { return facts.fullScaleCode; }

    /** "WAV, 24-bit, 48000 Hz, stereo, 0:12.500" and the like. */
    juce::String describe() const;

    /** Reads the next `numSamples` frames of the two measured channels as floats, and of every
        channel of the file into `everyChannel` when it is given. Returns an error text if the
        input cannot be read there or ends before its promised length. */
    juce::String readNext (float* const* stereo, int numSamples, float* const* everyChannel = nullptr);

    /** Starts again at the first frame, for a second pass. Every input can be read again, since a
        stream was copied when it was opened. Returns an error text or nothing. */
    juce::String rewind();

    /** What keeps a decoder's source alive for as long as the decoder reads it. */
    struct Source;

private:
    static std::unique_ptr<AudioInput> open (std::unique_ptr<Source>, const ChannelChoice&, juce::String& error);

    AudioInput (std::unique_ptr<Source>, std::unique_ptr<Decoder>, AudioFormatFacts, ChannelPair, juce::StringArray notes);

    std::unique_ptr<Source> source;
    std::unique_ptr<Decoder> decoder;
    AudioFormatFacts facts;
    ChannelPair channels;
    juce::StringArray notes;
    std::vector<float> interleaved;
    int framesPerRead = 1;
    juce::int64 position = 0;
};

/** "1:02.500": minutes, seconds and milliseconds. */
juce::String formatTime (double seconds);

} // namespace quorlen::meter
