// Loudness as delivery requirements state it (EBU R128, ITU-R BS.1770), measured by the tool
// itself with Debian's libebur128 on the samples it feeds the plug-in.
#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

namespace quorlen::meter
{

/** The file's loudness figures. Loudness is in LUFS, the range in LU, true peak linear (over
    full scale); a figure the file cannot give (silence, or shorter than its window) is -inf. */
struct LoudnessFacts
{
    static constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

    bool measured = false;           // false when the rate cannot be measured; `whyNot` says why
    juce::String whyNot;
    juce::String approximateBecause; // when measured at a rate too low for the figures to hold
    int channelsCounted = 2;         // those the loudness weighs: every channel but an LFE
    double integrated = minusInfinity, range = 0.0;
    double maxMomentary = minusInfinity, maxShortTerm = minusInfinity;
    juce::int64 maxMomentaryAt = -1, maxShortTermAt = -1;   // the sample each was read after; -1: none

    /** Each channel's true peak, linear, in the order the channels were added: every channel,
        the LFE too, whose peaks clip a delivery as any other's do. */
    std::vector<double> truePeak;

    /** Where each channel's true peak lies, as the input frame to within one; -1 for silence. */
    std::vector<juce::int64> truePeakFrame;

    double highestTruePeak() const noexcept
    {
        return truePeak.empty() ? 0.0 : truePeak[highestTruePeakChannel()];
    }

    /** The channel of the highest true peak: the first of equal ones; 0 when none was measured. */
    size_t highestTruePeakChannel() const noexcept
    {
        return (size_t) (std::max_element (truePeak.begin(), truePeak.end()) - truePeak.begin());
    }

    /** One channel's true peak and its frame, 0 and -1 for a channel not measured. */
    double truePeakOf (size_t channel) const noexcept  { return channel < truePeak.size() ? truePeak[channel] : 0.0; }
    juce::int64 truePeakFrameOf (size_t channel) const noexcept  { return channel < truePeakFrame.size() ? truePeakFrame[channel] : -1; }
};

/** The tool's loudness readings at the end of one row. */
struct RowLoudness
{
    double momentary = LoudnessFacts::minusInfinity, shortTerm = LoudnessFacts::minusInfinity;
    double integratedSoFar = LoudnessFacts::minusInfinity;
    std::vector<double> truePeak;        // each channel's over the row's samples, linear

    double truePeakOf (size_t channel) const noexcept  { return channel < truePeak.size() ? truePeak[channel] : 0.0; }
};

/** Loudness and true peak of the samples added, all read from libebur128, on threads of their
    own beside the caller's.

    The loudness (K-weighting, momentary, short-term, gating and range) is one libebur128 state,
    fed in steps of 100 ms, the spacing of the momentary and short-term readings the standard's
    maximums are taken over, and at each row's end. Its histogram mode keeps the gating and range
    blocks in fixed bins, so memory does not grow with the file's length. The true peak of each
    channel is a libebur128 state of its own that oversamples only the stretches which could
    raise the row's true peak; what it reads is exactly what feeding every sample would read, and
    so is the frame it gives for the file's maximum.

    `add` copies the samples into a fixed ring the workers read, and waits only when the slowest
    is a ring behind; a row's end goes through the ring with the samples, and each worker keeps
    its readings there. `takeRows` and `getFacts` wait until the workers have caught up, then read.
    Non-finite samples are fed as 0: one NaN would poison the filters for the rest of the file,
    and such a file already fails on its own. */
class LoudnessMeter final
{
public:
    /** One channel counts as BS.1770's mono; two as a stereo pair. */
    LoudnessMeter (double sampleRate, int channelsToCount);

    /** A channel for each weight, in the order `add` takes them: BS.1770's 1 for a front
        channel, 1.41 for a surround, 0 for one left out of the loudness (an LFE), whose true
        peak is still measured. */
    LoudnessMeter (double sampleRate, const std::vector<double>& channelWeights);
    ~LoudnessMeter();

    LoudnessMeter (const LoudnessMeter&) = delete;
    LoudnessMeter& operator= (const LoudnessMeter&) = delete;

    void add (const float* const* block, int numSamples);

    /** Ends a row at the last sample added: its readings are taken when the workers reach it. */
    void endRow();

    /** The readings at the end of each row ended since the last call, in order. */
    std::vector<RowLoudness> takeRows();

    /** The whole file's figures up to the last sample added. */
    LoudnessFacts getFacts();

private:
    struct Workers;

    const int channels, counted;
    int rowsEnded = 0;                   // since the last takeRows
    juce::String whyNot, approximateBecause;
    std::unique_ptr<Workers> workers;    // null when the rate cannot be measured
};

} // namespace quorlen::meter
