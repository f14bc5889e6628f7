// The measurement engine's cost through the processor's processBlock, beside the floors that
// the algorithm cannot go below, at 48 kHz.
//
//   engine/<precision>/<block>   ns per stereo pair and real-time factor for blocks of 16, 64,
//                                512 and 4096 (and 1 and 4, for the fit below), with a counting
//                                parameter listener attached to every parameter, as a host's
//                                would be; the audio is noise of wandering level, so most
//                                meters change in every block
//   floor/per-sample/...         (a) a bare loop doing only the per-sample work the algorithm
//                                requires: sanitise both samples, read and write one window
//                                cell, the five running and five fresh sums, the wrap, both
//                                envelopes and both held peaks, with the state in locals
//   floor/recurrence/...         (r) the two envelopes and the two held peaks alone: no window,
//                                no sums; the engine's goal is 2 x this at block 4096
//   floor/per-block              (b) the per-block work it requires: one std::pow, eight
//                                std::log10 of values strictly between 1e-6 and 1, four sqrt
//   publish/nine-exchanges       nine atomic exchanges with their comparisons
//   publish/nine-notifications   the same plus setValueNotifyingHost on the nine meters, with
//                                the listener attached
//   fixed/<precision>/...        the engine's per-block cost on its own: 0- and 1-sample blocks,
//                                with no meter changing and with the meters changing
//
// After the Google Benchmark runs the same items are measured again interleaved (each round
// times one batch of every item in turn; the figure is the 10th percentile), which keeps the
// comparison fair on a shared, loaded machine. For both sets of figures the program fits
// time per block = fixed + per-pair x block (weights 1/t^2) and checks the two targets:
//   per-pair cost at block 4096 <= 1.2 x floor (a), and <= 2.0 x floor (r)
//   fixed per-block cost        <= 1.5 x floor (b) + nine exchanges + the notifications made
// The interleaved figures are the verdict. --interleaved_rounds=N (default 1000; 0 skips it).
#include "BenchmarkSupport.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int windowCells = 2400;          // 50 ms at 48 kHz
constexpr int signalLength = 1 << 16;      // about 1.4 s of test audio, cycled
constexpr int numParameters = 12, firstMeter = 3, numMeters = 9;
const int blockSizes[] = { 1, 4, 16, 64, 512, 4096 };   // the fit of the fixed cost also uses 1 and 4

//==============================================================================
/** Noise whose level wanders between about -40 and 0 dBFS, so that the meters move. */
template <typename SampleType>
struct TestSignal
{
    std::vector<SampleType> left, right;

    TestSignal()
    {
        std::mt19937 random (5);
        std::uniform_real_distribution<double> uniform (-1.0, 1.0);
        left.resize ((size_t) signalLength);
        right.resize ((size_t) signalLength);
        for (size_t i = 0; i < left.size(); ++i)
        {
            const double level = std::pow (10.0, -1.0 + std::sin ((double) i * 1.0e-4));
            left[i]  = static_cast<SampleType> (level * uniform (random));
            right[i] = static_cast<SampleType> (0.6 * (double) left[i] + 0.4 * level * uniform (random));
        }
    }

    static const TestSignal& get()
    {
        static const TestSignal signal;
        return signal;
    }
};

/** A host's parameter listener: it records the value and counts the calls. */
struct HostListener final : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int index, float value) override
    {
        ++notifications;
        if (index >= 0 && index < numParameters)
            lastValue[(size_t) index] = value;
    }

    void parameterGestureChanged (int, bool) override {}

    long notifications = 0;
    std::array<float, numParameters> lastValue {};
};

/** A processor made by createPluginFilter and prepared at 48 kHz, with the listener attached
    and the test audio cut into blocks that refer to it (as a host's buffers would). */
template <typename SampleType>
struct EngineRig
{
    explicit EngineRig (int blockSize)
        : processor (createPluginFilter())
    {
        for (auto* parameter : processor->getParameters())
            parameter->addListener (&host);

        processor->prepareToPlay (sampleRate, std::max (blockSize, 1));

        const auto& signal = TestSignal<SampleType>::get();
        const int count = blockSize > 0 ? std::min (signalLength / blockSize, 4096) : 1;
        for (int b = 0; b < count; ++b)
        {
            SampleType* channels[2] = { const_cast<SampleType*> (signal.left.data()) + b * blockSize,
                                        const_cast<SampleType*> (signal.right.data()) + b * blockSize };
            blocks.push_back (std::make_unique<juce::AudioBuffer<SampleType>> (channels, 2, blockSize));
        }
    }

    ~EngineRig()
    {
        for (auto* parameter : processor->getParameters())
            parameter->removeListener (&host);
    }

    void process (juce::AudioBuffer<SampleType>& buffer) { processor->processBlock (buffer, midi); }

    std::unique_ptr<juce::AudioProcessor> processor;
    HostListener host;
    juce::MidiBuffer midi;
    std::vector<std::unique_ptr<juce::AudioBuffer<SampleType>>> blocks;
};

void setRateCounters (benchmark::State& state, int blockSize, long notifications)
{
    const double pairs = (double) state.iterations() * blockSize;
    state.counters["ns/pair"] = benchmark::Counter (pairs * 1.0e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["RTx"] = benchmark::Counter (pairs / sampleRate, benchmark::Counter::kIsRate);
    state.counters["notes/block"] = (double) notifications / (double) state.iterations();
}

//==============================================================================
template <typename SampleType>
void engineBlocks (benchmark::State& state, int blockSize)
{
    EngineRig<SampleType> rig (blockSize);
    for (auto& block : rig.blocks)   // one pass through the audio: the window is full and moving
        rig.process (*block);

    const long before = rig.host.notifications;
    size_t next = 0;
    for (auto _ : state)
    {
        rig.process (*rig.blocks[next]);
        if (++next == rig.blocks.size())
            next = 0;
    }
    setRateCounters (state, blockSize, rig.host.notifications - before);
}

/** Fixed per-block cost: 0- or 1-sample blocks. "steady" first settles a constant 0.5 on both
    channels, after which no meter changes; "moving" feeds 1-sample blocks of the noise, after
    which most meters change in every block. */
template <typename SampleType>
struct FixedRig
{
    FixedRig (int blockSize, bool moving)
        : rig (4096), steady (4096, static_cast<SampleType> (0.5))
    {
        SampleType* steadyChannels[2] = { steady.data(), steady.data() };
        juce::AudioBuffer<SampleType> settle (steadyChannels, 2, 4096);
        for (int i = 0; i < 4; ++i)
            rig.process (settle);

        const auto& signal = TestSignal<SampleType>::get();
        for (int i = 0; i < (moving ? 4096 : 1); ++i)
        {
            SampleType* channels[2] = { moving ? const_cast<SampleType*> (signal.left.data()) + i : steady.data(),
                                        moving ? const_cast<SampleType*> (signal.right.data()) + i : steady.data() };
            blocks.push_back (std::make_unique<juce::AudioBuffer<SampleType>> (channels, 2, blockSize));
        }
    }

    void processNext()
    {
        rig.process (*blocks[next]);
        if (++next == blocks.size())
            next = 0;
    }

    EngineRig<SampleType> rig;
    std::vector<SampleType> steady;
    std::vector<std::unique_ptr<juce::AudioBuffer<SampleType>>> blocks;
    size_t next = 0;
};

template <typename SampleType>
void engineFixed (benchmark::State& state, int blockSize, bool moving)
{
    FixedRig<SampleType> fixed (blockSize, moving);
    const long before = fixed.rig.host.notifications;
    for (auto _ : state)
        fixed.processNext();
    state.counters["notes/block"] = (double) (fixed.rig.host.notifications - before) / (double) state.iterations();
}

//==============================================================================
// Floor (a): the per-sample work of the algorithm and nothing else, the state kept in locals.
struct Cell { double squareL, squareR, midSquare, sideSquare, productLR; };

struct FloorEngine
{
    std::vector<Cell> window = std::vector<Cell> ((size_t) windowCells, Cell {});
    Cell sums {}, fresh {};
    std::size_t writeIndex = 0;
    double envelopeL = 0.0, envelopeR = 0.0, heldL = 0.0, heldR = 0.0;
    std::int32_t countdownL = 0, countdownR = 0;

    static double sanitise (double x) noexcept
    {
        return std::isfinite (x) ? std::clamp (x, -1.0e100, 1.0e100) : 0.0;
    }

    static void follow (double m, double u, std::int32_t hold, double& envelope, double& held, std::int32_t& countdown) noexcept
    {
        const double fallen = u * envelope;
        envelope = fallen > m ? fallen : m;
        if (countdown > 0) --countdown; else held *= u;
        if (m > 1.0e-6 && m >= held) { held = m; countdown = hold; }
    }

    template <typename SampleType>
    void run (const SampleType* left, const SampleType* right, int n, double u, std::int32_t hold) noexcept
    {
        Cell s = sums, f = fresh;
        std::size_t index = writeIndex;
        double eL = envelopeL, eR = envelopeR, hL = heldL, hR = heldR;
        std::int32_t cL = countdownL, cR = countdownR;
        Cell* const cells = window.data();
        const std::size_t length = window.size();

        for (int i = 0; i < n; ++i)
        {
            const double l = sanitise (static_cast<double> (left[i]));
            const double r = sanitise (static_cast<double> (right[i]));
            const double mid = (l + r) * 0.5, side = (l - r) * 0.5;
            const Cell p { l * l, r * r, mid * mid, side * side, l * r };
            const Cell e = cells[index];

            s.squareL    = (p.squareL    - e.squareL)    + s.squareL;
            s.squareR    = (p.squareR    - e.squareR)    + s.squareR;
            s.midSquare  = (p.midSquare  - e.midSquare)  + s.midSquare;
            s.sideSquare = (p.sideSquare - e.sideSquare) + s.sideSquare;
            s.productLR  = (p.productLR  - e.productLR)  + s.productLR;
            f.squareL += p.squareL; f.squareR += p.squareR; f.midSquare += p.midSquare;
            f.sideSquare += p.sideSquare; f.productLR += p.productLR;
            cells[index] = p;

            if (++index == length)
            {
                index = 0;
                s = f;
                f = Cell {};
            }

            follow (std::abs (l), u, hold, eL, hL, cL);
            follow (std::abs (r), u, hold, eR, hR, cR);
        }

        sums = s; fresh = f; writeIndex = index;
        envelopeL = eL; envelopeR = eR; heldL = hL; heldR = hR; countdownL = cL; countdownR = cR;
    }
};

// Floor (r): the recurrences alone, the two envelopes and the two held peaks, on the same
// signal at the same rate: no window, no sums. No engine that follows the peaks sample by sample
// can be faster; the engine's goal is within 2 x of it.
struct RecurrenceFloor
{
    double envelopeL = 0.0, envelopeR = 0.0, heldL = 0.0, heldR = 0.0;
    std::int32_t countdownL = 0, countdownR = 0;

    template <typename SampleType>
    void run (const SampleType* left, const SampleType* right, int n, double u, std::int32_t hold) noexcept
    {
        double eL = envelopeL, eR = envelopeR, hL = heldL, hR = heldR;
        std::int32_t cL = countdownL, cR = countdownR;

        for (int i = 0; i < n; ++i)
        {
            FloorEngine::follow (std::abs (FloorEngine::sanitise (static_cast<double> (left[i]))), u, hold, eL, hL, cL);
            FloorEngine::follow (std::abs (FloorEngine::sanitise (static_cast<double> (right[i]))), u, hold, eR, hR, cR);
        }

        envelopeL = eL; envelopeR = eR; heldL = hL; heldR = hR; countdownL = cL; countdownR = cR;
    }
};

//==============================================================================
/** Bytes asked of operator new while counting is on: what prepareToPlay allocates is the
    window, without the allocator's own headers and page rounding. */
std::atomic<bool> countingAllocations { false };
std::atomic<std::size_t> bytesAllocated { 0 };

std::size_t windowMemoryAt (double rate)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    bytesAllocated = 0;
    countingAllocations = true;
    processor->prepareToPlay (rate, 512);
    countingAllocations = false;
    return bytesAllocated;
}

/** A floor, (a) or (r), run over the test signal in blocks of the given size, as the engine's
    own benchmark feeds the engine. */
template <typename Floor, typename SampleType>
void floorBlocks (benchmark::State& state, int blockSize)
{
    const auto& signal = TestSignal<SampleType>::get();
    Floor floor;
    const double u = std::pow (10.0, -24.0 / (sampleRate * 20.0));
    int offset = 0;
    for (auto _ : state)
    {
        floor.run (signal.left.data() + offset, signal.right.data() + offset, blockSize, u, 48000);
        benchmark::DoNotOptimize (floor);
        benchmark::ClobberMemory();
        offset += blockSize;
        if (offset + blockSize > signalLength)
            offset = 0;
    }
    setRateCounters (state, blockSize, 0);
}

// Floor (b): the per-block arithmetic (decay factor, display scale, RMS roots), nothing else.
struct FloorBlock
{
    double decay = 24.0;
    std::array<double, 8> levels { 0.5, 0.25, 0.125, 0.01, 0.003, 0.7, 0.9, 1.0e-4 };   // all in (1e-6, 1)
    std::array<double, 4> sums { 600.0, 150.0, 37.5, 337.5 };

    void once()
    {
        benchmark::DoNotOptimize (decay);
        benchmark::DoNotOptimize (levels.data());
        benchmark::DoNotOptimize (sums.data());
        benchmark::ClobberMemory();

        double u = std::pow (10.0, -decay / (sampleRate * 20.0));
        std::array<float, 8> published;
        for (size_t i = 0; i < 8; ++i)
            published[i] = static_cast<float> ((std::log10 (levels[i]) * 20.0 + 120.0) / 120.0);
        std::array<double, 4> roots;
        for (size_t i = 0; i < 4; ++i)
            roots[i] = std::sqrt (sums[i] / windowCells);

        benchmark::DoNotOptimize (u);
        benchmark::DoNotOptimize (published.data());
        benchmark::DoNotOptimize (roots.data());
        benchmark::ClobberMemory();
    }
};

void floorPerBlock (benchmark::State& state)
{
    FloorBlock floor;
    for (auto _ : state)
        floor.once();
}

// Publishing: nine exchanges with their change tests, alone and with the notifications.
struct Publisher
{
    explicit Publisher (bool notify) : rig (16), notifying (notify)
    {
        for (size_t i = 0; i < (size_t) numMeters; ++i)
            meters[i] = rig.processor->getParameters()[firstMeter + (int) i];
    }

    void once()
    {
        v = v > 0.5f ? 0.25f : 0.75f;   // every exchange is a change
        for (size_t i = 0; i < (size_t) numMeters; ++i)
            if (! juce::exactlyEqual (values[i].exchange (v), v))
            {
                if (notifying)
                    meters[i]->setValueNotifyingHost (v);
                else
                    ++changed;
            }
        benchmark::DoNotOptimize (changed);
    }

    EngineRig<float> rig;
    const bool notifying;
    std::array<juce::AudioProcessorParameter*, numMeters> meters {};
    std::array<std::atomic<float>, numMeters> values {};
    float v = 0.0f;
    long changed = 0;
};

void publish (benchmark::State& state, bool notify)
{
    Publisher publisher (notify);
    for (auto _ : state)
        publisher.once();
    state.counters["notes/block"] = (double) publisher.rig.host.notifications / (double) state.iterations();
}

using quorlen::bench::BlockCostFit;
using quorlen::bench::CollectingReporter;
using quorlen::bench::Figures;
using quorlen::bench::InterleavedRun;

template <typename SampleType>
void addInterleaved (InterleavedRun& run, const std::string& precision)
{
    for (int b : blockSizes)
    {
        auto rig = std::make_shared<EngineRig<SampleType>> (b);
        for (auto& block : rig->blocks)
            rig->process (*block);
        auto next = std::make_shared<size_t> (0);
        run.add ("engine/" + precision + "/" + std::to_string (b), std::max (1, 4096 / b),
                 [rig, next] { rig->process (*rig->blocks[*next]); if (++*next == rig->blocks.size()) *next = 0; },
                 [rig] { return rig->host.notifications; });
    }

    auto floor = std::make_shared<FloorEngine>();
    auto offset = std::make_shared<int> (0);
    run.add ("floor/per-sample/" + precision + "/4096", 1, [floor, offset]
    {
        const auto& signal = TestSignal<SampleType>::get();
        floor->run (signal.left.data() + *offset, signal.right.data() + *offset, 4096, std::pow (10.0, -24.0 / (sampleRate * 20.0)), 48000);
        benchmark::DoNotOptimize (floor->sums);
        benchmark::ClobberMemory();
        *offset = (*offset + 4096) % (signalLength - 4096);
    });

    auto recurrence = std::make_shared<RecurrenceFloor>();
    auto recurrenceOffset = std::make_shared<int> (0);
    run.add ("floor/recurrence/" + precision + "/4096", 1, [recurrence, recurrenceOffset]
    {
        const auto& signal = TestSignal<SampleType>::get();
        recurrence->run (signal.left.data() + *recurrenceOffset, signal.right.data() + *recurrenceOffset, 4096,
                         std::pow (10.0, -24.0 / (sampleRate * 20.0)), 48000);
        benchmark::DoNotOptimize (recurrence->envelopeL);
        benchmark::DoNotOptimize (recurrence->heldR);
        benchmark::ClobberMemory();
        *recurrenceOffset = (*recurrenceOffset + 4096) % (signalLength - 4096);
    });

    const struct { const char* name; int blockSize; bool moving; } fixedItems[] = {
        { "empty-steady", 0, false }, { "one-steady", 1, false }, { "one-moving", 1, true } };
    for (const auto& f : fixedItems)
    {
        auto fixed = std::make_shared<FixedRig<SampleType>> (f.blockSize, f.moving);
        run.add ("fixed/" + precision + "/" + f.name, 128, [fixed] { fixed->processNext(); },
                 [fixed] { return fixed->rig.host.notifications; });
    }
}

//==============================================================================
void analyse (const Figures& figures, const char* title)
{
    const auto get = [&] (const std::string& name) { return figures.get (name); };
    const auto notes = [&] (const std::string& name) { return figures.countOf (name); };

    std::printf ("\n== Analysis: %s ==\n", title);
    const double floorB = get ("floor/per-block");
    const double exchanges = get ("publish/nine-exchanges");
    const double notifications = get ("publish/nine-notifications");
    const double perNotification = (notifications >= 0.0 && exchanges >= 0.0) ? (notifications - exchanges) / numMeters : -1.0;
    std::printf ("floor (b) per block: %.1f ns; nine exchanges: %.1f ns; nine exchanges + nine notifications: %.1f ns "
                 "(%.1f ns per notification)\n", floorB, exchanges, notifications, perNotification);

    for (const char* precision : { "float", "double" })
    {
        const std::string p (precision);
        const double floorA = get ("floor/per-sample/" + p + "/4096") / 4096.0;

        std::vector<std::pair<int, double>> blockTimes;
        double notesSum = 0;
        for (int b : blockSizes)
        {
            blockTimes.emplace_back (b, get ("engine/" + p + "/" + std::to_string (b)));
            notesSum += notes ("engine/" + p + "/" + std::to_string (b));
        }
        const auto fit = BlockCostFit::of (blockTimes);
        if (! fit.valid() || floorA <= 0.0 || floorB <= 0.0 || perNotification < 0.0)
        {
            std::printf ("%s: not enough runs for the analysis\n", precision);
            continue;
        }
        const double perPair = fit.perFrame;
        const double fixed = fit.fixed;
        const int points = fit.points;
        const double meanNotes = notesSum / points;

        const double at4096 = get ("engine/" + p + "/4096") / 4096.0;
        const double perSampleTarget = 1.2 * floorA;
        const double fixedTarget = 1.5 * floorB + exchanges + meanNotes * perNotification;

        std::printf ("%s:\n", precision);
        for (int b : blockSizes)
        {
            const double t = get ("engine/" + p + "/" + std::to_string (b));
            if (t > 0.0)
                std::printf ("  block %4d: %8.1f ns per block, %6.2f ns per pair, real-time factor %6.0f, %.2f notifications per block\n",
                             b, t, t / b, 1.0e9 / (t / b) / sampleRate, notes ("engine/" + p + "/" + std::to_string (b)));
        }
        std::printf ("  floor (a): %.2f ns per pair; fit: fixed %.1f ns per block + %.3f ns per pair\n", floorA, fixed, perPair);
        std::printf ("  per pair at block 4096: %.2f ns vs target 1.2 x floor (a) = %.2f ns: %s (%.2f x floor)\n",
                     at4096, perSampleTarget, at4096 <= perSampleTarget ? "MET" : "MISSED", at4096 / floorA);
        const double floorR = get ("floor/recurrence/" + p + "/4096") / 4096.0;
        if (floorR > 0.0)
            std::printf ("  per pair at block 4096: %.2f ns vs target 2.0 x floor (r), the recurrences alone, %.2f ns = %.2f ns: %s (%.2f x floor (r))\n",
                         at4096, floorR, 2.0 * floorR, at4096 <= 2.0 * floorR ? "MET" : "MISSED", at4096 / floorR);
        std::printf ("  fixed per block (fit): %.1f ns vs target 1.5 x %.1f + %.1f + %.2f x %.1f = %.1f ns: %s\n",
                     fixed, floorB, exchanges, meanNotes, perNotification, fixedTarget, fixed <= fixedTarget ? "MET" : "MISSED");

        const double emptySteady = get ("fixed/" + p + "/empty-steady");
        const double oneSteady = get ("fixed/" + p + "/one-steady");
        const double oneMoving = get ("fixed/" + p + "/one-moving");
        const double movingNotes = notes ("fixed/" + p + "/one-moving");
        if (emptySteady > 0.0)
            std::printf ("  measured: 0-sample block, no change: %.1f ns vs 1.5 x floor (b) + exchanges = %.1f ns: %s\n",
                         emptySteady, 1.5 * floorB + exchanges, emptySteady <= 1.5 * floorB + exchanges ? "MET" : "MISSED");
        if (oneSteady > 0.0)
            std::printf ("  measured: 1-sample block, no change: %.1f ns (less one pair at floor (a): %.1f ns)\n",
                         oneSteady, oneSteady - floorA);
        if (oneMoving > 0.0)
        {
            const double target = 1.5 * floorB + exchanges + movingNotes * perNotification;
            std::printf ("  measured: 1-sample block, %.2f notifications: %.1f ns (less one pair: %.1f ns) vs %.1f ns: %s\n",
                         movingNotes, oneMoving, oneMoving - floorA, target, oneMoving - floorA <= target ? "MET" : "MISSED");
        }
    }
}

template <typename SampleType>
void registerFor (const std::string& precision)
{
    for (int b : blockSizes)
        benchmark::RegisterBenchmark (("engine/" + precision + "/" + std::to_string (b)).c_str(),
                                      [b] (benchmark::State& s) { engineBlocks<SampleType> (s, b); })->Unit (benchmark::kNanosecond);

    for (int b : { 512, 4096 })
        benchmark::RegisterBenchmark (("floor/per-sample/" + precision + "/" + std::to_string (b)).c_str(),
                                      [b] (benchmark::State& s) { floorBlocks<FloorEngine, SampleType> (s, b); })->Unit (benchmark::kNanosecond);
    benchmark::RegisterBenchmark (("floor/recurrence/" + precision + "/4096").c_str(),
                                  [] (benchmark::State& s) { floorBlocks<RecurrenceFloor, SampleType> (s, 4096); })->Unit (benchmark::kNanosecond);

    benchmark::RegisterBenchmark (("fixed/" + precision + "/empty-steady").c_str(),
                                  [] (benchmark::State& s) { engineFixed<SampleType> (s, 0, false); })->Unit (benchmark::kNanosecond);
    benchmark::RegisterBenchmark (("fixed/" + precision + "/one-steady").c_str(),
                                  [] (benchmark::State& s) { engineFixed<SampleType> (s, 1, false); })->Unit (benchmark::kNanosecond);
    benchmark::RegisterBenchmark (("fixed/" + precision + "/one-moving").c_str(),
                                  [] (benchmark::State& s) { engineFixed<SampleType> (s, 1, true); })->Unit (benchmark::kNanosecond);
}

} // namespace

// Counts what prepareToPlay allocates (windowMemoryAt); everything else passes straight through.
void* operator new (std::size_t size)
{
    if (countingAllocations.load (std::memory_order_relaxed))
        bytesAllocated += size;

    if (auto* memory = std::malloc (size > 0 ? size : 1))
        return memory;

    throw std::bad_alloc();
}

// Out of line, so that the compiler, seeing a delete inlined as free, cannot mistake it for a
// mismatched pair.
[[gnu::noinline]] static void releaseMemory (void* memory) noexcept   { std::free (memory); }

void operator delete (void* memory) noexcept                { releaseMemory (memory); }
void operator delete (void* memory, std::size_t) noexcept   { releaseMemory (memory); }

int main (int argc, char** argv)
{
    // --interleaved_rounds=N sets the rounds of the interleaved measurement (default 1000).
    const int interleavedRounds = quorlen::bench::takeCountOption (argc, argv, "interleaved_rounds", 1000);

    registerFor<float> ("float");
    registerFor<double> ("double");
    benchmark::RegisterBenchmark ("floor/per-block", floorPerBlock)->Unit (benchmark::kNanosecond);
    benchmark::RegisterBenchmark ("publish/nine-exchanges", [] (benchmark::State& s) { publish (s, false); })->Unit (benchmark::kNanosecond);
    benchmark::RegisterBenchmark ("publish/nine-notifications", [] (benchmark::State& s) { publish (s, true); })->Unit (benchmark::kNanosecond);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    CollectingReporter reporter ("notes/block");
    benchmark::RunSpecifiedBenchmarks (&reporter);

    // The window once held five doubles per sample pair: 96,000 bytes at 48 kHz, 384,000 at 192 kHz.
    for (const auto& [rate, before] : { std::pair { 48000.0, 96000.0 }, std::pair { 192000.0, 384000.0 } })
    {
        const auto bytes = (double) windowMemoryAt (rate);
        std::printf ("\nwindow memory per instance at %.0f kHz: %.0f bytes, %.1f %% of the five-product window's %.0f: "
                     "target at most 40 %%: %s", rate / 1000.0, bytes, 100.0 * bytes / before, before,
                     bytes <= 0.4 * before ? "MET" : "MISSED");
    }
    std::printf ("\n");
    analyse (reporter.figures, "Google Benchmark, CPU time, fastest repetition");

    if (interleavedRounds == 0)
    {
        benchmark::Shutdown();
        return 0;
    }

    InterleavedRun interleaved;
    addInterleaved<float> (interleaved, "float");
    addInterleaved<double> (interleaved, "double");
    auto floorBlock = std::make_shared<FloorBlock>();
    interleaved.add ("floor/per-block", 256, [floorBlock] { floorBlock->once(); });
    auto exchanges = std::make_shared<Publisher> (false);
    interleaved.add ("publish/nine-exchanges", 256, [exchanges] { exchanges->once(); });
    auto notifying = std::make_shared<Publisher> (true);
    interleaved.add ("publish/nine-notifications", 128, [notifying] { notifying->once(); },
                     [notifying] { return notifying->rig.host.notifications; });
    analyse (interleaved.run (interleavedRounds, 0.1), "interleaved batches, 10th percentile of wall time (the verdict)");

    benchmark::Shutdown();
    return 0;
}
