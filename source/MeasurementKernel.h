// The measurement engine's per-sample work: the window of sample pairs, the running sums of their
// five products, the decaying envelopes and the held peaks. Two forms that give bit-identical
// results: a plain scalar one, which says what is computed, and one that carries the left and
// right channels as the two lanes of an SSE2 register (every x86-64 processor has SSE2) for the
// sanitising, the products and the sums, which halves their instructions and keeps the sums in
// registers. The peaks follow the scalar form in both.
//
// Why the lanes give the same bits: each lane performs the scalar form's IEEE operations on the
// scalar form's operands in the scalar form's order. The side signal l - r is formed as
// l + (-r), which IEEE 754 defines to be the same operation, and the product l r fills both
// lanes of its vector.
// Nothing here allocates, locks or depends on JUCE. Included by MeasurementEngine.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#if defined (__SSE2__) || defined (_M_X64) || (defined (_M_IX86_FP) && _M_IX86_FP >= 2)
 #define QUORLEN_SSE2_KERNEL 1
 #include <emmintrin.h>
#else
 #define QUORLEN_SSE2_KERNEL 0
#endif

namespace
{

/** The five products of one stereo sample pair; also used to hold their sums. */
struct Products
{
    double squareL = 0.0, squareR = 0.0, midSquare = 0.0, sideSquare = 0.0, productLR = 0.0;
};

/** What the window's sums give: the four RMS levels and the correlation coefficient. */
struct WindowReadings
{
    double rmsLeft = 0.0, rmsRight = 0.0, rmsMid = 0.0, rmsSide = 0.0, coefficient = 0.0;
};

/** One cell of the window: a sample pair as measured (sanitised). Its products are formed again
    when it leaves the window; the same operations on the same values give the same bits, and
    two numbers take 40 % of the memory that five would. */
struct WindowCell
{
    double left = 0.0, right = 0.0;
};

/** Everything the engine carries from one sample to the next, besides the window. */
struct EngineState
{
    Products windowSums, freshSums;
    std::uint64_t writeIndex = 0;
    double peakEnvelopeL = 0.0, peakEnvelopeR = 0.0;
    double heldPeakL = 0.0, heldPeakR = 0.0;
    std::int32_t holdCountdownL = 0, holdCountdownR = 0;
};

/** What a run of samples is measured with: the window and the two settings in samples. */
struct KernelSetup
{
    WindowCell* window;
    std::uint64_t windowLength;
    double decayFactor;
    std::int32_t holdSamples;
};

/** Non-finite samples count as silence; the limit keeps every square and sum finite. */
inline double sanitiseSample (double sample) noexcept
{
    if (! std::isfinite (sample))
        return 0.0;

    // Written as the processor's max and min instructions compare, so that the compiler
    // needs no branch.
    constexpr double limit = 1.0e100;
    const double raised = sample > -limit ? sample : -limit;
    return raised < limit ? raised : limit;
}

/** The same for a float, which can never reach the limit: only the finiteness test remains. */
inline double sanitiseSample (float sample) noexcept
{
    return std::isfinite (sample) ? static_cast<double> (sample) : 0.0;
}

//==============================================================================
// The scalar form.

/** One channel's decaying envelope and held peak, advanced by one sample of magnitude m. */
inline void followPeak (double m, double decayFactor, std::int32_t holdSamples,
                        double& envelope, double& heldPeak, std::int32_t& holdCountdown) noexcept
{
    const double fallen = decayFactor * envelope;
    envelope = fallen > m ? fallen : m;

    if (holdCountdown > 0)
        --holdCountdown;
    else
        heldPeak = decayFactor * heldPeak;

    // A sample reaching the held value re-arms the hold, so a steady peak is held indefinitely.
    if (m > 1.0e-6 && m >= heldPeak)
    {
        heldPeak = m;
        holdCountdown = holdSamples;
    }
}

inline Products productsOf (double l, double r) noexcept
{
    const double mid  = (l + r) * 0.5;
    const double side = (l - r) * 0.5;
    return { l * l, r * r, mid * mid, side * side, l * r };
}

/** a = (p - e) + a for the running sums: the difference is formed first, as the replaced
    cell's share must leave the sum exactly as it entered. */
inline void replaceInSums (Products& sums, const Products& added, const Products& removed) noexcept
{
    sums.squareL    = (added.squareL    - removed.squareL)    + sums.squareL;
    sums.squareR    = (added.squareR    - removed.squareR)    + sums.squareR;
    sums.midSquare  = (added.midSquare  - removed.midSquare)  + sums.midSquare;
    sums.sideSquare = (added.sideSquare - removed.sideSquare) + sums.sideSquare;
    sums.productLR  = (added.productLR  - removed.productLR)  + sums.productLR;
}

inline void addToSums (Products& sums, const Products& added) noexcept
{
    sums.squareL    = added.squareL    + sums.squareL;
    sums.squareR    = added.squareR    + sums.squareR;
    sums.midSquare  = added.midSquare  + sums.midSquare;
    sums.sideSquare = added.sideSquare + sums.sideSquare;
    sums.productLR  = added.productLR  + sums.productLR;
}

/** Advances the engine by one sanitised sample pair. */
inline void measureSample (double l, double r, const KernelSetup& setup, EngineState& s) noexcept
{
    const auto added = productsOf (l, r);
    auto& cell = setup.window[s.writeIndex];
    replaceInSums (s.windowSums, added, productsOf (cell.left, cell.right));
    addToSums (s.freshSums, added);
    cell = { l, r };

    // At the wrap the running sums give way to sums formed by additions alone over exactly
    // the cells now in the window, so rounding error cannot outlive one window period.
    if (++s.writeIndex == setup.windowLength)
    {
        s.writeIndex = 0;
        s.windowSums = s.freshSums;
        s.freshSums = {};
    }

    followPeak (std::abs (l), setup.decayFactor, setup.holdSamples, s.peakEnvelopeL, s.heldPeakL, s.holdCountdownL);
    followPeak (std::abs (r), setup.decayFactor, setup.holdSamples, s.peakEnvelopeR, s.heldPeakR, s.holdCountdownR);
}

/** Measures n sample pairs one at a time. The state is copied into a local, which the compiler
    can keep in registers: with the caller's object it could not prove that writes to the window
    leave the state alone, and would store and reload it around each one. */
template <typename SampleType>
void measureSamplesScalar (const SampleType* left, const SampleType* right, int numSamples,
                           const KernelSetup& setup, EngineState& state) noexcept
{
    auto s = state;

    for (int i = 0; i < numSamples; ++i)
        measureSample (sanitiseSample (left[i]), sanitiseSample (right[i]), setup, s);

    state = s;
}

//==============================================================================
#if QUORLEN_SSE2_KERNEL
// The two-lane form: low lane left, high lane right, exactly as a WindowCell lies in memory.

/** sanitiseSample for both channels at once: (l, r) with non-finite samples 0 and the rest
    limited to +-1e100. maxpd (a, b) is a > b ? a : b and minpd (a, b) is a < b ? a : b, the
    scalar form's comparisons. */
inline __m128d sanitisedPair (__m128d raw) noexcept
{
    const __m128d magnitude = _mm_and_pd (raw, _mm_castsi128_pd (_mm_set1_epi64x (0x7fffffffffffffffLL)));
    const __m128d finite = _mm_cmple_pd (magnitude, _mm_set1_pd (std::numeric_limits<double>::max()));
    const __m128d limited = _mm_min_pd (_mm_max_pd (raw, _mm_set1_pd (-1.0e100)), _mm_set1_pd (1.0e100));
    return _mm_and_pd (finite, limited);
}

inline __m128d sanitisedPair (double left, double right) noexcept
{
    return sanitisedPair (_mm_set_pd (right, left));
}

/** A float pair: two scalar finiteness tests measured faster here than the vector form. */
inline __m128d sanitisedPair (float left, float right) noexcept
{
    return _mm_set_pd (sanitiseSample (right), sanitiseSample (left));
}

/** The five products of a pair, as three vectors: (l l, r r), (mid mid, side side), (l r, l r). */
struct LaneProducts
{
    __m128d squares, midSide, product;
};

inline LaneProducts laneProductsOf (__m128d pair) noexcept
{
    const __m128d left  = _mm_unpacklo_pd (pair, pair);
    const __m128d right = _mm_unpackhi_pd (pair, pair);
    const __m128d plusMinusRight = _mm_mul_pd (right, _mm_set_pd (-1.0, 1.0));     // (r, -r): exact
    const __m128d midSide = _mm_mul_pd (_mm_add_pd (left, plusMinusRight), _mm_set1_pd (0.5));

    return { _mm_mul_pd (pair, pair), _mm_mul_pd (midSide, midSide), _mm_mul_pd (left, right) };
}

template <typename SampleType>
void measureSamplesSse2 (const SampleType* left, const SampleType* right, int numSamples,
                         const KernelSetup& setup, EngineState& state) noexcept
{
    const auto& ws = state.windowSums;
    const auto& fs = state.freshSums;
    __m128d sumSquares   = _mm_set_pd (ws.squareR, ws.squareL);
    __m128d sumMidSide   = _mm_set_pd (ws.sideSquare, ws.midSquare);
    __m128d sumProduct   = _mm_set1_pd (ws.productLR);
    __m128d freshSquares = _mm_set_pd (fs.squareR, fs.squareL);
    __m128d freshMidSide = _mm_set_pd (fs.sideSquare, fs.midSquare);
    __m128d freshProduct = _mm_set1_pd (fs.productLR);
    double envelopeL = state.peakEnvelopeL, envelopeR = state.peakEnvelopeR;
    double heldPeakL = state.heldPeakL, heldPeakR = state.heldPeakR;
    std::int32_t countdownL = state.holdCountdownL, countdownR = state.holdCountdownR;
    auto writeIndex = state.writeIndex;

    auto* const cells = reinterpret_cast<double*> (setup.window);

    for (int i = 0; i < numSamples; ++i)
    {
        const __m128d pair = sanitisedPair (left[i], right[i]);
        const double l = _mm_cvtsd_f64 (pair);
        const double r = _mm_cvtsd_f64 (_mm_unpackhi_pd (pair, pair));
        double* const cell = cells + 2 * writeIndex;
        const auto added = laneProductsOf (pair);
        const auto removed = laneProductsOf (_mm_loadu_pd (cell));
        _mm_storeu_pd (cell, pair);

        sumSquares = _mm_add_pd (_mm_sub_pd (added.squares, removed.squares), sumSquares);
        sumMidSide = _mm_add_pd (_mm_sub_pd (added.midSide, removed.midSide), sumMidSide);
        sumProduct = _mm_add_pd (_mm_sub_pd (added.product, removed.product), sumProduct);
        freshSquares = _mm_add_pd (added.squares, freshSquares);
        freshMidSide = _mm_add_pd (added.midSide, freshMidSide);
        freshProduct = _mm_add_pd (added.product, freshProduct);

        if (++writeIndex == setup.windowLength)
        {
            writeIndex = 0;
            sumSquares = freshSquares;
            sumMidSide = freshMidSide;
            sumProduct = freshProduct;
            freshSquares = freshMidSide = freshProduct = _mm_setzero_pd();
        }

        // The peaks stay scalar: their branches are predicted well, and a lane form's selects
        // would lengthen the chain from one sample's held peak to the next.
        followPeak (std::abs (l), setup.decayFactor, setup.holdSamples, envelopeL, heldPeakL, countdownL);
        followPeak (std::abs (r), setup.decayFactor, setup.holdSamples, envelopeR, heldPeakR, countdownR);
    }

    const auto lane = [] (__m128d v, int index) noexcept
    {
        alignas (16) double values[2];
        _mm_store_pd (values, v);
        return values[index];
    };

    state.windowSums = { lane (sumSquares, 0), lane (sumSquares, 1), lane (sumMidSide, 0), lane (sumMidSide, 1), lane (sumProduct, 0) };
    state.freshSums  = { lane (freshSquares, 0), lane (freshSquares, 1), lane (freshMidSide, 0), lane (freshMidSide, 1), lane (freshProduct, 0) };
    state.writeIndex = writeIndex;
    state.peakEnvelopeL = envelopeL;
    state.peakEnvelopeR = envelopeR;
    state.heldPeakL = heldPeakL;
    state.heldPeakR = heldPeakR;
    state.holdCountdownL = countdownL;
    state.holdCountdownR = countdownR;
}
#endif

/** Measures n sample pairs with the fastest form this processor is built for. */
template <typename SampleType>
void measureSamples (const SampleType* left, const SampleType* right, int numSamples,
                     const KernelSetup& setup, EngineState& state) noexcept
{
   #if QUORLEN_SSE2_KERNEL
    measureSamplesSse2 (left, right, numSamples, setup, state);
   #else
    measureSamplesScalar (left, right, numSamples, setup, state);
   #endif
}

} // namespace
