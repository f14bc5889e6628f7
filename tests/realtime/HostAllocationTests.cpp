// Real-time safety of the built bundle as a DAW runs it: the VST3 process call, made on a
// dedicated audio thread, over thousands of blocks of changing audio with host edits in
// some of them, at 32-bit and at 64-bit. Every heap allocation made on that thread is
// counted, whether by the host code, the framework's VST3 client or the plug-in.
//
// Counting starts with the very first process call after activation: there is no warm-up
// call. The host only gives its audio thread the plug-in module's thread-local storage
// block beforehand, which glibc would otherwise malloc lazily inside the first process
// call that touches one of the module's thread-local variables (the framework's VST3
// client keeps a thread-local flag on its parameter-notification path). A separate test
// shows that this block is the one and only allocation on a thread that skips that step.

#include "AllocationCounter.h"
#include "PluginFacts.h"
#include "Vst3Host.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace
{

using namespace quorlen::test::vst3;
namespace Vst = Steinberg::Vst;

namespace ParamId = quorlen::test::ParamId;

std::shared_ptr<Module> loadBundle()
{
    // Loaded once and kept, as a DAW keeps a module loaded.
    static const auto module = []
    {
        std::string error;
        auto loaded = Module::load (defaultBundlePath(), error);
        EXPECT_NE (loaded, nullptr) << "cannot load " << defaultBundlePath() << ": " << error;
        return loaded;
    }();

    return module;
}

/** Keeps the optimiser from removing an allocation whose result is never used. */
void* volatile allocationSink = nullptr;

//==============================================================================
TEST (HostAllocation, TheCounterSeesAllocationsOnItsOwnThreadOnly)
{
    {
        quorlen::test::ScopedAllocationCount count;
        allocationSink = std::malloc (24);
        std::free (allocationSink);
        allocationSink = new std::array<double, 8>();
        delete static_cast<std::array<double, 8>*> (allocationSink);
        std::vector<float> v (100);
        allocationSink = v.data();
        EXPECT_EQ (count.count(), 3);
    }

    {
        quorlen::test::ScopedAllocationCount count;
        std::thread other ([] { allocationSink = std::malloc (24); std::free (allocationSink); });
        const auto beforeJoin = count.count(); // starting the thread itself may allocate here
        other.join();
        EXPECT_EQ (count.count(), beforeJoin) << "another thread's allocation was counted here";
    }
}

TEST (HostAllocation, TheCounterSeesAllocationsInsideTheLoadedBundle)
{
    auto module = loadBundle();
    ASSERT_NE (module, nullptr);
    std::string error;
    auto plugin = Plugin::create (module, error);
    ASSERT_NE (plugin, nullptr) << error;

    // A stream with room reserved, so that only the plug-in's own code can allocate.
    std::vector<std::uint8_t> room;
    room.reserve (1 << 16);
    ByteStream stream (std::move (room));

    quorlen::test::ScopedAllocationCount count;
    ASSERT_EQ (plugin->component().getState (&stream), Steinberg::kResultOk);
    EXPECT_GT (count.count(), 0) << "the bundle builds its state on the heap; the counter must see that";
    EXPECT_GT (stream.data().size(), 100u);
}

//==============================================================================
/** What the audio thread reports once it is done; plain numbers, so that reporting
    itself allocates nothing inside the counted region. */
struct AudioThreadResult
{
    long allocations = -1;
    int blocks = 0, failedCalls = 0, outputPoints = 0, edits = 0, resets = 0, bypassedBlocks = 0;
    bool hadModuleStorageBefore = false, hasModuleStorageAfter = false;
};

enum class ThreadSetUp { giveModuleStorageFirst, none };

/** Whether the blocks may be larger than the host announced, as some hosts send them. */
enum class BlockSizes { withinAnnouncement, beyondAnnouncement };

template <typename Sample>
AudioThreadResult runAudioThread (Plugin& plugin, int numBlocks, int32 maxBlock, unsigned seed,
                                  ThreadSetUp setUp = ThreadSetUp::giveModuleStorageFirst,
                                  BlockSizes sizes = BlockSizes::withinAnnouncement)
{
    // Everything the audio thread touches is made here, before it starts.
    std::vector<Sample> inLeft ((size_t) maxBlock), inRight ((size_t) maxBlock),
                        outLeft ((size_t) maxBlock), outRight ((size_t) maxBlock);
    ParameterChanges inputChanges (8, 4), outputChanges (32, 4);
    AudioThreadResult result;

    std::thread audioThread ([&]
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        double phase = 0.0;
        bool bypassed = false;

        if (setUp == ThreadSetUp::giveModuleStorageFirst)
            plugin.module().prepareThreadLocalStorage();

        result.hadModuleStorageBefore = plugin.module().threadHasLocalStorage();
        quorlen::test::ScopedAllocationCount count;

        for (int b = 0; b < numBlocks; ++b)
        {
            // The block: random-level noise, a sine, silence, or sparse spikes with the odd
            // non-finite sample; its length varies from 0 to the maximum.
            const auto n = unit (rng) < 0.02 ? 0 : 1 + (int32) (unit (rng) * (double) (maxBlock - 1));
            const int kind = (int) (unit (rng) * 4.0);
            const double level = std::pow (10.0, -5.0 * unit (rng));
            const double step = 2.0 * M_PI * (20.0 + 12000.0 * unit (rng)) / 48000.0;

            for (int32 i = 0; i < n; ++i)
            {
                double l = 0.0, r = 0.0;

                switch (kind)
                {
                    case 0: l = level * (2.0 * unit (rng) - 1.0); r = level * (2.0 * unit (rng) - 1.0); break;
                    case 1: phase += step; l = level * std::sin (phase); r = level * std::cos (phase); break;
                    case 2: break;
                    default:
                        if (unit (rng) < 0.01) l = level;
                        if (unit (rng) < 0.001) r = std::numeric_limits<double>::quiet_NaN();
                        break;
                }

                inLeft[(size_t) i] = (Sample) l;
                inRight[(size_t) i] = (Sample) r;
            }

            // Host edits in some blocks: the two settings, Reset raised, Bypass toggled.
            inputChanges.clear();

            if (unit (rng) < 0.05)
            {
                inputChanges.add (ParamId::peakHold, (int32) (unit (rng) * n), unit (rng));
                ++result.edits;
            }

            if (unit (rng) < 0.05)
            {
                inputChanges.add (ParamId::decaySpeed, 0, unit (rng));
                inputChanges.add (ParamId::decaySpeed, n / 2, unit (rng));
                ++result.edits;
            }

            if (unit (rng) < 0.05)
            {
                inputChanges.add (ParamId::reset, 0, 1.0);
                ++result.resets;
            }

            if (unit (rng) < 0.01)
            {
                bypassed = ! bypassed;
                inputChanges.add (ParamId::bypass, 0, bypassed ? 1.0 : 0.0);
            }

            result.bypassedBlocks += bypassed ? 1 : 0;

            // Separate output buffers in most blocks, in place in the others.
            const Sample* inputs[2] = { inLeft.data(), inRight.data() };
            Sample* separate[2] = { outLeft.data(), outRight.data() };
            Sample* inPlace[2] = { inLeft.data(), inRight.data() };
            const bool processInPlace = (b % 5) == 4;

            auto* outputs = processInPlace ? inPlace : separate;
            const auto status = sizes == BlockSizes::withinAnnouncement
                                  ? plugin.process (inputs, outputs, n, &inputChanges, &outputChanges)
                                  : plugin.processUnchecked (inputs, outputs, n, &inputChanges, &outputChanges);

            if (status != Steinberg::kResultOk)
                ++result.failedCalls;

            for (int32 q = 0; q < outputChanges.size(); ++q)
                result.outputPoints += outputChanges[q].end() - outputChanges[q].begin();

            ++result.blocks;
        }

        result.allocations = count.count();
        result.hasModuleStorageAfter = plugin.module().threadHasLocalStorage();
    });

    audioThread.join();
    return result;
}

template <typename Sample>
void checkProcessingAllocatesNothing (int32 sampleSize, unsigned seed)
{
    auto module = loadBundle();
    ASSERT_NE (module, nullptr);
    std::string error;
    auto plugin = Plugin::create (module, error);
    ASSERT_NE (plugin, nullptr) << error;

    constexpr int32 maxBlock = 512;
    ASSERT_TRUE (plugin->prepare (sampleSize, 48000.0, maxBlock));
    plugin->setTransportPlaying (true);

    const auto result = runAudioThread<Sample> (*plugin, 5000, maxBlock, seed);

    EXPECT_TRUE (result.hadModuleStorageBefore);
    EXPECT_EQ (result.allocations, 0) << "heap allocations on the audio thread over " << result.blocks << " process calls";
    EXPECT_EQ (result.blocks, 5000);
    EXPECT_EQ (result.failedCalls, 0);

    // The run did what it is meant to: meters moved and reached the host, edits were made.
    EXPECT_GT (result.outputPoints, 5000);
    EXPECT_GT (result.edits, 200);
    EXPECT_GT (result.resets, 100);
    EXPECT_GT (result.bypassedBlocks, 100);
    EXPECT_LT (result.bypassedBlocks, result.blocks - 100);

    plugin->release();
}

TEST (HostAllocation, ProcessCallsAllocateNothingAt32Bit)
{
    checkProcessingAllocatesNothing<float> (Vst::kSample32, 32);
}

TEST (HostAllocation, ProcessCallsAllocateNothingAt64Bit)
{
    checkProcessingAllocatesNothing<double> (Vst::kSample64, 64);
}

TEST (HostAllocation, BlocksLargerThanAnnouncedAllocateNothing)
{
    // The framework processes such blocks in slices of the announced size instead of growing
    // its buffers on the audio thread.
    auto module = loadBundle();
    ASSERT_NE (module, nullptr);

    for (int32 announced : { 64, 1 })
    {
        SCOPED_TRACE ("blocks of up to 4096 samples after announcing " + std::to_string (announced));
        std::string error;
        auto plugin = Plugin::create (module, error);
        ASSERT_NE (plugin, nullptr) << error;
        ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, announced));
        const auto result = runAudioThread<float> (*plugin, 200, 4096, 11, ThreadSetUp::giveModuleStorageFirst,
                                                   BlockSizes::beyondAnnouncement);
        EXPECT_EQ (result.allocations, 0) << "heap allocations on the audio thread over " << result.blocks << " process calls";
        EXPECT_EQ (result.failedCalls, 0);
        EXPECT_GT (result.outputPoints, 200);
        plugin->release();
    }
}

TEST (HostAllocation, ProcessCallsAllocateNothingAfterReactivation)
{
    // A second activation, at another rate and sample size, must leave the audio path as
    // clean as the first: nothing deferred to the first call after it.
    auto module = loadBundle();
    ASSERT_NE (module, nullptr);
    std::string error;
    auto plugin = Plugin::create (module, error);
    ASSERT_NE (plugin, nullptr) << error;

    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 44100.0, 256));
    auto first = runAudioThread<float> (*plugin, 500, 256, 7);
    EXPECT_EQ (first.allocations, 0);

    ASSERT_TRUE (plugin->prepare (Vst::kSample64, 96000.0, 1024));
    auto second = runAudioThread<double> (*plugin, 500, 1024, 8);
    EXPECT_EQ (second.allocations, 0);
    EXPECT_EQ (first.failedCalls + second.failedCalls, 0);
}

TEST (HostAllocation, OnAFreshThreadTheOnlyAllocationIsTheModulesThreadLocalBlock)
{
    // Without the host's set-up step, glibc creates the module's thread-local block on the
    // audio thread during the first process call that notifies a parameter change. That
    // is the loader's doing, once per thread, and it must be the only allocation there is.
    auto module = loadBundle();
    ASSERT_NE (module, nullptr);
    std::string error;
    auto plugin = Plugin::create (module, error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 512));

    const auto result = runAudioThread<float> (*plugin, 2000, 512, 99, ThreadSetUp::none);

    EXPECT_TRUE (result.hasModuleStorageAfter);
    EXPECT_LE (result.allocations, 1);

    if (result.allocations == 1)
    {
        EXPECT_FALSE (result.hadModuleStorageBefore) << "the one allocation was not the thread-local block";
    }

    std::cout << "[ AUDIO THREAD ] without set-up: " << result.allocations << " allocation(s) in "
              << result.blocks << " process calls; module storage before: "
              << (result.hadModuleStorageBefore ? "yes" : "no") << std::endl;

    EXPECT_EQ (result.failedCalls, 0);
    EXPECT_GT (result.outputPoints, 1000);
}

} // namespace
