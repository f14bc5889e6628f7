/*
 * Takes a picture of the plug-in's editor as it looks at a chosen moment of a finished
 * measurement. If that moment lies before the end of the input, the input is rewound and measured
 * again up to it, which leaves the plug-in in the state to be shown. The editor is then opened in
 * a bare window, messages are pumped so it can paint, and the window is captured until the picture
 * holds still. Failures come back as a problem text, doubts about a picture as a note.
 */
#include "EditorSnapshot.h"
#include "MessagePump.h"
#include "WindowCapture.h"
#include "X11Display.h"

#include <algorithm>

namespace quorlen::meter
{

namespace
{
juce::Image toImage (const hosting::WindowPixels& pixels)
{
    // Left uncleared because the loop writes every pixel. The source is row by row: in a window
    // 800 wide, x = 5, y = 2 is element 1605.
    juce::Image image (juce::Image::RGB, pixels.width, pixels.height, false, juce::SoftwareImageType());

    for (int y = 0; y < pixels.height; ++y)
        for (int x = 0; x < pixels.width; ++x)
            image.setPixelAt (x, y, juce::Colour (pixels.argb[(size_t) (y * pixels.width + x)]));

    return image;
}

/** Before the plug-in paints, its window shows the host's black background or a single fill. */
bool looksPainted (const hosting::WindowPixels& pixels)
{
    // Needs at least one pixel for front(), so it is asked only after a successful capture.
    return std::any_of (pixels.argb.begin(), pixels.argb.end(),
                        [first = pixels.argb.front()] (auto p) { return p != first; });
}

/** A top-level window without decorations at the screen's corner, so no window manager moves it
    or puts anything over it. */
class SnapshotWindow final : public juce::Component
{
public:
    explicit SnapshotWindow (juce::AudioProcessorEditor& editorToShow) : editor (editorToShow)
    {
        setOpaque (true);
        setSize (editor.getWidth(), editor.getHeight());
        addAndMakeVisible (editor);
        addToDesktop (juce::ComponentPeer::windowIsTemporary);
        setTopLeftPosition (0, 0);
        setVisible (true);
        toFront (false);
    }

    ~SnapshotWindow() override
    {
        // The editor belongs to the caller and outlives this window, so it is detached, not
        // deleted.
        removeChildComponent (&editor);
        removeFromDesktop();
    }

    void paint (juce::Graphics& g) override  { g.fillAll (juce::Colours::black); }

    // Follows an editor that resizes itself after opening, so the capture neither crops it nor
    // keeps a black margin.
    void childBoundsChanged (juce::Component*) override
    {
        setSize (editor.getWidth(), editor.getHeight());
    }

    unsigned long getWindowId() const
    {
        // Without a peer there is no native window, and the id is 0.
        auto* peer = getPeer();
        return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0ul;
    }

private:
    juce::AudioProcessorEditor& editor;
};
} // namespace

juce::Image snapshotEditor (juce::AudioPluginInstance& instance, juce::String& problem, const std::function<bool()>& shouldStop)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        problem = "no X display to open the editor on";
        return {};
    }

    ignoreXErrors();
    std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());

    if (editor == nullptr)
    {
        problem = "the plug-in did not open its editor";
        return {};
    }

    juce::Image picture;

    {
        // This scope ends before the editor is deleted, since the window holds a reference to it.
        SnapshotWindow window (*editor);
        hosting::WindowPixels previous;
        std::string why = "the editor's window did not appear";

        // The plug-in paints from its own message handling, which runs in this loop; the picture
        // is taken once two captures in a row agree.
        for (int attempt = 0; attempt < 40 && ! picture.isValid() && ! shouldStop(); ++attempt)
        {
            // The first wait is longer to let the editor open. All 40 attempts pump for 400 + 39 *
            // 150 = 6250 ms in total.
            hosting::pumpMessagesFor (attempt == 0 ? 400 : 150);
            why.clear();
            hosting::WindowPixels pixels;

            // A failed or single-coloured capture leaves `previous` alone, so the next usable one
            // is compared with the last usable one.
            if (! hosting::captureWindow (window.getWindowId(), pixels, why) || ! looksPainted (pixels))
                continue;

            // The first usable capture cannot match, because `previous` is still empty; a picture
            // takes at least two.
            if (pixels.width == previous.width && pixels.height == previous.height && pixels.argb == previous.argb)
                picture = toImage (pixels);

            previous = std::move (pixels);
        }

        if (! picture.isValid())
            problem = why.empty() ? "the plug-in's editor did not settle into one picture" : juce::String (why);
    }

    // The editor must go before its plug-in instance does; the pumping afterwards lets messages
    // left by the closing be handled.
    editor.reset();
    hosting::pumpMessagesFor (50);
    return picture;
}

EditorPicture snapshotEditorAtLoudestMoment (HostedPlugin& plugin, AudioInput& input, const MeasureSettings& run,
                                             const Measurement& m, const std::function<bool()>& shouldStop)
{
    EditorPicture picture;
    picture.moment = chooseEditorMoment (m);

    // A moment at the very end needs no second pass: the plug-in already holds that state from the
    // run.
    if (picture.moment && picture.moment->endSample < m.lengthInSamples)
    {
        if (auto error = input.rewind(); error.isNotEmpty())
        {
            // The plug-in still holds the end of the input: the picture shows that, and says why.
            picture.note = "The input could not be read a second time (" + error + "), so the editor shows its end";
            // Cleared so that the result does not claim a moment the picture does not show.
            picture.moment.reset();
        }
        else
        {
            // Keeps the run's other settings, so that the second pass can reproduce the same
            // readings.
            auto replay = run;
            replay.keepTrace = false;
            replay.measureLoudness = false;     // the plug-in's state does not depend on it
            replay.stopAfterSample = picture.moment->endSample;

            Measurement replayed;
            measure (plugin, input, replay, replayed, [&shouldStop] (double) { return ! shouldStop(); });

            // Asked before the result is checked, so an interrupted pass is not reported as a
            // failed one.
            if (shouldStop())
                return picture;

            if (! replayed.wasMeasured())
            {
                picture.problem = "the second pass to its loudest moment failed: " + replayed.error;
                return picture;
            }

            const auto& expected = m.rows[picture.moment->row];

            // The last replayed row must end at the same sample and hold exactly equal values; a
            // mismatch adds a note but the picture is still taken.
            if (replayed.rows.empty() || replayed.rows.back().endSample != expected.endSample
                  || replayed.rows.back().reading.values != expected.reading.values)
                picture.note = "The plug-in read this moment differently on the second pass than in the run: its editor may not match the table";
        }
    }

    picture.image = snapshotEditor (plugin.getInstance(), picture.problem, shouldStop);
    return picture;
}

} // namespace quorlen::meter
