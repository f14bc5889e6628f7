#include "Progress.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace quorlen::meter
{

namespace
{
juce::String shortened (const juce::String& name, int length)
{
    return name.length() > length ? "..." + name.getLastCharacters (length - 3) : name;
}

juce::String percent (double shareDone)
{
    return juce::String ((int) (shareDone * 100.0)) + " %";
}
} // namespace

juce::String describeTimeLeft (double shareDone, double secondsTaken)
{
    if (! (shareDone >= 0.01 && shareDone < 1.0 && secondsTaken >= 1.0))
        return {};

    // Rounded up, so the estimate never reads 0 while work remains.
    const auto left = (juce::int64) std::ceil (secondsTaken * (1.0 - shareDone) / shareDone);

    if (left < 60)
        return juce::String (left) + " s left";

    const auto twoDigits = [] (juce::int64 n) { return juce::String (n).paddedLeft ('0', 2); };
    const auto minutesAndSeconds = twoDigits (left / 60 % 60) + ":" + twoDigits (left % 60);

    return (left < 3600 ? juce::String (left / 60) + ":" + twoDigits (left % 60)
                        : juce::String (left / 3600) + ":" + minutesAndSeconds) + " left";
}

ProgressBar::ProgressBar (bool allowed)
    : enabled (allowed && isatty (STDERR_FILENO) != 0),
      runStartMs (juce::Time::getMillisecondCounter())
{
}

ProgressBar::~ProgressBar()
{
    clear();
}

void ProgressBar::update (int numFinished, int count, const std::vector<Input>& running)
{
    if (! enabled || running.empty())
        return;

    const auto now = juce::Time::getMillisecondCounter();

    if (now - runStartMs < quietForMs || now - lastDrawMs < 100)
        return;

    lastDrawMs = now;
    draw (numFinished, count, running);
}

void ProgressBar::draw (int numFinished, int count, const std::vector<Input>& running)
{
    juce::String line;
    line << "\r\033[K";

    if (running.size() == 1)
    {
        // One input at a time: which of how many, a bar and its speed.
        constexpr int barWidth = 30;
        const auto& input = running.front();
        const auto filled = juce::jlimit (0, barWidth, (int) (input.shareDone * barWidth));
        const auto speed = input.secondsTaken > 0.0 ? input.shareDone * input.secondsOfAudio / input.secondsTaken : 0.0;

        if (count > 1)
            line << "[" << numFinished + 1 << "/" << count << "] ";

        line << shortened (input.name, 32) << " [" << juce::String::repeatedString ("#", filled)
             << juce::String::repeatedString (".", barWidth - filled) << "] " << percent (input.shareDone);

        if (speed > 0.0)
            line << "  " << juce::String (juce::roundToInt (speed)) << "x real time";

        if (const auto left = describeTimeLeft (input.shareDone, input.secondsTaken); left.isNotEmpty())
            line << "  " << left;
    }
    else
    {
        // Several at once: how many are done, and how far each of the others is.
        line << "[" << numFinished << "/" << count << " done]";

        double shareOfRun = numFinished;

        for (const auto& input : running)
        {
            line << "  " << shortened (input.name, 20) << " " << percent (input.shareDone);
            shareOfRun += input.shareDone;
        }

        // For the whole run, at the rate of the work done so far, as if the inputs were alike.
        const auto secondsOfRun = (juce::Time::getMillisecondCounter() - runStartMs) / 1000.0;

        if (const auto left = describeTimeLeft (shareOfRun / count, secondsOfRun); left.isNotEmpty())
            line << "  " << left;
    }

    std::fputs (line.toRawUTF8(), stderr);
    std::fflush (stderr);
    drawn = true;
}

void ProgressBar::clear()
{
    if (! drawn)
        return;

    std::fputs ("\r\033[K", stderr);
    std::fflush (stderr);
    drawn = false;
}

} // namespace quorlen::meter
