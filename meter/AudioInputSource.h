// What AudioInput's parts share: the source a decoder reads, and the system's words for an error.
#pragma once

#include "AudioInput.h"

#include <sndfile.h>

#include <system_error>

#include <unistd.h>

namespace quorlen::meter
{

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

inline juce::String systemError (int error)
{
    return std::generic_category().message (error);
}

} // namespace quorlen::meter
