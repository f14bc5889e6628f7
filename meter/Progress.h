// A progress bar on standard error, shown only when standard error is a terminal and the work
// has already taken more than a moment, so quick runs and pipelines see nothing of it.
#pragma once

#include <juce_core/juce_core.h>

namespace quorlen::meter
{

class ProgressBar
{
public:
    ProgressBar();
    ~ProgressBar();

    /** Starts a new input: its place in the list and its name. */
    void beginInput (int index, int count, const juce::String& name, double secondsOfAudio);

    /** The share of the current input done, from 0 to 1. Draws at most ten times a second. */
    void update (double shareDone);

    /** Removes the bar from the terminal, so what follows starts on a clean line. */
    void clear();

private:
    void draw (double shareDone);

    bool enabled = false, drawn = false;
    juce::uint32 runStartMs = 0, inputStartMs = 0, lastDrawMs = 0;
    int index = 0, count = 0;
    juce::String name;
    double audioSeconds = 0.0;

    static constexpr juce::uint32 quietForMs = 400;
};

} // namespace quorlen::meter
