// MPEG audio (MP3, MPEG Layer I and II), with libmpg123 itself. libsndfile 1.2 reads it through
// libmpg123 too, but takes the length from the first frame's bit rate when no Xing header gives
// it, and stops reading there: half of a variable-rate file without that header went unread, with
// no error.
#pragma once

#include "AudioInput.h"

#include <memory>
#include <optional>

namespace quorlen::meter
{

/** Reads the stream's frame headers to the end for its exact length; on failure returns nullptr
    with the reason in `error`. `promisedFrames` is the frame count an encoder's Xing or Info
    header gives, when it gives one: a stream that holds fewer is cut short. */
std::unique_ptr<AudioInput::Decoder> openMpg123Decoder (int fd, std::optional<juce::uint32> promisedFrames,
                                                        AudioFormatFacts& facts, juce::String& error);

} // namespace quorlen::meter
