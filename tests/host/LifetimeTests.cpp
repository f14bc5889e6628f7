// Lifetimes over a long host session: a hundred instances created and destroyed, fifty editor
// views opened and closed, and the module itself loaded and unloaded again and again, each
// time through a fresh VST3::Hosting::Module, as hosts do when they rescan plug-ins or close
// and reopen projects.
//
// Nothing may crash, each instance must measure on its own as if it were the only one, and
// every thread the framework starts on the plug-in's behalf must be gone once the last
// instance is. Leaks are judged by LeakSanitizer in the sanitizer build, where these tests run
// too (tools/sanitizer-tests.sh).
//
// This is a program of its own: the module test must be the only holder of the module in the
// process, or unloading could not be observed.

#include "PluginFacts.h"
#include "Vst3Host.h"

#include "pluginterfaces/gui/iplugview.h"

#include <gtest/gtest.h>

#include <link.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace quorlen::test::vst3;
using namespace quorlen::test;
namespace Vst = Steinberg::Vst;
using Steinberg::kResultOk;
using Steinberg::kResultTrue;

//==============================================================================
/** The process's threads right now. */
int threadCount()
{
    int count = 0;

    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        ++count;

    return count;
}

/** Whether the process comes down to `expected` threads. A thread that has been joined can
    still be listed for a moment while the kernel finishes removing it, so the count is read
    again until it matches, a bounded number of times. */
::testing::AssertionResult threadCountSettlesAt (int expected)
{
    int count = threadCount();

    for (int attempt = 0; attempt < 2000 && count != expected; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        count = threadCount();
    }

    if (count == expected)
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << count << " threads, " << expected << " expected";
}

/** Where a shared object is mapped into the process, from /proc/self/maps: the lowest start
    address of its mappings, or nothing if it is not mapped at all. */
std::optional<std::uintptr_t> mappedAt (const std::string& sharedObjectPath)
{
    const auto wanted = std::filesystem::weakly_canonical (sharedObjectPath).string();
    std::ifstream maps ("/proc/self/maps");
    std::optional<std::uintptr_t> lowest;

    for (std::string line; std::getline (maps, line);)
    {
        // "start-end perms offset dev inode   path", where the path may hold spaces.
        const auto slash = line.find ('/');

        if (slash == std::string::npos || line.compare (slash, std::string::npos, wanted) != 0)
            continue;

        const auto start = (std::uintptr_t) std::stoull (line.substr (0, line.find ('-')), nullptr, 16);
        lowest = lowest ? std::min (*lowest, start) : start;
    }

    return lowest;
}

/** The shared objects the dynamic loader has loaded, by name. */
std::multiset<std::string> loadedObjects()
{
    std::multiset<std::string> names;

    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data)
                     {
                         static_cast<std::multiset<std::string>*> (data)->insert (info->dlpi_name != nullptr ? info->dlpi_name : "");
                         return 0;
                     },
                     &names);

    return names;
}

//==============================================================================
std::shared_ptr<Module> loadModule()
{
    std::string error;
    auto module = Module::load (defaultBundlePath(), error);
    EXPECT_NE (module, nullptr) << "cannot load " << defaultBundlePath() << ": " << error;
    return module;
}

std::unique_ptr<Plugin> createInstance (const std::shared_ptr<Module>& module)
{
    std::string error;
    auto plugin = Plugin::create (module, error);
    EXPECT_NE (plugin, nullptr) << error;
    return plugin;
}

/** Processes `blocks` blocks of 480 samples of a constant level on both channels, checking
    that the audio passes untouched, and returns the last value received for each parameter
    that changed. */
std::map<Vst::ParamID, double> measureConstant (Plugin& plugin, float level, int blocks,
                                                Vst::IParameterChanges* firstBlockChanges = nullptr)
{
    std::vector<float> left (480, level), right (480, level), outL (480), outR (480);
    const float* in[2] = { left.data(), right.data() };
    float* out[2] = { outL.data(), outR.data() };
    ParameterChanges outputs;
    std::map<Vst::ParamID, double> received;

    for (int b = 0; b < blocks; ++b)
    {
        EXPECT_EQ (plugin.process (in, out, 480, b == 0 ? firstBlockChanges : nullptr, &outputs), kResultOk);
        EXPECT_EQ (outL, left);
        EXPECT_EQ (outR, right);

        for (int32 i = 0; i < outputs.size(); ++i)
            for (auto& point : outputs[i])
                received[outputs[i].id()] = point.value;
    }

    return received;
}

std::string storedSettingsText (Plugin& plugin)
{
    const auto state = plugin.getState();
    const std::string text (state.begin(), state.end());
    const auto start = text.find ("<QuorlenSettings");
    return start == std::string::npos ? std::string() : text.substr (start, text.find ("/>", start) + 2 - start);
}

//==============================================================================
/** A thread that outlives plug-in instances and modules, as a DAW's audio thread does, and
    runs the jobs it is handed one at a time. */
class PersistentThread
{
public:
    PersistentThread() : thread ([this] { loop(); }) {}

    ~PersistentThread()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            quit = true;
        }

        wake.notify_all();
        thread.join();
    }

    /** Runs the job on the thread and returns when it is done. */
    void run (std::function<void()> job)
    {
        std::unique_lock<std::mutex> guard (lock);
        pending = std::move (job);
        wake.notify_all();
        wake.wait (guard, [this] { return ! pending; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> guard (lock);

        for (;;)
        {
            wake.wait (guard, [this] { return quit || pending; });

            if (pending)
            {
                pending();
                pending = nullptr;
                wake.notify_all();
            }
            else if (quit)
            {
                return;
            }
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> pending;
    bool quit = false;
    std::thread thread;
};

//==============================================================================
TEST (Lifetime, AHundredInstancesMeasureIndependentlyAndLeaveNoThreadBehind)
{
    const auto threadsBefore = threadCount();

    {
        auto module = loadModule();
        ASSERT_NE (module, nullptr);

        // Ten batches of ten instances alive together. Between batches no instance exists, so
        // the framework starts up and shuts down its message thread ten times over.
        for (int batch = 0; batch < 10; ++batch)
        {
            SCOPED_TRACE ("batch " + std::to_string (batch));
            std::vector<std::unique_ptr<Plugin>> alive;

            for (int i = 0; i < 10; ++i)
            {
                alive.push_back (createInstance (module));
                ASSERT_NE (alive.back(), nullptr);
                ASSERT_TRUE (alive.back()->prepare (Vst::kSample32, 48000.0, 480));
            }

            // Each instance its own level and its own Peak Hold, processed in turn.
            std::vector<std::map<Vst::ParamID, double>> readings (alive.size());

            for (size_t i = 0; i < alive.size(); ++i)
            {
                ParameterChanges edit;
                edit.add (ParamId::peakHold, 0, (double) i / 10.0);
                alive[i]->controller().setParamNormalized (ParamId::peakHold, (double) i / 10.0);
                readings[i] = measureConstant (*alive[i], std::ldexp (1.0f, -1 - (int) i), 6, &edit);
            }

            for (size_t i = 0; i < alive.size(); ++i)
            {
                SCOPED_TRACE ("instance " + std::to_string (i));
                const double level = meterScale (std::ldexp (1.0, -1 - (int) i));
                EXPECT_EQ (readings[i][ParamId::peakL], level);
                EXPECT_EQ (readings[i][ParamId::rmsR], level);
                EXPECT_EQ (readings[i][ParamId::correlation], 1.0);

                // Peak Hold i / 10 of its 5 s range: 0.0, 0.5, 1.0 ... 4.5 seconds.
                const auto expected = "holdSeconds=\"" + std::to_string ((double) i / 2.0).substr (0, 3) + "\"";
                EXPECT_NE (storedSettingsText (*alive[i]).find (expected), std::string::npos)
                    << storedSettingsText (*alive[i]) << " lacks " << expected;
            }

            // Destroyed in creation order in even batches, in reverse in odd ones.
            if (batch % 2 == 1)
                std::reverse (alive.begin(), alive.end());

            for (auto& instance : alive)
                instance.reset();

            EXPECT_TRUE (threadCountSettlesAt (threadsBefore)) << "threads left behind by the instances";
        }
    }

    EXPECT_TRUE (threadCountSettlesAt (threadsBefore));
}

TEST (Lifetime, FiftyEditorViewsOpenAndCloseWhileProcessing)
{
    const auto threadsBefore = threadCount();

    {
        auto module = loadModule();
        ASSERT_NE (module, nullptr);
        auto plugin = createInstance (module);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));

        for (int round = 0; round < 50; ++round)
        {
            SCOPED_TRACE ("view " + std::to_string (round));
            Steinberg::IPtr<Steinberg::IPlugView> view = Steinberg::owned (plugin->controller().createView (Vst::ViewType::kEditor));
            ASSERT_NE (view, nullptr);

            Steinberg::ViewRect size;
            ASSERT_EQ (view->getSize (&size), kResultTrue);
            EXPECT_EQ (size.getWidth(), 760);
            EXPECT_EQ (size.getHeight(), 636);

            // The measurement carries on while the editor exists, and after it has gone.
            const auto level = (float) (round % 2 == 0 ? 0.5 : 0.25);
            const auto readings = measureConstant (*plugin, level, 6);
            EXPECT_EQ (readings.count (ParamId::rmsL) != 0 ? readings.at (ParamId::rmsL) : -1.0, (double) meterScale (level));
            view = nullptr;
        }

        // Five instances with an editor each, closed in another order than opened.
        std::vector<std::unique_ptr<Plugin>> instances;
        std::vector<Steinberg::IPtr<Steinberg::IPlugView>> views;

        for (int i = 0; i < 5; ++i)
        {
            instances.push_back (createInstance (module));
            ASSERT_NE (instances.back(), nullptr);
            views.push_back (Steinberg::owned (instances.back()->controller().createView (Vst::ViewType::kEditor)));
            ASSERT_NE (views.back(), nullptr);
        }

        for (int i : { 3, 0, 4, 1, 2 })
        {
            views[(size_t) i] = nullptr;
            instances[(size_t) i].reset();
        }
    }

    EXPECT_TRUE (threadCountSettlesAt (threadsBefore)) << "threads left behind by the editors";
}

TEST (Lifetime, TheModuleLoadsAndUnloadsAgainAndAgain)
{
    const auto threadsBefore = threadCount();
    std::optional<std::uintptr_t> residentAt;
    std::optional<std::multiset<std::string>> objectsAfterFirstUnload;
    std::vector<std::uint8_t> firstDefaultState;
    std::string sharedObject;

    // The host's audio thread lives on across every module: the module's thread-local storage
    // on it must not outlive the module in a way that crashes when the thread ends.
    std::optional<PersistentThread> audioThread;
    audioThread.emplace();

    for (int cycle = 0; cycle < 20; ++cycle)
    {
        SCOPED_TRACE ("cycle " + std::to_string (cycle));

        {
            auto module = loadModule();
            ASSERT_NE (module, nullptr);
            sharedObject = module->sharedObjectPath();
            ASSERT_TRUE (mappedAt (sharedObject).has_value());
            EXPECT_EQ (module->factory().classInfos().size(), 2u);

            auto plugin = createInstance (module);
            ASSERT_NE (plugin, nullptr);

            // A fresh module starts from scratch: the same default state every time.
            const auto state = plugin->getState();

            if (cycle == 0)
                firstDefaultState = state;
            else
                EXPECT_EQ (state, firstDefaultState);

            ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));
            std::map<Vst::ParamID, double> readings;
            audioThread->run ([&] { readings = measureConstant (*plugin, 0.5f, 6); });
            EXPECT_EQ (readings[ParamId::holdR], (double) meterScale (0.5));

            // An editor view opened and closed in every cycle, too.
            Steinberg::IPtr<Steinberg::IPlugView> view = Steinberg::owned (plugin->controller().createView (Vst::ViewType::kEditor));
            EXPECT_NE (view, nullptr);
            view = nullptr;
        }

        // Everything released: the last reference to the module has gone.
        EXPECT_TRUE (threadCountSettlesAt (threadsBefore + 1)) << "only the host's own audio thread may be left";

        const auto mapped = mappedAt (sharedObject);
        const auto objects = loadedObjects();

        if (cycle == 0)
        {
            residentAt = mapped;
            objectsAfterFirstUnload = objects;
            std::cout << "[ MODULE ] after unloading, the module "
                      << (mapped ? "stays mapped: the dynamic loader keeps it resident" : "is unmapped: dlclose unloaded it")
                      << std::endl;
            RecordProperty ("moduleResidentAfterUnload", mapped ? "yes" : "no");
        }
        else
        {
            // Either unloaded every time, or resident at one place for good: never mapped twice.
            EXPECT_EQ (mapped, residentAt);
            EXPECT_EQ (objects, *objectsAfterFirstUnload) << "shared objects pile up from cycle to cycle";
        }
    }

    audioThread.reset();
    EXPECT_TRUE (threadCountSettlesAt (threadsBefore));
}

} // namespace
