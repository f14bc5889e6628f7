// Inputs that a decoder can seek in: a regular file is read where it is, and standard input, FIFOs
// and devices are copied to a temporary file that has no name first.
#pragma once

#include "AudioInput.h"

#include <functional>
#include <memory>

namespace quorlen::meter
{

/** Opens a path for reading, waiting for a FIFO's writer while `shouldStop` allows; on failure
    returns nullptr with the reason in `error`. */
std::unique_ptr<AudioInput::Source> openSource (const char* path, juce::String& error,
                                                const std::function<bool()>& shouldStop);

/** A regular file is read where it is; anything else is copied first. */
std::unique_ptr<AudioInput::Source> makeSeekable (std::unique_ptr<AudioInput::Source>, juce::String& error,
                                                  const std::function<bool()>& shouldStop);

} // namespace quorlen::meter
