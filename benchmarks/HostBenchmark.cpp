// The built bundle's cost per block through a VST3 host, beside a plug-in that does nothing,
// and the cost of each meter change on its way to the host, at 48 kHz in float.
//
// Both bundles, Quorlen and the benchmark-only pass-through built the same way, are loaded
// through the VST3 SDK's hosting code as a DAW loads them: the main thread loads the modules
// and creates, connects, sets up and activates the instances; a separate audio thread makes
// every process call (the framework's own message thread in each module is a third). The host
// fills its stereo buffers with the block's input and has the plug-in process them in place,
// and counts the points in the output parameter changes it receives back.
//
//   host/pass-through/<block>     the pass-through on the steady input
//   host/quorlen/steady/<block>   Quorlen on 0.5 on both channels, settled: no meter changes
//                                 (the count is checked)
//   host/quorlen/levels/<block>   Quorlen on a level held for each block and changed between
//                                 blocks, on each channel its own: nearly the per-sample work of
//                                 steady, and about six meter changes in every block
//   host/quorlen/noise/<block>    Quorlen on noise of wandering level, as music moves its meters
//   path/...                      the audio-thread notification path, in process through
//                                 createPluginFilter, step by step: nine changes per call
//   piece/...                     pieces of that path alone, nine per call, and the end of a
//                                 process call: the client's flagged values into the host's queues
//
// Blocks of 64, 512 and 4096, and 1 and 16 for the fit: per item, time per block =
// fixed + per frame x block (weights 1/t^2). The goal: Quorlen's fixed cost with no change at
// most 1.2 x the pass-through's, plus its notifications. The cost per change is the levels
// items' excess over the steady ones, fitted against the changes counted (and the block size,
// which takes out what little the per-sample work differs), and is broken down with the path
// and piece items.
//
// After the Google Benchmark runs (CPU time of the audio thread, fastest repetition), the same
// items run again interleaved: each round times one batch of every item in turn, and an item's
// figure is its fastest batch. Those figures are the verdict. --interleaved_rounds=N (default
// 2000; 0 skips it). --host_flush_to_zero=1 runs the audio thread with flush-to-zero and
// denormals-are-zero set, as most DAWs do; by default both are off, as a new thread has them.
#include "BenchmarkSupport.h"
#include "Vst3Host.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_processors/utilities/juce_FlagCache.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using quorlen::bench::BlockCostFit;
using quorlen::bench::Figures;
namespace host = quorlen::test::vst3;

constexpr double sampleRate = 48000.0;
const int blockSizes[] = { 1, 16, 64, 512, 4096 };
constexpr int numMeters = 9, firstMeter = 3;   // the nine output meters follow the three settings
constexpr int changesPerPathCall = numMeters;

//==============================================================================
/** What the host feeds a plug-in, block by block. */
enum class Input
{
    steady,   // 0.5 on both channels: once the window is full, no meter moves
    levels,   // a level held for the block, changed between blocks, each channel its own
    noise     // noise of wandering level between about -40 and 0 dBFS
};

const char* nameOf (Input input)
{
    switch (input)
    {
        case Input::steady: return "steady";
        case Input::levels: return "levels";
        case Input::noise:  return "noise";
    }

    return "";
}

/** The inputs' material, made once: the levels' sequence (a prime length, so that it never
    lines up with the window) and about 1.4 s of noise, cycled. */
struct InputMaterial
{
    static constexpr int noiseLength = 1 << 16;
    static constexpr int levelSteps = 509;

    std::vector<float> noiseLeft, noiseRight;
    std::vector<std::array<float, 2>> levels;

    InputMaterial()
    {
        std::mt19937 random (5);
        std::uniform_real_distribution<double> uniform (-1.0, 1.0);
        noiseLeft.resize ((size_t) noiseLength);
        noiseRight.resize ((size_t) noiseLength);

        for (size_t i = 0; i < noiseLeft.size(); ++i)
        {
            const double level = std::pow (10.0, -1.0 + std::sin ((double) i * 1.0e-4));
            const double left = level * uniform (random);
            noiseLeft[i]  = static_cast<float> (left);
            noiseRight[i] = static_cast<float> (0.6 * left + 0.4 * level * uniform (random));
        }

        const float choices[] = { 0.5f, 0.35f, 0.25f, 0.18f };
        std::uniform_int_distribution<size_t> pick (0, std::size (choices) - 1);

        for (int i = 0; i < levelSteps; ++i)
            levels.push_back ({ choices[pick (random)], choices[pick (random)] });
    }

    static const InputMaterial& get()
    {
        static const InputMaterial material;
        return material;
    }
};

//==============================================================================
/** One hosted instance with the host's buffers for its block size. Created, set up and
    activated on the thread that constructs it; processNext belongs to the audio thread. */
class HostedRig
{
public:
    HostedRig (std::shared_ptr<host::Module> module, int blockSizeToUse, Input inputToUse)
        : blockSize (blockSizeToUse), input (inputToUse),
          left ((size_t) blockSizeToUse), right ((size_t) blockSizeToUse)
    {
        std::string error;
        plugin = host::Plugin::create (std::move (module), error);

        if (plugin == nullptr)
            throw std::runtime_error ("cannot create an instance: " + error);

        if (! plugin->prepare (Steinberg::Vst::kSample32, sampleRate, blockSize))
            throw std::runtime_error ("the instance refused to be set up for 48 kHz float");
    }

    /** The host writes the block's input into its buffers, the plug-in processes them in place,
        and the host counts the points of the output parameter changes it gets back. */
    void processNext() noexcept
    {
        fillNextBlock();
        float* channels[2] = { left.data(), right.data() };

        if (plugin->process (channels, channels, blockSize, nullptr, &outputChanges) != Steinberg::kResultTrue)
            ++refusals;

        for (Steinberg::int32 i = 0; i < outputChanges.size(); ++i)
            changes += outputChanges[i].end() - outputChanges[i].begin();
    }

    /** Whether the buffers hold exactly what was last written into them: the plug-in passed the
        audio through, in place. */
    bool bufferUntouched() const
    {
        std::vector<float> expectedLeft (left.size()), expectedRight (right.size());
        writeBlock (lastWritten, expectedLeft.data(), expectedRight.data());
        return expectedLeft == left && expectedRight == right;
    }

    const int blockSize;
    const Input input;
    long changes = 0, refusals = 0;

private:
    void fillNextBlock() noexcept
    {
        writeBlock (position, left.data(), right.data());
        lastWritten = position;
        position = position == lastPosition() ? 0 : position + 1;
    }

    /** Block number `index` of the input, written into the given buffers. */
    void writeBlock (int index, float* l, float* r) const noexcept
    {
        const auto& material = InputMaterial::get();
        const auto n = (size_t) blockSize;

        switch (input)
        {
            case Input::steady:
                std::fill (l, l + n, 0.5f);
                std::fill (r, r + n, 0.5f);
                break;

            case Input::levels:
                std::fill (l, l + n, material.levels[(size_t) index][0]);
                std::fill (r, r + n, material.levels[(size_t) index][1]);
                break;

            case Input::noise:
                std::copy_n (material.noiseLeft.data()  + (size_t) index * n, n, l);
                std::copy_n (material.noiseRight.data() + (size_t) index * n, n, r);
                break;
        }
    }

    int lastPosition() const noexcept
    {
        switch (input)
        {
            case Input::steady: return 0;
            case Input::levels: return InputMaterial::levelSteps - 1;
            case Input::noise:  return InputMaterial::noiseLength / std::max (blockSize, 1) - 1;
        }

        return 0;
    }

    std::unique_ptr<host::Plugin> plugin;
    std::vector<float> left, right;
    host::ParameterChanges outputChanges;
    int position = 0, lastWritten = 0;
};

std::string hostItemName (bool passThrough, Input input, int blockSize)
{
    return passThrough ? "host/pass-through/" + std::to_string (blockSize)
                       : "host/quorlen/" + std::string (nameOf (input)) + "/" + std::to_string (blockSize);
}

//==============================================================================
/** The forms of the VST3 client's cache of changed values, measured side by side: JUCE's
    FlaggedFloatCache<1> as the client held it before patch 0029 (the value exchanged, its flag
    or-ed into a word shared by 32 parameters), the value stored rather than exchanged (the
    previous value is never used), and a flag of its own for each slot, stored plainly, so that a
    change takes no read-modify-write and the end of the block takes one for each slot it finds
    flagged: the form the client has since patch 0029 (its CachedParamValues). All three hand
    the host the same points: each flagged slot once, with its latest value. */
class ValueStoredCache
{
public:
    explicit ValueStoredCache (size_t size) : values (size), flags (size) {}

    void set (size_t index, float value)
    {
        values[index].store (value, std::memory_order_relaxed);
        flags.set (index, 1);
    }

    template <typename Callback>
    void ifSet (Callback&& callback)
    {
        flags.ifSet ([&] (size_t index, uint32_t) { callback (index, values[index].load (std::memory_order_relaxed)); });
    }

private:
    std::vector<std::atomic<float>> values;
    juce::FlagCache<1> flags;
};

class SlotFlaggedCache
{
public:
    explicit SlotFlaggedCache (size_t size) : values (size), flags (size) {}

    void set (size_t index, float value)
    {
        values[index].store (value, std::memory_order_relaxed);
        flags[index].store (1, std::memory_order_release);
    }

    template <typename Callback>
    void ifSet (Callback&& callback)
    {
        for (size_t i = 0; i < flags.size(); ++i)
            if (flags[i].load (std::memory_order_relaxed) != 0 && flags[i].exchange (0, std::memory_order_acquire) != 0)
                callback (i, values[i].load (std::memory_order_relaxed));
    }

private:
    std::vector<std::atomic<float>> values;
    std::vector<std::atomic<std::uint8_t>> flags;
};

//==============================================================================
/** What the VST3 client's edit controller does with each change made on a thread other than
    the message thread (JuceVST3EditController::paramChanged, reached through the processor's
    listener list): it checks its thread-local re-entry flag and its set-state flag, asks the
    MessageManager whether this is the message thread, and, as it is not, stores the value and
    raises its flag in the cache that the end of the process call sends to the host (the form
    the patched client has). */
class ClientModel final : public juce::AudioProcessorListener
{
public:
    explicit ClientModel (size_t numParameters) : cache (numParameters) {}

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        if (inParameterChangedCallback || inSetState.load())
            return;

        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++onMessageThread;   // the client would tell the host directly; never taken here
        else
            cache.set ((size_t) index, value);
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    static inline thread_local bool inParameterChangedCallback = false;
    std::atomic<bool> inSetState { false };
    SlotFlaggedCache cache;
    long onMessageThread = 0;
};

/** A listener that does nothing: the cost of being called. */
struct EmptyListener final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};

/** The audio-thread notification path, cumulatively, in process: a processor made by
    createPluginFilter, and nine changes per call, one to each meter, as a block that moves
    every meter makes them. */
class NotificationPath
{
public:
    enum class Step
    {
        exchange,        // the plug-in's own: exchange the published value, compare
        notify,          // + setValueNotifyingHost with nothing listening
        emptyListener,   // + a processor listener that does nothing
        clientModel      // + the VST3 client's work for each change (ClientModel)
    };

    explicit NotificationPath (Step stepToTake)
        : step (stepToTake), processor (createPluginFilter()), client ((size_t) processor->getParameters().size())
    {
        for (size_t i = 0; i < meters.size(); ++i)
            meters[i] = processor->getParameters()[firstMeter + (int) i];

        if (step == Step::emptyListener)
            processor->addListener (&empty);
        else if (step == Step::clientModel)
            processor->addListener (&client);
    }

    ~NotificationPath()
    {
        processor->removeListener (&empty);
        processor->removeListener (&client);
    }

    void nineChanges()
    {
        value = value > 0.5f ? 0.25f : 0.75f;   // every exchange is a change

        for (size_t i = 0; i < meters.size(); ++i)
        {
            if (juce::exactlyEqual (published[i].exchange (value), value))
                continue;

            if (step == Step::exchange)
                ++changed;
            else
                meters[i]->setValueNotifyingHost (value);
        }

        benchmark::DoNotOptimize (changed);
    }

private:
    const Step step;
    std::unique_ptr<juce::AudioProcessor> processor;
    EmptyListener empty;
    ClientModel client;
    std::array<juce::AudioProcessorParameter*, numMeters> meters {};
    std::array<std::atomic<float>, numMeters> published {};
    float value = 0.0f;
    long changed = 0;
};

/** The pieces inside the path, nine of each per call, and the end of a process call: the
    client's flagged values sent into the host's output queues and counted there. */
class PathPieces
{
public:
    PathPieces() : cache ((size_t) (firstMeter + numMeters)), valueStored ((size_t) (firstMeter + numMeters)),
                   slotFlagged ((size_t) (firstMeter + numMeters)), outputChanges (32, 16) {}

    void nineCriticalSections()
    {
        for (int i = 0; i < changesPerPathCall; ++i)
        {
            const juce::ScopedLock lock (section);
            benchmark::ClobberMemory();
        }
    }

    void nineMessageThreadTests()
    {
        for (int i = 0; i < changesPerPathCall; ++i)
        {
            bool onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            benchmark::DoNotOptimize (onMessageThread);
        }
    }

    /** What the plug-in computes for each reading that changed: its display level, 20 log10 of
        the amplitude on the meters' scale from -120 to 0 dBFS. */
    void nineDisplayLevels()
    {
        amplitude = amplitude > 0.5 ? 0.251 : 0.752;

        for (int i = 0; i < changesPerPathCall; ++i)
        {
            const double a = amplitude + 1.0e-3 * i;
            double display = (20.0 * std::log10 (a) + 120.0) / 120.0;
            benchmark::DoNotOptimize (display);
        }
    }

    void nineCacheStores()
    {
        value = value > 0.5f ? 0.25f : 0.75f;

        for (int i = 0; i < changesPerPathCall; ++i)
            cache.setValueAndBits ((size_t) (firstMeter + i), value, 1);
    }

    template <typename Cache>
    void nineStoresIn (Cache& c)
    {
        value = value > 0.5f ? 0.25f : 0.75f;

        for (int i = 0; i < changesPerPathCall; ++i)
            c.set ((size_t) (firstMeter + i), value);
    }

    void nineValueStoredStores()  { nineStoresIn (valueStored); }
    void nineSlotFlaggedStores()  { nineStoresIn (slotFlagged); }

    /** Nine stores, then what the client does after processBlock returns: each flagged value
        becomes a point in the host's output changes, which the host then counts. */
    void nineStoresAndFlush()
    {
        nineCacheStores();
        flush ([this] (auto&& toHost) { cache.ifSet ([&] (size_t index, float v, uint32_t) { toHost (index, v); }); });
    }

    void nineValueStoredStoresAndFlush()
    {
        nineValueStoredStores();
        flush ([this] (auto&& toHost) { valueStored.ifSet (toHost); });
    }

    void nineSlotFlaggedStoresAndFlush()
    {
        nineSlotFlaggedStores();
        flush ([this] (auto&& toHost) { slotFlagged.ifSet (toHost); });
    }

private:
    template <typename ForEachFlagged>
    void flush (ForEachFlagged&& forEachFlagged)
    {
        outputChanges.clear();
        Steinberg::Vst::IParameterChanges* changes = &outputChanges;
        benchmark::DoNotOptimize (changes);

        forEachFlagged ([changes] (size_t index, float flaggedValue)
        {
            Steinberg::int32 queueIndex = 0, pointIndex = 0;

            if (auto* queue = changes->addParameterData ((Steinberg::Vst::ParamID) index, queueIndex))
                queue->addPoint (0, flaggedValue, pointIndex);
        });

        for (Steinberg::int32 i = 0; i < outputChanges.size(); ++i)
            counted += outputChanges[i].end() - outputChanges[i].begin();

        benchmark::DoNotOptimize (counted);
    }

public:
    /** Whether the three forms hand the host the same points for the same stores. */
    bool formsAgree()
    {
        const auto pointsOf = [this] (auto&& run)
        {
            run();
            std::vector<std::pair<size_t, float>> points;

            for (Steinberg::int32 i = 0; i < outputChanges.size(); ++i)
                for (const auto& p : outputChanges[i])
                    points.emplace_back ((size_t) outputChanges[i].id(), (float) p.value);

            std::sort (points.begin(), points.end());
            return points;
        };

        const auto saved = value;
        const auto a = pointsOf ([this] { nineStoresAndFlush(); });
        value = saved;
        const auto b = pointsOf ([this] { nineValueStoredStoresAndFlush(); });
        value = saved;
        const auto c = pointsOf ([this] { nineSlotFlaggedStoresAndFlush(); });
        return a.size() == (size_t) changesPerPathCall && a == b && a == c;
    }

private:
    juce::CriticalSection section;
    juce::FlaggedFloatCache<1> cache;
    ValueStoredCache valueStored;
    SlotFlaggedCache slotFlagged;
    host::ParameterChanges outputChanges;
    float value = 0.0f;
    double amplitude = 0.25;
    long counted = 0;
};

//==============================================================================
/** Everything measured, each item a call the audio thread makes, with its count of changes. */
struct Item
{
    std::string name;
    int callsPerBatch;
    std::function<void()> call;
    std::function<long()> changes;
};

/** The hosted instances (made on the main thread) and the in-process path, as items. */
class Bench
{
public:
    Bench (std::shared_ptr<host::Module> quorlen, std::shared_ptr<host::Module> passThroughModule)
        : quorlenModule (std::move (quorlen)), passThrough (std::move (passThroughModule))
    {
        for (int b : blockSizes)
        {
            addHosted (passThrough, true, Input::steady, b);

            for (auto input : { Input::steady, Input::levels, Input::noise })
                addHosted (quorlenModule, false, input, b);
        }

        using Step = NotificationPath::Step;
        const std::pair<const char*, Step> steps[] = { { "path/1-exchange", Step::exchange },
                                                        { "path/2-notify-no-listener", Step::notify },
                                                        { "path/3-notify-empty-listener", Step::emptyListener },
                                                        { "path/4-notify-client-model", Step::clientModel } };
        for (const auto& [name, step] : steps)
        {
            auto path = std::make_shared<NotificationPath> (step);
            items.push_back ({ name, 64, [path] { path->nineChanges(); }, {} });
        }

        auto pieces = std::make_shared<PathPieces>();
        items.push_back ({ "piece/critical-section", 64, [pieces] { pieces->nineCriticalSections(); }, {} });
        items.push_back ({ "piece/message-thread-test", 64, [pieces] { pieces->nineMessageThreadTests(); }, {} });
        items.push_back ({ "piece/cache-store", 64, [pieces] { pieces->nineCacheStores(); }, {} });
        items.push_back ({ "piece/cache-store-and-flush", 64, [pieces] { pieces->nineStoresAndFlush(); }, {} });
        items.push_back ({ "piece/display-level", 64, [pieces] { pieces->nineDisplayLevels(); }, {} });
        items.push_back ({ "piece/value-stored-cache-store", 64, [pieces] { pieces->nineValueStoredStores(); }, {} });
        items.push_back ({ "piece/value-stored-cache-store-and-flush", 64, [pieces] { pieces->nineValueStoredStoresAndFlush(); }, {} });
        items.push_back ({ "piece/slot-flagged-cache-store", 64, [pieces] { pieces->nineSlotFlaggedStores(); }, {} });
        items.push_back ({ "piece/slot-flagged-cache-store-and-flush", 64, [pieces] { pieces->nineSlotFlaggedStoresAndFlush(); }, {} });

        if (! pieces->formsAgree())
            throw std::runtime_error ("the cache's forms hand the host different points");
    }

    /** On the audio thread, before anything is measured: the modules' thread-local storage for
        this thread, then a second of audio through every instance, so that the window is full
        and the steady input has settled. Returns false if an instance refused a block or did
        not pass the audio through unchanged. */
    bool settleOnAudioThread()
    {
        quorlenModule->prepareThreadLocalStorage();
        passThrough->prepareThreadLocalStorage();
        bool ok = true;

        for (auto& rig : rigs)
        {
            for (int done = 0; done < (int) sampleRate; done += rig->blockSize)
                rig->processNext();

            ok = ok && rig->refusals == 0 && rig->bufferUntouched();
        }

        return ok;
    }

    long refusals() const
    {
        long total = 0;

        for (auto& rig : rigs)
            total += rig->refusals;

        return total;
    }

    std::vector<Item> items;

private:
    void addHosted (const std::shared_ptr<host::Module>& module, bool isPassThrough, Input input, int blockSize)
    {
        auto rig = std::make_shared<HostedRig> (module, blockSize, input);
        rigs.push_back (rig);
        items.push_back ({ hostItemName (isPassThrough, input, blockSize), std::max (1, 16384 / (blockSize + 64)),
                           [rig] { rig->processNext(); }, [rig] { return rig->changes; } });
    }

    std::shared_ptr<host::Module> quorlenModule, passThrough;
    std::vector<std::shared_ptr<HostedRig>> rigs;
};

void registerWithGoogleBenchmark (const std::vector<Item>& items)
{
    for (const auto& item : items)
    {
        benchmark::RegisterBenchmark (item.name.c_str(), [item] (benchmark::State& state)
        {
            const long before = item.changes ? item.changes() : 0;

            for (auto _ : state)
                item.call();

            if (item.changes)
                state.counters["changes/block"] = (double) (item.changes() - before) / (double) state.iterations();
        })->Unit (benchmark::kNanosecond)->Repetitions (3);
    }
}

//==============================================================================
/** The figures of one set of runs, and what follows from them. */
class Analysis
{
public:
    explicit Analysis (const Figures& f) : figures (f) {}

    void print (const char* title) const
    {
        std::printf ("\n== Analysis: %s ==\n", title);
        const auto passThrough = fitOf (true, Input::steady);
        const auto steady = fitOf (false, Input::steady);
        const auto noise = fitOf (false, Input::noise);

        if (! passThrough.valid() || ! steady.valid())
        {
            std::printf ("not enough items measured for the analysis\n");
            return;
        }

        printBlocks();
        const double steadyChanges = meanChanges (Input::steady);
        std::printf ("\nfit, time per block = fixed + per frame x block (blocks 1 to 4096, weights 1/t^2):\n");
        std::printf ("  pass-through:            fixed %7.1f ns per block + %.3f ns per frame\n", passThrough.fixed, passThrough.perFrame);
        std::printf ("  Quorlen, steady input:   fixed %7.1f ns per block + %.3f ns per frame, %.3f changes per block%s\n",
                     steady.fixed, steady.perFrame, steadyChanges, juce::exactlyEqual (steadyChanges, 0.0) ? " (none, as required)" : "");
        if (noise.valid())
            std::printf ("  Quorlen, noise input:    fixed %7.1f ns per block + %.3f ns per frame, %.2f changes per block\n",
                         noise.fixed, noise.perFrame, meanChanges (Input::noise));

        const double perChange = costPerChange();
        printGoal (passThrough, steady, steadyChanges, noise, perChange);
        printBreakdown (perChange);
    }

private:
    double get (const std::string& name) const { return figures.get (name); }
    double changesOf (const std::string& name) const { return figures.countOf (name); }

    BlockCostFit fitOf (bool passThrough, Input input) const
    {
        std::vector<std::pair<int, double>> times;

        for (int b : blockSizes)
            times.emplace_back (b, get (hostItemName (passThrough, input, b)));

        return BlockCostFit::of (times);
    }

    double meanChanges (Input input) const
    {
        double sum = 0.0;

        for (int b : blockSizes)
            sum += changesOf (hostItemName (false, input, b));

        return sum / (double) std::size (blockSizes);
    }

    void printBlocks() const
    {
        std::printf ("%-6s %14s %14s %14s %18s %18s\n", "block", "pass-through", "Q steady", "Q levels", "Q noise",
                     "Q steady / p-t");
        for (int b : blockSizes)
        {
            const double p = get (hostItemName (true, Input::steady, b));
            const double s = get (hostItemName (false, Input::steady, b));
            const double l = get (hostItemName (false, Input::levels, b));
            const double n = get (hostItemName (false, Input::noise, b));
            std::printf ("%-6d %11.1f ns %11.1f ns %8.1f ns %4.2fc %9.1f ns %4.2fc %15.2f x\n", b, p, s,
                         l, changesOf (hostItemName (false, Input::levels, b)),
                         n, changesOf (hostItemName (false, Input::noise, b)), s / p);
        }
        std::printf ("(ns per block; c: output parameter changes the host received per block)\n");
        for (int b : { 64, 512, 4096 })
            std::printf ("  block %4d: pass-through %.3f ns per frame, Quorlen steady %.3f ns per frame\n", b,
                         get (hostItemName (true, Input::steady, b)) / b, get (hostItemName (false, Input::steady, b)) / b);
    }

    /** The levels input makes about seven meter changes in every block, the steady one none, and
        their work per frame is nearly the same (the held peaks' branches differ a little). So
        the levels items' excess over the steady ones, at each block size B, is fitted as
        perChange x changes(B) + perFrame x B, weights 1/t^2 as in the fit of the block cost:
        the small blocks, where the notifications show, count most. */
    double costPerChange() const
    {
        struct Point { int block; double excess, changes, weight; };
        std::vector<Point> points;

        for (int b : blockSizes)
        {
            const double s = get (hostItemName (false, Input::steady, b));
            const double l = get (hostItemName (false, Input::levels, b));
            const double n = changesOf (hostItemName (false, Input::levels, b)) - changesOf (hostItemName (false, Input::steady, b));

            if (s > 0.0 && l > 0.0 && n > 0.0)
                points.push_back ({ b, l - s, n, 1.0 / (s * s) });
        }

        double snn = 0, snb = 0, sbb = 0, snd = 0, sbd = 0;

        for (const auto& p : points)
        {
            snn += p.weight * p.changes * p.changes;
            snb += p.weight * p.changes * p.block;
            sbb += p.weight * (double) p.block * p.block;
            snd += p.weight * p.changes * p.excess;
            sbd += p.weight * p.block * p.excess;
        }

        const double determinant = snn * sbb - snb * snb;

        if (points.size() < 2 || determinant <= 0.0)
            return -1.0;

        const double perChange = (snd * sbb - sbd * snb) / determinant;
        const double perFrame = (snn * sbd - snb * snd) / determinant;

        std::printf ("\ncost per change through the host: the levels items' excess over the steady ones, fitted as\n"
                     "per change x changes + per frame x block: %.1f ns per change, %+.3f ns per frame\n", perChange, perFrame);

        for (const auto& p : points)
            std::printf ("  block %4d: excess %7.1f ns, of which the frames %+7.1f ns, the rest over %.2f changes: %6.1f ns per change\n",
                         p.block, p.excess, perFrame * p.block, p.changes, (p.excess - perFrame * p.block) / p.changes);

        return perChange;
    }

    void printGoal (const BlockCostFit& passThrough, const BlockCostFit& steady, double steadyChanges,
                    const BlockCostFit& noise, double perChange) const
    {
        const double ratio = steady.fixed / passThrough.fixed;
        std::printf ("\ngoal: Quorlen's fixed cost per block at most 1.2 x the pass-through's, plus its notifications"
                     " (the audio thread with flush-to-zero %s)\n", juce::FloatVectorOperations::areDenormalsDisabled() ? "on" : "off");

        if (! juce::exactlyEqual (steadyChanges, 0.0))
        {
            std::printf ("  INVALID: the steady input changed %.3f meters per block, so its fixed cost is not free of notifications\n",
                         steadyChanges);
            return;
        }

        std::printf ("  no change:    %.1f ns vs 1.2 x %.1f = %.1f ns: %.2f x the pass-through: %s (Quorlen's own work: %.1f ns per block)\n",
                     steady.fixed, passThrough.fixed, 1.2 * passThrough.fixed, ratio, ratio <= 1.2 ? "MET" : "MISSED",
                     steady.fixed - passThrough.fixed);

        if (noise.valid() && perChange > 0.0)
        {
            // The noise items' own fit, against the budget with their changes at the measured cost.
            const double changes = meanChanges (Input::noise);
            const double budget = 1.2 * passThrough.fixed + changes * perChange;
            std::printf ("  noise input:  %.1f ns vs 1.2 x %.1f + %.2f changes x %.1f = %.1f ns: %s\n", noise.fixed,
                         passThrough.fixed, changes, perChange, budget, noise.fixed <= budget ? "MET" : "MISSED");
        }
    }

    void printBreakdown (double perChangeThroughHost) const
    {
        const double exchange = get ("path/1-exchange") / changesPerPathCall;
        const double notify = get ("path/2-notify-no-listener") / changesPerPathCall;
        const double listener = get ("path/3-notify-empty-listener") / changesPerPathCall;
        const double client = get ("path/4-notify-client-model") / changesPerPathCall;
        const double section = get ("piece/critical-section") / changesPerPathCall;
        const double threadTest = get ("piece/message-thread-test") / changesPerPathCall;
        const double store = get ("piece/cache-store") / changesPerPathCall;
        const double flush = (get ("piece/slot-flagged-cache-store-and-flush") - get ("piece/slot-flagged-cache-store")) / changesPerPathCall;
        const double logarithm = get ("piece/display-level") / changesPerPathCall;

        if (exchange <= 0.0 || client <= 0.0 || flush <= 0.0)
            return;

        std::printf ("\nbreakdown of one change (ns; in process, on the audio thread, each step adding to the one before):\n");
        std::printf ("  %6.1f  setValueNotifyingHost with nothing listening: the virtual setValue and the two\n"
                     "          listener lists, the parameter's empty one without its lock\n", notify - exchange);
        std::printf ("  %6.1f  the call into a processor listener, as the VST3 client is one\n", listener - notify);
        std::printf ("  %6.1f  the VST3 client's paramChanged, modelled: two flags, the message-thread test, the value\n"
                     "          and its flag stored in the client's cache\n", client - listener);
        std::printf ("  %6.1f  after processBlock: the flagged value sent into the host's output queue, and counted there\n", flush);
        const double modelled = client - exchange + flush;
        std::printf ("  ------\n  %6.1f  the modelled path\n", modelled);

        if (perChangeThroughHost > 0.0)
            std::printf ("  %6.1f  measured through the real host (the model %s it by %.1f)\n", perChangeThroughHost,
                         modelled > perChangeThroughHost ? "exceeds" : "falls short of", std::abs (modelled - perChangeThroughHost));

        std::printf ("  and not in the path: the plug-in's display level of each changed reading (a logarithm), %.1f\n", logarithm);
        std::printf ("  pieces alone, for comparison: a juce::CriticalSection entered and left %.1f, the MessageManager's\n"
                     "  isThisTheMessageThread %.1f, a value and its flag stored in a juce::FlaggedFloatCache %.1f\n",
                     section, threadTest, store);
        std::printf ("  (not a change's cost: the plug-in's exchange of each published value and its comparison, %.1f ns,\n"
                     "  made for all nine meters in every block, change or not)\n", exchange);

        const double valueStored = get ("piece/value-stored-cache-store") / changesPerPathCall;
        const double valueStoredFlush = get ("piece/value-stored-cache-store-and-flush") / changesPerPathCall;
        const double slotFlagged = get ("piece/slot-flagged-cache-store") / changesPerPathCall;
        const double slotFlaggedFlush = get ("piece/slot-flagged-cache-store-and-flush") / changesPerPathCall;

        if (valueStored > 0.0 && slotFlagged > 0.0)
            std::printf ("\nthe client's cache, per change (ns; the same points reach the host in each form):\n"
                         "  %-58s store %5.1f, with the end of the block %5.1f\n"
                         "  %-58s store %5.1f, with the end of the block %5.1f\n"
                         "  %-58s store %5.1f, with the end of the block %5.1f\n",
                         "JUCE's FlaggedFloatCache: value exchanged, flag or-ed", store, get ("piece/cache-store-and-flush") / changesPerPathCall,
                         "the value stored, the flag or-ed", valueStored, valueStoredFlush,
                         "value and a flag per slot stored, flags exchanged at the end", slotFlagged, slotFlaggedFlush);
    }

    const Figures& figures;
};

} // namespace

int main (int argc, char** argv)
{
    const int interleavedRounds = quorlen::bench::takeCountOption (argc, argv, "interleaved_rounds", 2000);
    const bool hostFlushesToZero = quorlen::bench::takeCountOption (argc, argv, "host_flush_to_zero", 0) != 0;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // This thread is the host's main thread, and in process the message thread: the in-process
    // path then asks the MessageManager from another thread, as the audio thread does.
    juce::MessageManager::getInstance();

    std::string error;
    auto quorlen = host::Module::load (host::defaultBundlePath(), error);
    auto passThrough = quorlen != nullptr ? host::Module::load (QUORLEN_PASS_THROUGH_BUNDLE_PATH, error) : nullptr;

    if (quorlen == nullptr || passThrough == nullptr)
    {
        std::fprintf (stderr, "cannot load the bundles: %s\n", error.c_str());
        return 2;
    }

    std::printf ("Quorlen:      %s\npass-through: %s\n", quorlen->bundlePath().c_str(), passThrough->bundlePath().c_str());
    int status = 0;

    try
    {
        Bench bench (quorlen, passThrough);
        registerWithGoogleBenchmark (bench.items);

        // The audio thread: every process call, every measurement, and the analysis.
        std::thread audioThread ([&]
        {
            // As most DAWs run their audio threads, when asked: flush-to-zero and
            // denormals-are-zero set before the first process call.
            if (hostFlushesToZero)
                juce::FloatVectorOperations::disableDenormalisedNumberSupport (true);

            std::printf ("host condition: flush-to-zero and denormals-are-zero %s on the audio thread\n",
                         juce::FloatVectorOperations::areDenormalsDisabled() ? "on" : "off");

            if (! bench.settleOnAudioThread())
            {
                std::fprintf (stderr, "an instance refused a block or did not pass the audio through unchanged\n");
                status = 1;
                return;
            }

            quorlen::bench::CollectingReporter reporter ("changes/block");
            benchmark::RunSpecifiedBenchmarks (&reporter);
            Analysis (reporter.figures).print ("Google Benchmark, CPU time of the audio thread, fastest of 3 repetitions");

            if (interleavedRounds > 0)
            {
                quorlen::bench::InterleavedRun interleaved;

                for (const auto& item : bench.items)
                    interleaved.add (item.name, item.callsPerBatch, item.call, item.changes);

                const auto figures = interleaved.run (interleavedRounds, 0.0);
                Analysis (figures).print ("interleaved batches, fastest batch of wall time (the verdict)");
            }

            if (bench.refusals() != 0)
            {
                std::fprintf (stderr, "%ld process calls were refused\n", bench.refusals());
                status = 1;
            }
        });

        audioThread.join();
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "%s\n", e.what());
        status = 2;
    }

    benchmark::Shutdown();
    juce::MessageManager::deleteInstance();
    return status;
}
