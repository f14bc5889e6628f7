// A progress bar on standard error, shown only when standard error is a terminal and the work
// has already taken more than a moment, so quick runs and pipelines see nothing of it.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace quorlen::meter
{

/** The time a piece of work still needs at the rate it went so far, as "42 s left", "4:05 left"
    or "1:02:03 left"; empty while too little is done for the rate to mean anything (under 1 %
    or under a second). */
juce::String describeTimeLeft (double shareDone, double secondsTaken);

class ProgressBar
{
public:
    /** Never draws when `allowed` is false (--quiet). */
    explicit ProgressBar (bool allowed);
    ~ProgressBar();

    /** An input being measured. */
    struct Input
    {
        juce::String name;
        double shareDone = 0.0, secondsOfAudio = 0.0, secondsTaken = 0.0;
    };

    /** How far the run is: the inputs finished of all, and those being measured now. Draws at
        most ten times a second. */
    void update (int numFinished, int count, const std::vector<Input>& running);

    /** Removes the bar from the terminal, so what follows starts on a clean line. */
    void clear();

private:
    void draw (int numFinished, int count, const std::vector<Input>& running);

    bool enabled = false, drawn = false;
    juce::uint32 runStartMs = 0, lastDrawMs = 0;

    static constexpr juce::uint32 quietForMs = 400;
};

} // namespace quorlen::meter
