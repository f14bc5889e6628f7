// One input streamed through the hosted plug-in, and what came of it.
#pragma once

#include "AudioInput.h"
#include "HostedPlugin.h"
#include "Readings.h"

#include <functional>

namespace quorlen::meter
{

struct Measurement
{
    juce::String name;               // the input as named on the command line
    juce::String error;              // why it could not be measured; empty when it was
    juce::String description;        // format, rate, channels and duration
    juce::StringArray notes;
    double sampleRate = 0.0;
    juce::int64 lengthInSamples = 0;
    int fileChannels = 0;
    ChannelPair channels;
    std::vector<TimedReading> rows;  // one per interval, and one at the end of the input
    std::vector<TimedReading> trace; // one per process call, kept when a report is drawn
    Summary summary;
    bool failedOutOfPhaseGate = false;
    bool failedPeakGate = false;

    bool wasMeasured() const noexcept  { return error.isEmpty(); }
};

struct MeasureSettings
{
    int blockSize = 512;
    double intervalMs = 500.0;
    bool keepTrace = false;
};

/** Called after each stretch of audio with the share of the input done; returning false stops
    the measurement. */
using ProgressCallback = std::function<bool (double shareDone)>;

/** Prepares the plug-in at the input's rate and streams the whole input through it in blocks of
    at most `blockSize` samples. A block also ends at each row's time, so every row is read after
    exactly the samples up to its time. Fills everything but `name` and the gates, or sets `error`. */
void measure (HostedPlugin&, AudioInput&, const MeasureSettings&, Measurement&, const ProgressCallback&);

} // namespace quorlen::meter
