// One input streamed through the hosted plug-in, and what came of it.
#pragma once

#include "AudioInput.h"
#include "HostedPlugin.h"
#include "Loudness.h"
#include "Readings.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quorlen::meter
{

/** What the tool finds in the samples it feeds the plug-in, counted by itself and exactly, for
    each of the two measured channels. The plug-in's meters cannot tell these: they stop at 0 dBFS,
    fall between the moments a host reads them, and take NaN for silence. */
struct SampleFacts
{
    std::array<double, 2> peak {};                   // largest magnitude, linear; infinite samples count
    std::array<juce::int64, 2> clipped {};           // at the format's full scale or beyond
    std::array<juce::int64, 2> overs {};             // above full scale, as only a float file can be
    std::array<juce::int64, 2> nans {}, infinities {};
    std::array<double, 2> finiteSum {};
    std::array<juce::int64, 2> finiteCount {};
    juce::int64 firstNonFinite = -1;                 // the frame of the first NaN or infinity

    // Where clipping is: the first clipped sample, and the one furthest beyond full scale (the
    // first of them on a tie, the left channel's on the same frame); -1 when nothing clips.
    juce::int64 firstClip = -1, worstClip = -1;
    size_t firstClipChannel = 0, worstClipChannel = 0;
    double worstClipMagnitude = 0.0;                 // linear; infinite for an infinite sample

    juce::int64 nonFinite() const noexcept   { return nans[0] + nans[1] + infinities[0] + infinities[1]; }
    double dcOffset (size_t channel) const noexcept;
    double highestPeak() const noexcept      { return juce::jmax (peak[0], peak[1]); }
};

/** A linear magnitude in dBFS: minus infinity for 0, plus infinity for an infinite sample. */
double toDecibelsExactly (double magnitude) noexcept;

struct Measurement
{
    juce::String name;               // the input as named on the command line
    juce::String error;              // why it could not be measured; empty when it was
    juce::String description;        // format, rate, channels and duration
    juce::StringArray notes;
    double sampleRate = 0.0;
    juce::int64 lengthInSamples = 0;
    int fileChannels = 0;
    ChannelPair channels;            // the two the plug-in measures
    std::optional<ChannelLayout> layout;   // what the loudness weighs every channel by
    std::vector<TimedReading> rows;  // one per interval, and one at the end of the input
    std::vector<std::array<double, 2>> rowSamplePeaks;  // the tool's own, over each row's samples
    std::vector<TimedReading> trace; // one per process call, kept when a report is drawn
    Summary summary;
    float phaseThreshold = defaultPhaseThreshold;   // what the summary's out-of-phase share counts
    bool failedOutOfPhaseGate = false;
    SampleFacts samples;
    bool failedPeakGate = false;
    bool failedNonFiniteGate = false;
    std::optional<LoudnessFacts> loudness;              // the tool's own, with libebur128, when asked
    std::vector<RowLoudness> rowLoudness;               // the tool's own, at each row's end
    bool failedLoudnessGate = false;
    bool failedTruePeakGate = false;
    bool failedLoudnessRangeGate = false;
    bool failedMomentaryGate = false;
    bool failedShortTermGate = false;
    bool failedClippedGate = false;

    bool failedAnyGate() const noexcept
    {
        return failedOutOfPhaseGate || failedPeakGate || failedNonFiniteGate || failedLoudnessGate || failedTruePeakGate
            || failedLoudnessRangeGate || failedMomentaryGate || failedShortTermGate || failedClippedGate;
    }

    bool wasMeasured() const noexcept  { return error.isEmpty(); }
};

/** A stretch of an input, in frames from `start` to `end`. */
struct FrameStretch
{
    juce::int64 start = 0, end = 0;

    juce::int64 length() const noexcept  { return end - start; }
};

/** The stretches of rows whose reading is out of phase: not silent, and the correlation below
    the phase threshold, as the summary's share counts it. Each runs from the end of the row
    before its first row to the end of its last, so its edges are as fine as the rows. */
struct OutOfPhaseStretches
{
    std::vector<FrameStretch> stretches;   // in order; merged when there were more than the most kept
    size_t found = 0;                      // before any merging

    /** The longest, the earliest of equal ones first, at most `count`. */
    std::vector<FrameStretch> longest (size_t count) const;
};

/** At most this many out-of-phase stretches are kept: more are merged across the shortest gaps. */
constexpr size_t maxOutOfPhaseStretches = 1000;

OutOfPhaseStretches findOutOfPhaseStretches (const Measurement&, size_t mostKept = maxOutOfPhaseStretches);

struct MeasureSettings
{
    int blockSize = 512;
    double intervalMs = 500.0;
    bool keepTrace = false;
    float phaseThreshold = defaultPhaseThreshold;
    bool measureLoudness = false;    // loudness and true peak cost most of a run's time
    bool rowLoudness = true;         // also at each row's end; without it, only the file's figures
    juce::int64 stopAfterSample = -1; // a row's end sample: stops there, the plug-in as it stood then
};

/** Called after each stretch of audio with the share of the input done; returning false stops
    the measurement. */
using ProgressCallback = std::function<bool (double shareDone)>;

/** Work that worker threads hand to the message thread. JUCE's VST3 hosting wants a plug-in
    created, prepared (setupProcessing, setActive), released and its editor opened on the message
    thread, and asserts so; processing and reading the meters may happen on any one thread at a
    time. So each job measures on a thread of its own and asks the message thread, through this,
    for the calls that belong there. */
class MessageThreadCalls final
{
public:
    /** Runs `task` on the message thread and returns once it has run: at once when called there,
        else once the message thread serves it. */
    void call (std::function<void()> task);

    /** On the message thread: runs every task waiting, or waits up to `timeoutMs` for one or for
        wake(). */
    void serve (int timeoutMs);

    /** Ends the message thread's wait in serve() at once: something it watches has changed. */
    void wake();

private:
    struct Pending
    {
        std::function<void()> task;
        bool done = false;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Pending*> pending;
    bool woken = false;
};

/** Prepares the plug-in at the input's rate, through `messageThread`, and streams the whole input
    through it in blocks of at most `blockSize` samples, on an audio thread of its own while the
    calling thread decodes. A block also ends at each row's time, so every row is read after
    exactly the samples up to its time. Fills everything but `name` and the gates, or sets `error`. */
void measure (HostedPlugin&, AudioInput&, const MeasureSettings&, Measurement&, const ProgressCallback&,
              MessageThreadCalls& messageThread);

/** The same, called on the message thread itself, which prepares the plug-in directly. */
void measure (HostedPlugin&, AudioInput&, const MeasureSettings&, Measurement&, const ProgressCallback&);

} // namespace quorlen::meter
