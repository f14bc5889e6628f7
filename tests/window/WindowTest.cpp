// quorlen_window_test <output-prefix>
//
// Hosts the built bundle as a JUCE-based DAW does: VST3PluginFormat loads it, the editor comes
// from IEditController::createView and is attached to a real top-level X11 window, and audio
// blocks go through the component's process call on a thread of their own while the window is
// up. After the scene has played, a screenshot of the window is compared with the editor painted
// offscreen, in another process, after the same scene. The test also asks the hosted editor to
// resize itself the way a host does, and checks that nothing moves.
//
// Writes <prefix>-screenshot.png, <prefix>-offscreen.png and <prefix>-difference.png (differences
// amplified eight times on black). Exit status 0 when every check passes, 1 otherwise.
#include "EditorScene.h"
#include "MessagePump.h"
#include "WindowCapture.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace
{

constexpr int editorWidth = 760, editorHeight = 636;
constexpr int windowX = 40, windowY = 30;

// The two renderings come from the same drawing code and fonts through JUCE's software renderer
// into a 24-bit X visual, so they agree exactly, and any pixel that differs at all fails: even a
// single wrong digit in a readout changes a few dozen pixels.
constexpr int channelTolerance = 0;
constexpr double maximumDifferingShare = 0.0;

int failures = 0;

void check (bool condition, const juce::String& what)
{
    std::cout << (condition ? "ok    " : "FAIL  ") << what << std::endl;

    if (! condition)
        ++failures;
}

//==============================================================================
std::unique_ptr<juce::AudioPluginInstance> loadBundle (juce::VST3PluginFormat& format)
{
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, QUORLEN_BUNDLE_PATH);
    check (descriptions.size() == 1, "the bundle describes one plug-in (" + juce::String (descriptions.size()) + ")");

    if (descriptions.isEmpty())
        return {};

    juce::String error;
    auto instance = format.createInstanceFromDescription (*descriptions[0], quorlen::test::scene::sampleRate,
                                                          quorlen::test::scene::blockSize, error);
    check (instance != nullptr, "the plug-in instance is created" + (error.isEmpty() ? juce::String() : ": " + error));
    return instance;
}

/** The top-level window a host puts the plug-in's editor in. */
class HostWindow final : public juce::DocumentWindow
{
public:
    explicit HostWindow (juce::AudioProcessorEditor& editor)
        : juce::DocumentWindow ("Quorlen window test", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar (true);
        setContentNonOwned (&editor, true);
        setTopLeftPosition (windowX, windowY);
        setVisible (true);
    }

    ~HostWindow() override    { clearContentComponent(); }
};

//==============================================================================
/** Plays the scene through the hosted plug-in on an audio thread, paced at real time, while the
    message thread keeps the window and the plug-in's own timers running. */
void playSceneWhileShowing (juce::AudioPluginInstance& instance)
{
    using namespace quorlen::test::scene;

    std::atomic<bool> finished { false };

    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto start = juce::Time::getMillisecondCounterHiRes();

        for (int block = 0; block < numBlocks; ++block)
        {
            juce::Time::waitForMillisecondCounter ((juce::uint32) (start + block * 1000.0 * blockSize / sampleRate));
            fillSceneBlock (Scene::typical, block, buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
            instance.processBlock (buffer, midi);
        }

        finished.store (true);
    });

    quorlen::hosting::pumpMessagesUntil ([&] { return finished.load(); }, 30000);
    audioThread.join();
}

//==============================================================================
juce::Image toImage (const quorlen::hosting::WindowPixels& pixels)
{
    juce::Image image (juce::Image::ARGB, pixels.width, pixels.height, false, juce::SoftwareImageType());
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);

    for (int y = 0; y < pixels.height; ++y)
        for (int x = 0; x < pixels.width; ++x)
            data.setPixelColour (x, y, juce::Colour (pixels.argb[(size_t) (y * pixels.width + x)]));

    return image;
}

/** The editor's pixels as the X server has them in the host's top-level window. */
juce::Image screenshotOf (juce::Component& editor)
{
    auto* peer = editor.getPeer();

    if (peer == nullptr)
    {
        check (false, "screenshot: the editor has a window");
        return {};
    }

    const auto area = peer->getComponent().getLocalArea (&editor, editor.getLocalBounds());
    quorlen::hosting::WindowPixels pixels;
    std::string error;

    if (! quorlen::hosting::captureWindowArea ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle(),
                                           area.getX(), area.getY(), area.getWidth(), area.getHeight(), pixels, error))
    {
        check (false, "screenshot: " + juce::String (error));
        return {};
    }

    return toImage (pixels);
}

juce::Image offscreenRendering (const juce::File& png)
{
    juce::ChildProcess snapshot;
    const juce::StringArray command { QUORLEN_SNAPSHOT_TOOL, "typical", png.getFullPathName() };

    if (! snapshot.start (command, juce::ChildProcess::wantStdErr))
    {
        check (false, "the snapshot tool starts");
        return {};
    }

    const auto errors = snapshot.readAllProcessOutput();
    const auto exitCode = snapshot.getExitCode();
    check (exitCode == 0, "the snapshot tool renders the scene (exit " + juce::String ((int) exitCode) + ") " + errors.trim());
    return juce::ImageFileFormat::loadFrom (png);
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream (file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

struct Comparison
{
    int maximumDifference = 0;
    int differingPixels = 0, changedPixels = 0, totalPixels = 0;
    juce::Image differences;

    double differingShare() const    { return totalPixels > 0 ? differingPixels / (double) totalPixels : 1.0; }
};

Comparison compare (const juce::Image& a, const juce::Image& b)
{
    Comparison result;
    result.totalPixels = a.getWidth() * a.getHeight();
    result.differences = juce::Image (juce::Image::RGB, a.getWidth(), a.getHeight(), true, juce::SoftwareImageType());

    const juce::Image::BitmapData first (a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData second (b, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData out (result.differences, juce::Image::BitmapData::writeOnly);

    for (int y = 0; y < a.getHeight(); ++y)
    {
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = first.getPixelColour (x, y);
            const auto q = second.getPixelColour (x, y);
            const int dr = std::abs ((int) p.getRed()   - (int) q.getRed());
            const int dg = std::abs ((int) p.getGreen() - (int) q.getGreen());
            const int db = std::abs ((int) p.getBlue()  - (int) q.getBlue());
            const int difference = std::max ({ dr, dg, db });

            result.maximumDifference = std::max (result.maximumDifference, difference);
            result.changedPixels += difference > 0 ? 1 : 0;
            result.differingPixels += difference > channelTolerance ? 1 : 0;
            out.setPixelColour (x, y, juce::Colour::fromRGB ((juce::uint8) std::min (255, dr * 8),
                                                             (juce::uint8) std::min (255, dg * 8),
                                                             (juce::uint8) std::min (255, db * 8)));
        }
    }

    return result;
}

void report (const juce::String& what, const Comparison& comparison)
{
    std::cout << "      " << what << ": maximum channel difference " << comparison.maximumDifference
              << ", pixels changed at all " << comparison.changedPixels << " of " << comparison.totalPixels
              << ", differing beyond " << channelTolerance << ": " << comparison.differingPixels
              << " (" << juce::String (100.0 * comparison.differingShare(), 4) << " %)" << std::endl;
}

bool matches (const juce::Image& screenshot, const juce::Image& reference, const juce::String& what,
              const juce::File& differencePng)
{
    if (! screenshot.isValid() || ! reference.isValid() || screenshot.getBounds() != reference.getBounds())
    {
        check (false, what + ": both pictures exist and have the same size");
        return false;
    }

    const auto comparison = compare (screenshot, reference);
    report (what, comparison);

    if (differencePng != juce::File())
        writePng (comparison.differences, differencePng);

    const bool ok = comparison.differingShare() <= maximumDifferingShare;
    check (ok, what + " within tolerance");
    return ok;
}

//==============================================================================
void runWindowTest (const juce::String& outputPrefix)
{
    const juce::File screenshotPng (outputPrefix + "-screenshot.png");
    const juce::File offscreenPng (outputPrefix + "-offscreen.png");
    const juce::File differencePng (outputPrefix + "-difference.png");
    screenshotPng.getParentDirectory().createDirectory();

    // The host connects to the display first (which makes Xlib thread-safe before anyone else
    // calls it), then moves the pointer out of the window's way, so no control shows a hover state.
    check (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr, "the host is connected to the display");
    check (quorlen::hosting::movePointerTo (1270, 1010), "the pointer is moved off the window");

    juce::VST3PluginFormat format;
    auto instance = loadBundle (format);

    if (instance == nullptr)
        return;

    check (instance->getName() == "Quorlen 7c41e2d0", "the hosted plug-in is " + instance->getName().quoted());

    instance->prepareToPlay (quorlen::test::scene::sampleRate, quorlen::test::scene::blockSize);
    check (instance->getTotalNumInputChannels() == 2 && instance->getTotalNumOutputChannels() == 2,
           "the host runs it stereo in, stereo out");

    check (instance->hasEditor(), "the plug-in has an editor");
    std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());

    if (editor == nullptr)
    {
        check (false, "the host gets an editor view from the plug-in");
        return;
    }

    {
        HostWindow window (*editor);
        quorlen::hosting::pumpMessagesFor (500);

        check (editor->isOnDesktop() || editor->getPeer() != nullptr, "the editor is in a window on the desktop");
        check (editor->getWidth() == editorWidth && editor->getHeight() == editorHeight,
               "the hosted editor is 760 x 636 (" + juce::String (editor->getWidth()) + " x " + juce::String (editor->getHeight()) + ")");
        check (! editor->isResizable(), "the plug-in's view says it cannot be resized");

        playSceneWhileShowing (*instance);

        const auto reference = offscreenRendering (offscreenPng);
        check (reference.isValid(), "offscreen rendering loaded from " + offscreenPng.getFullPathName());

        // The audio has stopped, so the meters hold still and the editor's 30 Hz timer redraws
        // them. Give a loaded machine up to a few seconds for that redraw to reach the screen.
        juce::Image screenshot;
        const auto deadline = juce::Time::getMillisecondCounter() + 5000;

        do
        {
            quorlen::hosting::pumpMessagesFor (200);
            screenshot = screenshotOf (*editor);
        }
        while (screenshot.isValid() && reference.isValid() && juce::Time::getMillisecondCounter() < deadline
               && compare (screenshot, reference).differingShare() > maximumDifferingShare);

        check (writePng (screenshot, screenshotPng), "screenshot saved as " + screenshotPng.getFullPathName());
        matches (screenshot, reference, "window screenshot against offscreen rendering", differencePng);

        // A host offering a larger size asks the view's size constraint (checkSizeConstraint); the
        // plug-in answers with its own size, so the editor keeps it and its controls stay where they
        // were drawn. (JUCE's hosting side applies the answer with the window's screen origin as the
        // position, so the host puts the view back in its place before looking again.)
        const auto position = editor->getPosition();
        editor->setBoundsConstrained (editor->getBounds().withSize (editorWidth + 140, editorHeight + 64));
        editor->setTopLeftPosition (position);
        quorlen::hosting::pumpMessagesFor (300);
        check (editor->getWidth() == editorWidth && editor->getHeight() == editorHeight,
               "after a host's resize offer the editor is still 760 x 636 (" + juce::String (editor->getWidth())
                   + " x " + juce::String (editor->getHeight()) + ")");
        const auto afterResizeOffer = screenshotOf (*editor);
        writePng (afterResizeOffer, juce::File (outputPrefix + "-after-resize-offer.png"));
        matches (afterResizeOffer, screenshot, "window after the resize offer against the first screenshot", {});
    }

    // The host closes the editor before it releases the plug-in.
    editor.reset();
    instance->releaseResources();
    instance.reset();
}

} // namespace

/** A JUCE application, as a JUCE-based DAW is: only then does JUCE set Xlib up for threads and
    install its X error handlers, which take the harmless errors a window without a window manager
    causes (Xlib's default handler would end the process on the first one). */
class WindowTestApplication final : public juce::JUCEApplicationBase
{
public:
    const juce::String getApplicationName() override       { return "quorlen_window_test"; }
    const juce::String getApplicationVersion() override    { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        const auto arguments = getCommandLineParameterArray();

        if (arguments.size() != 1)
        {
            std::cerr << "usage: quorlen_window_test <output-prefix>" << std::endl;
            setApplicationReturnValue (1);
        }
        else
        {
            runWindowTest (juce::File::getCurrentWorkingDirectory().getChildFile (arguments[0]).getFullPathName());
            std::cout << (failures == 0 ? "PASS" : "FAILED: " + std::to_string (failures) + " check(s)") << std::endl;
            setApplicationReturnValue (failures == 0 ? 0 : 1);
        }

        quit();
    }

    void shutdown() override {}
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override                    { quit(); }
    void suspended() override {}
    void resumed() override {}
    void unhandledException (const std::exception*, const juce::String&, int) override { setApplicationReturnValue (1); }
};

START_JUCE_APPLICATION (WindowTestApplication)
