#include "Progress.h"

#include <cstdio>
#include <unistd.h>

namespace quorlen::meter
{

ProgressBar::ProgressBar()
    : enabled (isatty (STDERR_FILENO) != 0),
      runStartMs (juce::Time::getMillisecondCounter())
{
}

ProgressBar::~ProgressBar()
{
    clear();
}

void ProgressBar::beginInput (int inputIndex, int inputCount, const juce::String& inputName, double secondsOfAudio)
{
    index = inputIndex;
    count = inputCount;
    name = inputName;
    audioSeconds = secondsOfAudio;
    inputStartMs = juce::Time::getMillisecondCounter();
}

void ProgressBar::update (double shareDone)
{
    if (! enabled)
        return;

    const auto now = juce::Time::getMillisecondCounter();

    if (now - runStartMs < quietForMs || now - lastDrawMs < 100)
        return;

    lastDrawMs = now;
    draw (shareDone);
}

void ProgressBar::draw (double shareDone)
{
    constexpr int barWidth = 30;
    const auto filled = juce::jlimit (0, barWidth, (int) (shareDone * barWidth));
    const auto elapsedSeconds = (juce::Time::getMillisecondCounter() - inputStartMs) / 1000.0;
    const auto speed = elapsedSeconds > 0.0 ? shareDone * audioSeconds / elapsedSeconds : 0.0;

    auto shownName = name;

    if (shownName.length() > 32)
        shownName = "..." + shownName.getLastCharacters (29);

    juce::String line;
    line << "\r\033[K";

    if (count > 1)
        line << "[" << index + 1 << "/" << count << "] ";

    line << shownName << " [" << juce::String::repeatedString ("#", filled)
         << juce::String::repeatedString (".", barWidth - filled) << "] "
         << juce::String ((int) (shareDone * 100.0)) << " %";

    if (speed > 0.0)
        line << "  " << juce::String (juce::roundToInt (speed)) << "x real time";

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
