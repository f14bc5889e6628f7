// The processor's audio path allocates nothing, takes no lock of its own and writes nothing
// out: thousands of blocks of changing audio, with resets and parameter edits between them, at
// both precisions, with listeners attached to every parameter and to the processor as a host's
// would be. Heap allocations and locks are counted on the calling thread (AllocationCounter.h,
// LockCounter.h); prepareToPlay runs outside the counted regions. The only locks are the
// framework's, taken to tell listeners of a meter change.
#include "AllocationCounter.h"
#include "LockCounter.h"
#include "PluginFacts.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// createPluginFilter is declared by juce_audio_processors.h.

namespace
{

using namespace quorlen::test;

/** What a host keeps per parameter: the last value it was told and how often. */
struct HostListener final : juce::AudioProcessorParameter::Listener, juce::AudioProcessorListener
{
    void parameterValueChanged (int index, float newValue) override
    {
        if (index >= 0 && index < numParameters)
        {
            lastValues[(size_t) index] = newValue;
            ++changes[(size_t) index];
        }
    }

    void parameterGestureChanged (int, bool) override { ++gestures; }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++processorChanges; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override { ++processorDetails; }

    std::array<float, numParameters> lastValues {};
    std::array<long, numParameters> changes {};
    long gestures = 0, processorChanges = 0, processorDetails = 0;

    long meterChanges() const
    {
        long total = 0;
        for (size_t i = (size_t) peakLIndex; i < (size_t) numParameters; ++i)
            total += changes[i];
        return total;
    }
};

/** While alive, what the process writes to its standard output and error goes into a pipe
    instead, so that a log line made while processing shows. release() puts both back and
    returns what was written. Both ends of the pipe are non-blocking: a flood of output fills
    it and no more, rather than stopping the writer. */
class CapturedOutput
{
public:
    CapturedOutput()
    {
        flushAll();

        if (::pipe (pipeEnds) != 0)
            return;

        ::fcntl (pipeEnds[0], F_SETFL, O_NONBLOCK);
        ::fcntl (pipeEnds[1], F_SETFL, O_NONBLOCK);
        savedOut = ::dup (STDOUT_FILENO);
        savedErr = ::dup (STDERR_FILENO);
        ::dup2 (pipeEnds[1], STDOUT_FILENO);
        ::dup2 (pipeEnds[1], STDERR_FILENO);
    }

    ~CapturedOutput() { release(); }

    std::string release()
    {
        if (savedOut < 0)
            return {};

        flushAll();
        ::dup2 (savedOut, STDOUT_FILENO);
        ::dup2 (savedErr, STDERR_FILENO);
        ::close (savedOut);
        ::close (savedErr);
        savedOut = savedErr = -1;

        std::string written;
        char chunk[4096];

        for (ssize_t n; (n = ::read (pipeEnds[0], chunk, sizeof (chunk))) > 0;)
            written.append (chunk, (size_t) n);

        ::close (pipeEnds[0]);
        ::close (pipeEnds[1]);
        return written;
    }

    CapturedOutput (const CapturedOutput&) = delete;
    CapturedOutput& operator= (const CapturedOutput&) = delete;

private:
    static void flushAll()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush (nullptr);
    }

    int pipeEnds[2] { -1, -1 };
    int savedOut = -1, savedErr = -1;
};

/** Small deterministic generator that never allocates. */
struct Lcg
{
    std::uint64_t state;
    std::uint32_t next()            { state = state * 6364136223846793005ULL + 1442695040888963407ULL; return (std::uint32_t) (state >> 33); }
    double unit()                   { return (double) next() / 2147483648.0; }          // [0, 1)
    double bipolar()                { return unit() * 2.0 - 1.0; }
    int below (int n)               { return (int) (next() % (std::uint32_t) n); }
};

/** Fills left and right with one of several kinds of audio; nothing here allocates. */
template <typename SampleType>
void fill (SampleType* left, SampleType* right, int n, int kind, Lcg& random, long long& clock)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double level = std::pow (10.0, -random.unit() * 7.0);

    for (int i = 0; i < n; ++i, ++clock)
    {
        double l = 0.0, r = 0.0;
        switch (kind)
        {
            case 0:  l = level * random.bipolar(); r = level * random.bipolar(); break;                       // noise
            case 1:  l = std::sin (0.0654 * (double) clock); r = -0.5 * l; break;                              // sine
            case 2:  break;                                                                                    // silence
            case 3:  l = (clock / 300) % 2 == 0 ? 0.9 * random.bipolar() : 1.0e-6 * random.bipolar(); r = l; break;  // steps
            case 4:  l = 1.0e-310; r = -1.0e-40; break;                                                        // denormals
            case 5:  l = random.below (20) == 0 ? nan : level; r = random.below (20) == 0 ? -inf : -level; break; // NaN, inf
            case 6:  l = random.below (500) == 0 ? 1.0e300 : 0.25; r = 2.0; break;                            // overs, a spike
            default: l = r = 1.0; break;
        }
        left[i] = static_cast<SampleType> (l);
        right[i] = static_cast<SampleType> (r);
    }
}

/** Keeps the optimiser from eliding an allocation whose result is otherwise unused. */
void escape (const void* p)
{
    asm volatile ("" : : "g" (p) : "memory");
}

template <typename SampleType>
class ProcessorAllocation : public ::testing::Test {};

using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE (ProcessorAllocation, SampleTypes);

//==============================================================================
TEST (AllocationCounterSanity, CountsAllocationsOnThisThread)
{
    {
        ScopedAllocationCount count;
        std::vector<int> v (1000, 1);
        escape (v.data());
        EXPECT_GE (count.count(), 1);
    }
    {
        ScopedAllocationCount count;
        auto p = std::make_unique<double> (1.0);
        escape (p.get());
        void* raw = std::malloc (64);
        escape (raw);
        std::free (raw);
        EXPECT_GE (count.count(), 2);
    }
    {
        ScopedAllocationCount count;
        juce::HeapBlock<float> block (4096);
        juce::AudioBuffer<float> buffer (2, 512);   // JUCE's own heap use is seen too
        escape (block.get());
        escape (buffer.getReadPointer (0));
        EXPECT_GE (count.count(), 2);
    }
    {
        ScopedAllocationCount count;
        volatile double x = 0.0;
        for (int i = 0; i < 1000; ++i)
            x = x + std::sqrt ((double) i);
        EXPECT_EQ (count.count(), 0);
    }
}

TEST (AllocationCounterSanity, SeesThePluginsOwnAllocations)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    ScopedAllocationCount count;
    processor->prepareToPlay (48000.0, 512);   // sizes the window: 2400 cells
    EXPECT_GE (count.count(), 1);
}

// The window's memory is reallocated only when a prepare needs more cells than it already holds.
TEST (ProcessorAllocationPrepare, RePreparingWithinCapacityAllocatesNothing)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    processor->prepareToPlay (96000.0, 512);

    for (const double rate : { 96000.0, 48000.0, 44100.0, 8.0, 0.0, 96000.0 })
    {
        ScopedAllocationCount count;
        processor->prepareToPlay (rate, 512);
        EXPECT_EQ (count.count(), 0) << "prepare at " << rate << " Hz";
    }
}

//==============================================================================
TYPED_TEST (ProcessorAllocation, ThousandsOfBlocksWithResetsAndParameterEditsAllocateNothingAndLockOnlyToNotify)
{
    using SampleType = TypeParam;
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    auto& parameters = processor->getParameters();
    ASSERT_GE (parameters.size(), numParameters);

    HostListener host;
    for (int i = 0; i < numParameters; ++i)
        parameters[i]->addListener (&host);
    processor->addListener (&host);

    // Everything that may allocate happens here, before counting: preparation, audio storage,
    // the MIDI buffer's storage.
    constexpr int maxBlock = 4096;
    processor->prepareToPlay (48000.0, maxBlock);
    std::vector<SampleType> storage (4 * (size_t) maxBlock);
    SampleType* channels[4] = { storage.data(), storage.data() + maxBlock, storage.data() + 2 * maxBlock, storage.data() + 3 * maxBlock };
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    // What the framework locks to tell this host of one change, measured on a setting: every
    // parameter has the same listeners, so a meter's change takes as many.
    long locksPerNotification = 0;
    {
        const ScopedLockCount locks;
        parameters[peakHoldIndex]->setValueNotifyingHost (0.25f);
        locksPerNotification = locks.count();
    }
    EXPECT_GT (locksPerNotification, 0) << "the counter sees no lock where the framework takes one";

    Lcg random { 42 };
    long long clock = 0;
    long allocations = 0, samples = 0, unexplainedLocks = 0, blocksWithUnexplainedLocks = 0;
    CapturedOutput output;
    int kind = 0;

    for (int blockIndex = 0; blockIndex < 6000; ++blockIndex)
    {
        if (blockIndex % 40 == 0)
            kind = random.below (8);

        const int roll = random.below (100);
        const int length = roll < 8 ? 0 : (roll < 16 ? 1 : (roll < 90 ? 1 + random.below (1024) : random.below (maxBlock + 1)));
        fill (channels[0], channels[1], length, kind, random, clock);
        samples += length;

        if (random.below (4) == 0)   // a host hands over MIDI that the plug-in must discard
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);

        const float holdValue = (float) random.unit();
        const float decayValue = (float) random.unit();
        const int edit = random.below (10);

        {
            const ScopedAllocationCount count;

            // Host parameter changes arrive on the audio thread before the block.
            if (edit == 0)
                parameters[resetIndex]->setValueNotifyingHost (1.0f);
            else if (edit == 1)
                parameters[peakHoldIndex]->setValueNotifyingHost (holdValue);
            else if (edit == 2)
                parameters[decaySpeedIndex]->setValueNotifyingHost (decayValue);
            else if (edit == 3)
            {
                parameters[resetIndex]->beginChangeGesture();
                parameters[resetIndex]->setValueNotifyingHost (1.0f);
                parameters[resetIndex]->setValueNotifyingHost (0.0f);
                parameters[resetIndex]->endChangeGesture();
            }

            // A host's view of its own channel memory, as JUCE's plug-in clients build it.
            juce::AudioBuffer<SampleType> buffer (channels, blockIndex % 97 == 0 ? 4 : 2, length);
            const long meterChangesBefore = host.meterChanges();
            const ScopedLockCount locks;
            processor->processBlock (buffer, midi);
            const long unexplained = locks.count() - (host.meterChanges() - meterChangesBefore) * locksPerNotification;
            unexplainedLocks += unexplained;
            blocksWithUnexplainedLocks += unexplained != 0 ? 1 : 0;

            allocations += count.count();
        }

        EXPECT_TRUE (midi.isEmpty());
    }

    const auto written = output.release();
    EXPECT_EQ (allocations, 0) << "heap allocations over 6000 blocks, " << samples << " samples";
    EXPECT_EQ (unexplainedLocks, 0) << "locks beyond the framework's " << locksPerNotification << " per meter change, in "
                                    << blocksWithUnexplainedLocks << " of 6000 blocks";
    EXPECT_EQ (written, "") << "written to the standard output or error while processing";
    EXPECT_GT (host.meterChanges(), 1000);   // the meters moved and the host heard about it
    EXPECT_GT (host.changes[(size_t) peakHoldIndex] + host.changes[(size_t) decaySpeedIndex], 100);

    // The listener's view agrees with the meters.
    for (int i = 3; i < numParameters; ++i)
    {
        if (host.changes[(size_t) i] > 0)
        {
            EXPECT_EQ (host.lastValues[(size_t) i], parameters[i]->getValue()) << "parameter " << i;
        }
    }

    processor->removeListener (&host);
    for (int i = 0; i < numParameters; ++i)
        parameters[i]->removeListener (&host);
}

// Prepared at other rates (other window lengths) the path is just as allocation-free, including
// a one-channel buffer, which the engine ignores.
TYPED_TEST (ProcessorAllocation, OtherRatesAndChannelCountsAllocateNothing)
{
    using SampleType = TypeParam;
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    HostListener host;
    for (auto* p : processor->getParameters())
        p->addListener (&host);

    std::vector<SampleType> storage (2 * 1024);
    SampleType* channels[2] = { storage.data(), storage.data() + 1024 };
    juce::MidiBuffer midi;
    Lcg random { 7 };
    long long clock = 0;

    for (const double rate : { 192000.0, 44100.0, 22050.0, 50.0, 8.0 })
    {
        processor->prepareToPlay (rate, 1024);
        long allocations = 0;
        for (int blockIndex = 0; blockIndex < 400; ++blockIndex)
        {
            const int length = random.below (1025);
            fill (channels[0], channels[1], length, blockIndex / 50, random, clock);
            const ScopedAllocationCount count;
            juce::AudioBuffer<SampleType> buffer (channels, blockIndex % 10 == 0 ? 1 : 2, length);
            processor->processBlock (buffer, midi);
            if (blockIndex % 25 == 0)
                processor->getParameters()[resetIndex]->setValueNotifyingHost (1.0f);
            allocations += count.count();
        }
        EXPECT_EQ (allocations, 0) << "at " << rate << " Hz";
    }

    for (auto* p : processor->getParameters())
        p->removeListener (&host);
}

} // namespace
