// The locks the built bundle takes on a DAW's audio thread, counted there (LockCounter.h). The
// plug-in's own code takes none (ProcessorAllocationTests); what is left is the framework's
// callback lock, once in every process call, which an uncontended host never waits on (only
// AudioProcessor::suspendProcessing takes it elsewhere). A meter change on its way to the host
// takes none: not the parameter's listener lock (a meter has no listeners of its own, and JUCE
// patch 0027 skips the lock then), nor one for asking whether the audio thread is the message
// thread (patch 0008).

#include "InstructionTrace.h"
#include "LockCounter.h"
#include "PluginFacts.h"
#include "Vst3Host.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <xmmintrin.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace
{

using namespace quorlen::test::vst3;
namespace Vst = Steinberg::Vst;

TEST (HostLocks, TheCounterSeesEveryKindOfLockOnItsOwnThreadOnly)
{
    pthread_mutex_t mutex;
    pthread_mutex_init (&mutex, nullptr);
    pthread_rwlock_t rwlock;
    pthread_rwlock_init (&rwlock, nullptr);
    quorlen::test::ScopedLockCount locks;

    pthread_mutex_lock (&mutex);
    pthread_mutex_unlock (&mutex);
    EXPECT_EQ (pthread_mutex_trylock (&mutex), 0);
    pthread_mutex_unlock (&mutex);
    pthread_rwlock_rdlock (&rwlock);
    pthread_rwlock_unlock (&rwlock);
    pthread_rwlock_wrlock (&rwlock);
    pthread_rwlock_unlock (&rwlock);
    EXPECT_EQ (locks.count(), 4);

    std::thread other ([&mutex] { pthread_mutex_lock (&mutex); pthread_mutex_unlock (&mutex); });
    const auto beforeJoin = locks.count();   // starting the thread may lock here
    other.join();
    EXPECT_EQ (locks.count(), beforeJoin) << "another thread's lock was counted here";

    pthread_rwlock_destroy (&rwlock);
    pthread_mutex_destroy (&mutex);
}

/** The built bundle loaded and one instance set up as a DAW's audio engine runs it: 48 kHz,
    float, blocks of 64, the transport playing. */
class PlayingInstance
{
public:
    static constexpr int32 blockSize = 64;

    /** Loads the bundle and prepares the instance; returns why it could not, or nothing. */
    std::string setUp()
    {
        std::string error;
        module = Module::load (defaultBundlePath(), error);

        if (module != nullptr)
            plugin = Plugin::create (module, error);

        if (plugin == nullptr)
            return error;

        if (! plugin->prepare (Vst::kSample32, 48000.0, blockSize))
            return "the instance refused to be set up";

        plugin->setTransportPlaying (true);
        return {};
    }

    /** On the thread that makes the process calls, before the first. */
    void prepareThisThread()  { module->prepareThreadLocalStorage(); }

    /** One process call, in place, on a block holding `l` and `r`. */
    tresult process (float l, float r, Vst::IParameterChanges* inputChanges = nullptr)
    {
        std::fill (left.begin(), left.end(), l);
        std::fill (right.begin(), right.end(), r);
        const float* inputs[2] = { left.data(), right.data() };
        float* outputs[2] = { left.data(), right.data() };
        return plugin->process (inputs, outputs, blockSize, inputChanges, &outputChanges);
    }

    /** The points of the last call's output parameter changes: one per meter change. */
    int points() const
    {
        int n = 0;

        for (int32 q = 0; q < outputChanges.size(); ++q)
            n += outputChanges[q].end() - outputChanges[q].begin();

        return n;
    }

    ~PlayingInstance()
    {
        if (plugin != nullptr)
            plugin->release();
    }

private:
    std::shared_ptr<Module> module;
    std::unique_ptr<Plugin> plugin;
    std::vector<float> left = std::vector<float> (blockSize), right = std::vector<float> (blockSize);
    ParameterChanges outputChanges { 32, 4 };
};

/** Locks taken by each process call on the audio thread, and the meter changes it reported. */
struct CallLocks
{
    long locks = 0;
    int changes = 0;
};

TEST (HostLocks, EachMeterChangeTakesNoLock)
{
    PlayingInstance instance;
    const auto error = instance.setUp();
    ASSERT_TRUE (error.empty()) << error;

    ParameterChanges inputChanges (8, 4);
    std::vector<CallLocks> steady, moving;
    steady.reserve (400);
    moving.reserve (400);

    // Steady blocks (0.5 on both channels, settled for a second) change no meter; each block of
    // the moving part holds a level of its own on each channel, which moves several meters.
    std::thread audioThread ([&]
    {
        instance.prepareThisThread();

        const auto processBlock = [&] (float l, float r, std::vector<CallLocks>* record)
        {
            const quorlen::test::ScopedLockCount locks;
            EXPECT_EQ (instance.process (l, r, &inputChanges), Steinberg::kResultOk);
            const auto counted = locks.count();

            if (record != nullptr)
                record->push_back ({ counted, instance.points() });
        };

        for (int b = 0; b < 48000 / PlayingInstance::blockSize; ++b)
            processBlock (0.5f, 0.5f, nullptr);

        for (int b = 0; b < 400; ++b)
            processBlock (0.5f, 0.5f, &steady);

        for (int b = 0; b < 400; ++b)
            processBlock (0.05f + 0.9f * (float) ((b * 7) % 11) / 11.0f, 0.9f - 0.8f * (float) ((b * 5) % 13) / 13.0f, &moving);
    });

    audioThread.join();

    ASSERT_EQ (steady.size(), 400u);
    ASSERT_EQ (moving.size(), 400u);
    const long perCall = steady.front().locks;

    for (const auto& call : steady)
    {
        EXPECT_EQ (call.changes, 0) << "a steady block moved a meter";
        EXPECT_EQ (call.locks, perCall) << "the framework's locks per process call vary";
    }

    int changes = 0, callsWithOtherLocks = 0;

    for (const auto& call : moving)
    {
        changes += call.changes;
        callsWithOtherLocks += call.locks != perCall ? 1 : 0;
    }

    EXPECT_GT (changes, 1000) << "the moving blocks did not move the meters";
    EXPECT_EQ (perCall, 1) << "the callback lock, and nothing else, in a call that changes no meter";
    EXPECT_EQ (callsWithOtherLocks, 0) << "process calls whose locks were not the " << perCall
                                       << " of a call without changes, of 400 (" << changes << " changes)";
    std::cout << "[ AUDIO THREAD ] " << perCall << " lock(s) per process call, none for the " << changes << " meter changes\n";
}

#if QUORLEN_INSTRUCTION_TRACE
/** The atomic read-modify-writes of one process call (each a locked bus operation, the next
    cost after a lock), counted by single-stepping it: a steady block's, and then one whose input
    jumps and moves several meters. Each change may take one: the client's taking of the change's
    flag at the end of the call. The plug-in publishes the value with a release store; the
    default sequentially consistent one is an exchange on x86, one more per change. Until JUCE
    patch 0029 the client's cache took two per change (an exchange and an atomic or), and until
    patch 0027 the listener lock two more. */
TEST (HostAtomics, EachMeterChangeTakesAtMostOneReadModifyWrite)
{
    PlayingInstance instance;
    const auto error = instance.setUp();
    ASSERT_TRUE (error.empty()) << error;
    instance.prepareThisThread();

    const auto processBlock = [&instance] (float l, float r)
    {
        instance.process (l, r);
        return instance.points();
    };

    // Every path a change takes, run here first, then steady input until the held peaks have
    // fallen back to it (a second of hold, then the decay).
    for (int b = 0; b < 200; ++b)
        processBlock (b % 2 == 0 ? 0.9f : 0.2f, b % 3 == 0 ? 0.1f : 0.6f);

    for (int b = 0; b < 3 * 48000 / PlayingInstance::blockSize; ++b)
        processBlock (0.5f, 0.5f);

    ASSERT_EQ (processBlock (0.5f, 0.5f), 0) << "the steady input still moves a meter";

    const auto steady = quorlen::test::traceInChild ([&] { processBlock (0.5f, 0.5f); }, _mm_getcsr());
    const auto moving = quorlen::test::traceInChild ([&] { processBlock (0.9f, 0.1f); }, _mm_getcsr());

    // The same call here, from the same state as the child's: the changes it made.
    const int changes = processBlock (0.9f, 0.1f);

    ASSERT_TRUE (steady.traced && moving.traced) << "a traced call did not return (" << steady.instructions << ", "
                                                 << moving.instructions << " instructions)";
    ASSERT_GE (changes, 5) << "the jump did not move the meters";

    const long extra = moving.readModifyWrites - steady.readModifyWrites;
    EXPECT_LE (extra, (long) changes) << "a steady call took " << steady.readModifyWrites << ", one with " << changes
                                    << " meter changes " << moving.readModifyWrites;
    std::cout << "[ AUDIO THREAD ] " << steady.readModifyWrites << " atomic read-modify-writes in a steady call of "
              << steady.instructions << " instructions; " << extra << " more for " << changes << " meter changes\n";
}
#endif

} // namespace
