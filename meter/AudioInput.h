// An input to measure: a file read with JUCE's readers (WAV, AIFF, FLAC, Ogg Vorbis), checked
// first so that a damaged or truncated file is refused instead of measured as if it were whole,
// or the built-in demo signal.
#pragma once

#include "Options.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>
#include <vector>

namespace quorlen::meter
{

class AudioInput
{
public:
    /** Opens and checks a file. On failure returns nullptr and puts the reason, one line that does
        not repeat the file's name, into `error`. */
    static std::unique_ptr<AudioInput> openFile (const juce::File&, std::optional<ChannelPair>, juce::String& error);

    static std::unique_ptr<AudioInput> openDemo();

    ~AudioInput();

    double getSampleRate() const noexcept            { return reader->sampleRate; }
    juce::int64 getLengthInSamples() const noexcept  { return reader->lengthInSamples; }
    int getNumFileChannels() const noexcept          { return (int) reader->numChannels; }
    ChannelPair getChannels() const noexcept         { return channels; }
    const juce::StringArray& getNotes() const noexcept { return notes; }

    /** The largest positive sample the file's encoding can hold, as read: its top code over 2^(bits-1)
        for integers (32767/32768 at 16 bits), 1 for floating point and for decoded Ogg Vorbis. */
    float getFullScaleCode() const noexcept;

    /** "WAV, 24-bit, 48000 Hz, stereo, 0:12.500" and the like. */
    juce::String describe() const;

    /** Reads the next `numSamples` frames of the two measured channels as floats. Returns an
        error text if the file cannot be read there. */
    juce::String readNext (float* const* stereo, int numSamples);

private:
    AudioInput (std::unique_ptr<juce::AudioFormatReader>, ChannelPair, juce::StringArray notes);

    std::unique_ptr<juce::AudioFormatReader> reader;
    ChannelPair channels;
    juce::StringArray notes;
    std::vector<float*> destinations;
    juce::int64 position = 0;
};

/** "1:02.500": minutes, seconds and milliseconds. */
juce::String formatTime (double seconds);

} // namespace quorlen::meter
