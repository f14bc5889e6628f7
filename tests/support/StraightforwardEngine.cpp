#include "StraightforwardEngine.h"

#include <cmath>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
 #include <xmmintrin.h>
#endif

namespace quorlen::test
{
namespace
{
/** Flush-to-zero and denormals-are-zero for the scope's lifetime, as the plug-in measures (what
    JUCE's ScopedNoDenormals sets, without JUCE). */
class FlushDenormalsInScope
{
public:
   #if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
    FlushDenormalsInScope() noexcept : saved (_mm_getcsr())  { _mm_setcsr (saved | 0x8040); }
    ~FlushDenormalsInScope()                                  { _mm_setcsr (saved); }

   private:
    unsigned int saved;
   #elif defined(__aarch64__)
    FlushDenormalsInScope() noexcept
    {
        asm volatile ("mrs %0, fpcr" : "=r" (saved));
        asm volatile ("msr fpcr, %0" : : "r" (saved | (std::uint64_t { 1 } << 24)));
    }
    ~FlushDenormalsInScope()  { asm volatile ("msr fpcr, %0" : : "r" (saved)); }

   private:
    std::uint64_t saved;
   #endif

    FlushDenormalsInScope (const FlushDenormalsInScope&) = delete;
    FlushDenormalsInScope& operator= (const FlushDenormalsInScope&) = delete;
};

/** The plug-in measures nothing above this rate (64 x 48 kHz). */
constexpr double highestMeasuredRateHz = 3072000.0;

/** Nearest, ties to even, as the engine rounds. */
std::int32_t roundToInt (double x) noexcept
{
    return static_cast<std::int32_t> (std::nearbyint (x));
}

double sanitiseSample (double sample) noexcept
{
    if (! std::isfinite (sample))
        return 0.0;

    constexpr double limit = 1.0e100;
    return sample < -limit ? -limit : (sample > limit ? limit : sample);
}

void followPeak (double m, double decayFactor, std::int32_t holdSamples,
                 double& envelope, double& heldPeak, std::int32_t& holdCountdown) noexcept
{
    const double fallen = decayFactor * envelope;
    envelope = fallen > m ? fallen : m;

    if (holdCountdown > 0)
        --holdCountdown;
    else
        heldPeak = decayFactor * heldPeak;

    if (m > 1.0e-6 && m >= heldPeak)
    {
        heldPeak = m;
        holdCountdown = holdSamples;
    }
}
} // namespace

void StraightforwardEngine::prepare (double sampleRate)
{
    sampleRateHz = sampleRate > 0.0 ? sampleRate : 48000.0;

    if (sampleRateHz <= highestMeasuredRateHz)
    {
        const int cells = roundToInt (sampleRateHz * 0.05);
        window.assign (cells > 1 ? static_cast<std::size_t> (cells) : 1u, Products {});
    }
    else
    {
        window.clear();
    }

    windowSums = {};
    writeIndex = 0;
    freshSums = {};
    holdCountdownL = holdCountdownR = 0;
    heldPeakL = heldPeakR = 0.0;
    peakEnvelopeL = peakEnvelopeR = 0.0;
    resetPending = false;

    std::array<float, numMeters> resting {};
    for (int slot = 0; slot < numMeters; ++slot)
        resting[static_cast<std::size_t> (slot)] = restingValue (slot);

    publish (resting);
}

std::array<bool, StraightforwardEngine::numMeters> StraightforwardEngine::measureBlock (
    const float* left, const float* right, int numSamples, double holdSeconds, double decayDbPerSecond)
{
    return measure (left, right, numSamples, holdSeconds, decayDbPerSecond);
}

std::array<bool, StraightforwardEngine::numMeters> StraightforwardEngine::measureBlock (
    const double* left, const double* right, int numSamples, double holdSeconds, double decayDbPerSecond)
{
    return measure (left, right, numSamples, holdSeconds, decayDbPerSecond);
}

template <typename SampleType>
std::array<bool, StraightforwardEngine::numMeters> StraightforwardEngine::measure (
    const SampleType* left, const SampleType* right, int numSamples, double holdSeconds, double decayDbPerSecond)
{
    if (window.empty())
        return {};

    const FlushDenormalsInScope noDenormals;

    if (resetPending)
    {
        resetPending = false;
        heldPeakL = heldPeakR = 0.0;
        holdCountdownL = holdCountdownR = 0;
    }

    const std::int32_t holdSamples = roundToInt (holdSeconds * sampleRateHz);
    const double decayFactor = std::pow (10.0, -decayDbPerSecond / (sampleRateHz * 20.0));
    const auto windowLength = static_cast<std::uint64_t> (window.size());

    for (int i = 0; i < numSamples; ++i)
    {
        const double l = sanitiseSample (static_cast<double> (left[i]));
        const double r = sanitiseSample (static_cast<double> (right[i]));
        const double mid  = (l + r) * 0.5;
        const double side = (l - r) * 0.5;
        const Products products { l * l, r * r, mid * mid, side * side, l * r };

        auto& cell = window[writeIndex];
        windowSums.squareL    = (products.squareL    - cell.squareL)    + windowSums.squareL;
        windowSums.squareR    = (products.squareR    - cell.squareR)    + windowSums.squareR;
        windowSums.midSquare  = (products.midSquare  - cell.midSquare)  + windowSums.midSquare;
        windowSums.sideSquare = (products.sideSquare - cell.sideSquare) + windowSums.sideSquare;
        windowSums.productLR  = (products.productLR  - cell.productLR)  + windowSums.productLR;
        freshSums.squareL    = products.squareL    + freshSums.squareL;
        freshSums.squareR    = products.squareR    + freshSums.squareR;
        freshSums.midSquare  = products.midSquare  + freshSums.midSquare;
        freshSums.sideSquare = products.sideSquare + freshSums.sideSquare;
        freshSums.productLR  = products.productLR  + freshSums.productLR;
        cell = products;

        if (++writeIndex == windowLength)
        {
            writeIndex = 0;
            windowSums = freshSums;
            freshSums = {};
        }

        followPeak (std::abs (l), decayFactor, holdSamples, peakEnvelopeL, heldPeakL, holdCountdownL);
        followPeak (std::abs (r), decayFactor, holdSamples, peakEnvelopeR, heldPeakR, holdCountdownR);
    }

    const auto n = static_cast<double> (windowLength);
    const auto rmsOf = [n] (double sum) { return std::sqrt ((sum > 0.0 ? sum : 0.0) / n); };

    const double rmsLeft  = rmsOf (windowSums.squareL);
    const double rmsRight = rmsOf (windowSums.squareR);
    const double rmsMid   = rmsOf (windowSums.midSquare);
    const double rmsSide  = rmsOf (windowSums.sideSquare);
    const double meanLR   = windowSums.productLR / n;

    double coefficient = 0.0;

    if (rmsLeft > 1.0e-6 && rmsRight > 1.0e-6)
    {
        const double c = meanLR / (rmsRight * rmsLeft);
        coefficient = c < -1.0 ? -1.0 : (1.0 < c ? 1.0 : c);
    }

    return publish ({ meterScale (peakEnvelopeL), meterScale (peakEnvelopeR),
                      meterScale (rmsLeft), meterScale (rmsRight),
                      static_cast<float> ((coefficient + 1.0) * 0.5),
                      meterScale (rmsMid), meterScale (rmsSide),
                      meterScale (heldPeakL), meterScale (heldPeakR) });
}

std::array<bool, StraightforwardEngine::numMeters> StraightforwardEngine::publish (
    const std::array<float, numMeters>& values) noexcept
{
    std::array<bool, numMeters> changed {};

    for (std::size_t slot = 0; slot < values.size(); ++slot)
    {
        // A NaN on either side counts as a change.
        changed[slot] = std::isunordered (published[slot], values[slot]) || std::islessgreater (published[slot], values[slot]);
        changedSinceTaken[slot] = changedSinceTaken[slot] || changed[slot];
        published[slot] = values[slot];
    }

    return changed;
}

std::array<bool, StraightforwardEngine::numMeters> StraightforwardEngine::takeChanges() noexcept
{
    const auto changed = changedSinceTaken;
    changedSinceTaken = {};
    return changed;
}

} // namespace quorlen::test
