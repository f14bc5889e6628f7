// Loudness as delivery requirements state it (EBU R128, ITU-R BS.1770), measured by the tool
// itself with Debian's libebur128 on the samples it feeds the plug-in.
#pragma once

#include <juce_core/juce_core.h>

#include <ebur128.h>

#include <array>
#include <limits>
#include <vector>

namespace quorlen::meter
{

/** The file's loudness figures. Loudness is in LUFS, the range in LU, true peak linear (over
    full scale); a figure the file cannot give (silence, or shorter than its window) is -inf. */
struct LoudnessFacts
{
    static constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

    bool measured = false;           // false when libebur128 refused the rate; `whyNot` says so
    juce::String whyNot;
    int channelsCounted = 2;         // 1 for a mono file, which is fed to both of the plug-in's inputs
    double integrated = minusInfinity, range = 0.0;
    double maxMomentary = minusInfinity, maxShortTerm = minusInfinity;
    std::array<double, 2> truePeak {};

    double highestTruePeak() const noexcept  { return juce::jmax (truePeak[0], truePeak[1]); }
};

/** The tool's loudness readings at the end of one row. */
struct RowLoudness
{
    double momentary = LoudnessFacts::minusInfinity, shortTerm = LoudnessFacts::minusInfinity;
    double integratedSoFar = LoudnessFacts::minusInfinity;
    std::array<double, 2> truePeak {};   // over the row's samples, linear
};

/** Feeds libebur128 in steps of 100 ms, the spacing of the momentary and short-term readings the
    standard's maximums are taken over, and gathers the maximums, which libebur128 does not keep.
    Its histogram mode keeps the gating and range blocks in fixed bins, so memory does not grow
    with the file's length. Non-finite samples are fed as 0: one NaN would poison the filters
    for the rest of the file, and such a file already fails on its own. */
class LoudnessMeter final
{
public:
    LoudnessMeter (double sampleRate, int channelsToCount);
    ~LoudnessMeter();

    LoudnessMeter (const LoudnessMeter&) = delete;
    LoudnessMeter& operator= (const LoudnessMeter&) = delete;

    void add (const float* const* block, int numSamples);

    /** The readings up to the last sample added; starts the next row's true peak. */
    RowLoudness takeRow();

    /** The whole file's figures up to the last sample added. */
    LoudnessFacts getFacts();

private:
    void flush();
    void readMaximums();

    ebur128_state* state = nullptr;
    const int channels;
    const int step;                       // 100 ms of frames
    std::vector<float> interleaved;
    int pending = 0;
    double maxMomentary = LoudnessFacts::minusInfinity, maxShortTerm = LoudnessFacts::minusInfinity;
    std::array<double, 2> rowTruePeak {};
    juce::String whyNot;
};

} // namespace quorlen::meter
