// What the meter tool reads from the plug-in and what it makes of it: the nine published meter
// values, their figures in dBFS, the editor's phase verdict and the per-file summary.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace quorlen::meter
{

/** The plug-in's nine output meters in the order it publishes them. */
enum class Meter { peakL, peakR, rmsL, rmsR, correlation, midRms, sideRms, holdL, holdR };

constexpr int numMeters = 9;

/** The hosted plug-in's parameter index of its first meter; the nine follow in Meter order. */
constexpr int firstMeterParameter = 3;

/** The meter IDs, which also name the meters in CSV and JSON output. */
const char* meterId (Meter) noexcept;

/** The names the plug-in gives its meters; a bundle whose meters are named otherwise is not Quorlen. */
const char* meterName (Meter) noexcept;

/** The nine normalised values (0 to 1) as a host reads them after one process call. */
struct Reading
{
    std::array<float, numMeters> values { 0, 0, 0, 0, 0.5f, 0, 0, 0, 0 };

    float operator[] (Meter m) const noexcept  { return values[(size_t) m]; }
};

/** A level meter's value in dBFS, computed in single precision exactly as the plug-in's own
    level text computes it, so a figure printed here matches the one the plug-in shows. */
inline float toDecibels (float normalised) noexcept      { return normalised * 120.0f - 120.0f; }

/** The correlation meter's value as a coefficient from -1 to +1, as the plug-in's text has it. */
inline float toCorrelation (float normalised) noexcept   { return normalised + normalised - 1.0f; }

/** The plug-in's editor shows one of these under its correlation gauge. */
enum class Verdict { silent, outOfPhase, inPhase, neutral };

/** The editor's rule: silent when both RMS meters read exactly 0, otherwise decided on the
    correlation meter's normalised value with a neutral band of +-0.01 around 0. */
Verdict verdictOf (const Reading&) noexcept;

/** "SILENT", "OUT OF PHASE", "IN PHASE" or "NEUTRAL", as the editor writes it. */
const char* verdictText (Verdict) noexcept;

/** The readings at one moment of a file: after the process call that ends at `endSample`. */
struct TimedReading
{
    juce::int64 endSample = 0;
    Reading reading;
};

/** Per-file figures. Levels are in dBFS; the correlation figures are NaN when the file was
    silent throughout, since a silent passage has no phase. */
struct Summary
{
    std::array<float, 2> maxPeak {}, maxHold {}, maxRms {}, meanRms {};
    float maxMid = -120.0f, meanMid = -120.0f, maxSide = -120.0f, meanSide = -120.0f;
    float minCorrelation = 0.0f, meanCorrelation = 0.0f;
    double outOfPhasePercent = 0.0;  // below the phase threshold, not the editor's verdict
    double silentPercent = 0.0;
};

/** The correlation below which the summary counts time as out of phase, unless the user chooses
    another (--phase-threshold). Uncorrelated channels wander around 0 in a 50 ms window, by a few
    hundredths for white noise and by tenths for narrow-band material, so a threshold just below 0
    counts half of any uncorrelated take. At -0.3 the mono sum of two equal channels is 1.5 dB
    below that of uncorrelated ones (10·log10 (1 + r)): cancellation a listener starts to hear. */
constexpr float defaultPhaseThreshold = -0.3f;

/** Gathers the summary from every block's reading, each weighted by the samples it covers. */
class SummaryAccumulator
{
public:
    /** Time that is not silent counts as out of phase while the correlation is below `phaseThreshold`. */
    explicit SummaryAccumulator (float phaseThreshold = defaultPhaseThreshold) noexcept;

    void add (const Reading&, int numSamples) noexcept;

    /** Maxima are the largest readings. Means of RMS readings are power means (the mean of the
        squared linear levels, back in dBFS), so they track the file's overall RMS. The correlation
        figures cover the time that is not silent; the percentages cover all of it. */
    Summary getSummary() const noexcept;

private:
    std::array<float, numMeters> maxima;
    std::array<double, 4> powerSums {};    // rmsL, rmsR, midRms, sideRms
    double totalSamples = 0, audibleSamples = 0, outOfPhaseSamples = 0, correlationSum = 0;
    float minCorrelation = 1.0f;
    float phaseThreshold;
};

} // namespace quorlen::meter
