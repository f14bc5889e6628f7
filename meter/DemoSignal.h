// The signal measured when no file is named: twenty seconds that take every meter and every
// verdict of the plug-in through its range.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorlen::meter
{

/** The demo's passages, in order. */
struct DemoPassage
{
    const char* description;
    double startSeconds, endSeconds;
};

constexpr double demoSampleRate = 48000.0;

/** In-phase sine, decorrelated noise, a phase-inverted sine, the left channel alone, a short
    full-scale hit and silence, during which the held peaks hold and then fall. */
const juce::Array<DemoPassage>& demoPassages();

/** The demo signal at demoSampleRate, stereo. The noise is seeded, so every run measures
    the same samples. */
juce::AudioBuffer<float> renderDemoSignal();

/** The demo signal as a 32-bit floating-point WAV image in memory. */
juce::MemoryBlock renderDemoSignalAsWav();

} // namespace quorlen::meter
