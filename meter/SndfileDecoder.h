// Audio files through Debian's libsndfile (WAV, W64, RF64, AIFF, FLAC, Ogg Vorbis and Opus, and
// the other formats it reads): opening one, what it holds in the words AudioInput::describe uses,
// and its decoder.
#pragma once

#include "AudioInput.h"
#include "ChannelLayout.h"

#include <sndfile.h>

#include <memory>
#include <optional>

namespace quorlen::meter
{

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

/** From the descriptor's start, whatever its position. `fd` must outlive the file opened. */
SndfileOpening openWithSndfile (const int& fd);

/** The demo's WAV image in memory, which `memorySource` holds and must outlive the file opened. */
SndfileOpening openWithSndfile (AudioInput::Source& memorySource);

/** Why an open failed, in one line. */
juce::String whyNotOpened (const SndfileOpening&);

/** What the opened stream holds. */
AudioFormatFacts factsOf (const SF_INFO&);

/** The loudspeaker of each channel: the file's own channel mask where it has one (a WAV's
    WAVE_FORMAT_EXTENSIBLE, CAF, AIFF's chan chunk), else the order the codec defines for the
    count (FLAC's is WAV's, Vorbis and Opus have their own), else the standard order; nothing for
    a count with no standard order. */
std::optional<ChannelLayout> layoutOf (SNDFILE*, const SF_INFO&);

/** The decoder of an opened stream, which it then owns. */
std::unique_ptr<AudioInput::Decoder> makeSndfileDecoder (SndfilePtr, const SF_INFO&);

} // namespace quorlen::meter
