// The editor in a window of the host's own on Windows, as a DAW shows it: attached at its fixed
// size, kept open while audio plays and its timer runs, and closed in time. What it draws is
// judged by the Linux window test only: under Wine, Direct2D presents nothing and the software
// renderer draws no text.
#include "HostTestSupport.h"
#include "PluginFacts.h"
#include "Vst3Host.h"

#include "pluginterfaces/gui/iplugview.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace quorlen::test::vst3;
using namespace quorlen::test::host;
using Steinberg::kResultOk;
using Steinberg::kResultTrue;

/** A top-level window of the host's own: the parent a DAW hands the view. */
class HostWindow final
{
public:
    HostWindow()
    {
        static const ATOM windowClass = []
        {
            WNDCLASSW description {};
            description.lpfnWndProc = DefWindowProcW;
            description.hInstance = GetModuleHandleW (nullptr);
            description.lpszClassName = L"QuorlenTestHostWindow";
            return RegisterClassW (&description);
        }();

        if (windowClass != 0)
            window = CreateWindowExW (0, L"QuorlenTestHostWindow", L"Quorlen test host", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                      0, 0, 900, 800, nullptr, nullptr, GetModuleHandleW (nullptr), nullptr);
    }

    ~HostWindow()
    {
        if (window != nullptr)
            DestroyWindow (window);
    }

    HostWindow (const HostWindow&) = delete;
    HostWindow& operator= (const HostWindow&) = delete;

    HWND handle() const noexcept { return window; }

private:
    HWND window = nullptr;
};

/** Runs the host's message loop, as a DAW's UI thread does between its own work: the editor's
    timer, and everything else the framework posts to its message thread, runs here. */
void dispatchPendingMessages()
{
    MSG message;

    while (PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage (&message);
        DispatchMessageW (&message);
    }
}

/** Ends the program with a failure if it still runs `seconds` after construction and before
    destruction: a call that never returns fails its test instead of reaching ctest's limit. */
class Watchdog final
{
public:
    Watchdog (std::string whatItGuards, int seconds)
        : what (std::move (whatItGuards)),
          thread ([this, seconds]
          {
              std::unique_lock<std::mutex> hold (lock);

              if (! finished.wait_for (hold, std::chrono::seconds (seconds), [this] { return done; }))
              {
                  std::fprintf (stderr, "%s did not return within %d s\n", what.c_str(), seconds);
                  std::fflush (stderr);
                  std::_Exit (3);
              }
          })
    {
    }

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            done = true;
        }

        finished.notify_one();
        thread.join();
    }

private:
    const std::string what;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread thread;
};

Steinberg::ViewRect clientSizeOf (HWND window)
{
    RECT area {};
    GetClientRect (window, &area);
    return { 0, 0, area.right - area.left, area.bottom - area.top };
}

} // namespace

TEST (EditorWindow, OpensAtItsSizeRunsAndClosesInTime)
{
    std::string error;
    auto plugin = Plugin::create (theModule(), error);
    ASSERT_NE (plugin, nullptr) << error;
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));

    HostWindow window;
    ASSERT_NE (window.handle(), nullptr) << "the host's window: error " << GetLastError();

    std::vector<float> left (480, 0.5f), right (480, -0.25f);
    const float* inputs[2] = { left.data(), right.data() };
    float* outputs[2] = { left.data(), right.data() };
    ParameterChanges out;

    // Twice: the second editor of an instance must open and close as the first did.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE ("editor " + std::to_string (round + 1));
        Steinberg::IPtr<Steinberg::IPlugView> view = Steinberg::owned (plugin->controller().createView (Vst::ViewType::kEditor));
        ASSERT_NE (view, nullptr);

        {
            const Watchdog watchdog ("attaching the editor", 30);
            ASSERT_EQ (view->attached (window.handle(), Steinberg::kPlatformTypeHWND), kResultOk);
        }

        // The framework's window for the editor is the host window's child, at the fixed size.
        const HWND editorWindow = GetWindow (window.handle(), GW_CHILD);
        ASSERT_NE (editorWindow, nullptr);
        EXPECT_EQ (clientSizeOf (editorWindow).getWidth(), 760);
        EXPECT_EQ (clientSizeOf (editorWindow).getHeight(), 636);

        Steinberg::ViewRect size;
        ASSERT_EQ (view->getSize (&size), kResultTrue);
        EXPECT_EQ (size.getWidth(), 760);
        EXPECT_EQ (size.getHeight(), 636);

        // A fixed panel: a size the host proposes comes back as the panel's own.
        Steinberg::ViewRect proposed { 0, 0, 1000, 900 };
        EXPECT_NE (view->canResize(), kResultTrue);
        EXPECT_EQ (view->checkSizeConstraint (&proposed), kResultTrue);
        EXPECT_EQ (proposed.getWidth(), 760);
        EXPECT_EQ (proposed.getHeight(), 636);

        // Half a second of audio and messages: the editor's timer fires about fifteen times.
        {
            const Watchdog watchdog ("processing with the editor open", 30);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);

            while (std::chrono::steady_clock::now() < end)
            {
                EXPECT_EQ (plugin->process (inputs, outputs, 480, nullptr, &out), kResultOk);
                dispatchPendingMessages();
                Sleep (10);
            }
        }

        EXPECT_TRUE (IsWindow (editorWindow));

        {
            const Watchdog watchdog ("closing the editor", 30);
            EXPECT_EQ (view->removed(), kResultOk);
            view = nullptr;
            dispatchPendingMessages();
        }

        EXPECT_FALSE (IsWindow (editorWindow)) << "the editor's window outlived its view";
    }
}
