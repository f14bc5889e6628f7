// The editor, as a user and the host see it: its picture for known meter states, painted
// offscreen and probed at pixels that the panel's fixed geometry pins down (away from anti-aliased
// text), and its controls, found by name among its children like an accessibility client finds
// them, driven the ways a user and a host drive them.
#include "EditorAccess.h"
#include "MessagePump.h"
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <functional>
#include <thread>

using namespace quorlen::test;

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 480;
constexpr int settledSamples = 4800;    // two 50 ms windows: every reading of a steady signal has settled

// The panel's colours.
const juce::Colour background   { 0xfff2f5f9 };
const juce::Colour cardFace     { 0xffffffff };
const juce::Colour cardOutline  { 0xffdce4ee };
const juce::Colour textColour   { 0xff222d3c };
const juce::Colour accent       { 0xff42618d };
const juce::Colour track        { 0xffe1e8f2 };
const juce::Colour hold         { 0xff88500f };
const juce::Colour rmsFill      { 0xff6686ad };
const juce::Colour inPhase      { 0xff22675c };
const juce::Colour outOfPhase   { 0xff993c3c };

// The live rectangle the editor's timer repaints; everything that follows the audio lies in it.
const juce::Rectangle<int> liveArea { 22, 206, 716, 389 };

juce::Colour over (juce::Colour below, juce::Colour above, float alpha)
{
    return below.overlaidWith (above.withAlpha (alpha));
}

/** `above` covering the fraction `share` of a pixel of colour `below`. */
juce::Colour covered (juce::Colour below, juce::Colour above, float share)
{
    return share <= 0.0f ? below : (share >= 1.0f ? above : over (below, above, share));
}

juce::String hex (juce::Colour c)    { return "0x" + c.toDisplayString (true).toLowerCase(); }

//==============================================================================
using Signal = std::function<float (int sampleIndex)>;

Signal constant (float value)    { return [value] (int) { return value; }; }

Signal sine (double amplitude, double frequency, double phase = 0.0)
{
    return [=] (int n) { return (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * frequency * n / sampleRate + phase)); };
}

void play (juce::AudioProcessor& processor, const Signal& left, const Signal& right, int numSamples, int& position)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int done = 0; done < numSamples;)
    {
        const int length = std::min (blockSize, numSamples - done);
        buffer.setSize (2, length, false, false, true);

        for (int i = 0; i < length; ++i)
        {
            buffer.setSample (0, i, left (position + i));
            buffer.setSample (1, i, right (position + i));
        }

        processor.processBlock (buffer, midi);
        position += length;
        done += length;
    }
}

std::unique_ptr<juce::AudioProcessor> preparedProcessor()
{
    auto processor = makeProcessor();
    processor->prepareToPlay (sampleRate, blockSize);
    return processor;
}

juce::Image renderAfter (juce::AudioProcessor& processor, const Signal& left, const Signal& right)
{
    int position = 0;
    play (processor, left, right, settledSamples, position);
    quorlen::test::OwnedEditor editor (processor.createEditorIfNeeded());
    return renderEditor (*editor);
}

//==============================================================================
/** One pixel and the colour it should have, within a per-channel tolerance: 0 for pixels that a
    shape covers completely, a little more where a shape's edge blends half a pixel. */
struct Probe
{
    int x, y;
    juce::Colour expected;
    int tolerance;
    const char* what;
};

void expectProbes (const juce::Image& image, const std::vector<Probe>& probes, const juce::String& state)
{
    for (const auto& probe : probes)
    {
        const auto actual = image.getPixelAt (probe.x, probe.y);
        const auto off = std::max ({ std::abs ((int) actual.getRed()   - (int) probe.expected.getRed()),
                                     std::abs ((int) actual.getGreen() - (int) probe.expected.getGreen()),
                                     std::abs ((int) actual.getBlue()  - (int) probe.expected.getBlue()) });
        EXPECT_LE (off, probe.tolerance)
            << state << ": " << probe.what << " at (" << probe.x << ", " << probe.y << ") is " << hex (actual)
            << ", expected " << hex (probe.expected);
    }
}

/** A text as the panel should show it: its words, font, colour and place in its box. The probe
    draws the expected text the same way into a scratch image of the box on the box's surface and
    compares the two pixel by pixel, so another figure, verdict, font or alignment shows up. */
struct TextProbe
{
    juce::Rectangle<int> box;
    juce::String text;
    float fontHeight;
    bool bold;
    juce::Justification justification;
    juce::Colour colour, surface;
    int insetX = 0;     // columns at each end of the box to leave out, such as a pill's round corners
};

void expectText (const juce::Image& image, const TextProbe& probe, const juce::String& state)
{
    juce::Image expected (juce::Image::ARGB, probe.box.getWidth(), probe.box.getHeight(), true, juce::SoftwareImageType());

    {
        juce::Graphics g (expected);
        g.fillAll (probe.surface);
        g.setColour (probe.colour);
        g.setFont (juce::FontOptions (probe.fontHeight, probe.bold ? juce::Font::bold : juce::Font::plain));
        g.drawText (probe.text, expected.getBounds(), probe.justification, false);
    }

    int differing = 0, worst = 0;

    for (int y = 0; y < probe.box.getHeight(); ++y)
    {
        for (int x = probe.insetX; x < probe.box.getWidth() - probe.insetX; ++x)
        {
            const auto a = image.getPixelAt (probe.box.getX() + x, probe.box.getY() + y);
            const auto b = expected.getPixelAt (x, y);
            const auto off = std::max ({ std::abs ((int) a.getRed() - (int) b.getRed()),
                                         std::abs ((int) a.getGreen() - (int) b.getGreen()),
                                         std::abs ((int) a.getBlue() - (int) b.getBlue()) });
            worst = std::max (worst, off);
            differing += off > 2 ? 1 : 0;
        }
    }

    EXPECT_EQ (differing, 0) << state << ": the box " << probe.box.toString() << " does not show " << probe.text.quoted()
                             << " in " << hex (probe.colour) << " (largest channel difference " << worst << ")";
}

//==============================================================================
// Geometry of the live readouts.
constexpr int peakLY = 262, peakRY = 295, rmsLY = 328, rmsRY = 361, midY = 491, sideY = 532;
constexpr int gaugeY = 499;        // inside the gauge's track, its fill band and its marker
constexpr int pillY = 562;         // the verdict pill's centre line

/** Probes along one 360-pixel level bar (x 146..506) whose fill should end at 146 + value * 360. */
void addBarProbes (std::vector<Probe>& probes, int y, float value, juce::Colour fill)
{
    if (value <= 0.0f)
    {
        probes.push_back ({ 150, y, track, 0, "empty bar: track at its left end" });
        probes.push_back ({ 500, y, track, 0, "empty bar: track at its right end" });
        return;
    }

    const auto fillEnd = 146.0f + value * 360.0f;
    probes.push_back ({ 150, y, fill, 0, "bar fill at its left end" });
    probes.push_back ({ (int) std::floor (fillEnd) - 4, y, fill, 0, "bar fill just before its end" });

    if (fillEnd < 500.0f)
        probes.push_back ({ (int) std::ceil (fillEnd) + 4, y, track, 0, "track just after the fill" });
}

/** How much of pixel column p the span [from, to) covers. */
float coverage (int p, float from, float to)
{
    return juce::jlimit (0.0f, 1.0f, std::min ((float) p + 1.0f, to) - std::max ((float) p, from));
}

/** A hold marker of a held level h: a 3-pixel amber line with a white pixel each side, centred on
    x = h * 360 + 146, from 10 pixels above the row's centre to 10 below. Probed across its width
    on the row's centre line (over the bar, where the white halo shows) and above the bar (over
    the card), and at its top and bottom rows. */
void addHoldMarkerProbes (std::vector<Probe>& probes, int y, float held, float barValue, juce::Colour barFill)
{
    if (held <= 0.0f)
    {
        // Where a marker at 0 would stand, above the bar: the card shows.
        probes.push_back ({ 146, y - 8, cardFace, 0, "no hold marker at a held level of 0" });
        probes.push_back ({ 144, y - 8, cardFace, 0, "no hold marker at a held level of 0" });
        return;
    }

    const auto x = held * 360.0f + 146.0f;
    const auto fillEnd = barValue > 0.0f ? 146.0f + barValue * 360.0f : 146.0f;

    for (int p = (int) std::floor (x - 2.5f) - 1; p <= (int) std::ceil (x + 2.5f); ++p)
    {
        const auto white = coverage (p, x - 2.5f, x + 2.5f);
        const auto amber = coverage (p, x - 1.5f, x + 1.5f);
        const int tolerance = (white > 0.0f && white < 1.0f) || (amber > 0.0f && amber < 1.0f) ? 4 : 0;
        const auto aboveBar = covered (cardFace, hold, amber);
        probes.push_back ({ p, y - 8, aboveBar, tolerance, "hold marker above the bar" });

        // On the centre line the bar lies below the marker; skip the pixel where the bar's fill ends.
        const bool barIsPlain = (float) p + 1.0f <= fillEnd || ((float) p >= std::ceil (fillEnd));
        if (! barIsPlain)
            continue;

        const auto bar = (float) p + 1.0f <= fillEnd ? barFill : ((float) p < 506.0f ? track : cardFace);
        const auto onBar = covered (covered (bar, cardFace, white), hold, amber);
        probes.push_back ({ p, y, onBar, tolerance, "hold marker and its white halo over the bar" });
    }

    // The column holding x lies wholly inside the 3-pixel line.
    const auto column = (int) std::floor (x);
    probes.push_back ({ column, y - 10, hold, 0, "hold marker top row" });
    probes.push_back ({ column, y + 9, hold, 0, "hold marker bottom row" });
    probes.push_back ({ column, y - 11, cardFace, 0, "above the hold marker" });
    probes.push_back ({ column, y + 10, cardFace, 0, "below the hold marker" });
}

/** The 126-pixel mid or side bar (x 105..231). */
void addMidSideProbes (std::vector<Probe>& probes, int y, float value)
{
    if (value <= 0.0f)
    {
        probes.push_back ({ 108, y, track, 0, "empty mid/side bar" });
        return;
    }

    const auto fillEnd = 105.0f + value * 126.0f;
    probes.push_back ({ 108, y, accent, 0, "mid/side fill at its left end" });
    probes.push_back ({ (int) std::floor (fillEnd) - 2, y, accent, 0, "mid/side fill before its end" });

    if (fillEnd < 226.0f)
        probes.push_back ({ (int) std::ceil (fillEnd) + 2, y, track, 0, "mid/side track after the fill" });
}

/** The correlation gauge: fill from the centre (x 554) to the marker position B = v * 318 + 395,
    the 6-pixel marker centred on B, and the verdict pill tinted with the verdict colour. */
void addGaugeProbes (std::vector<Probe>& probes, float v, juce::Colour verdict)
{
    const auto b = v * 318.0f + 395.0f;
    const auto markerLeft = (int) std::lround (b - 3.0f);
    const auto fillColour = over (track, verdict, 0.68f);

    probes.push_back ({ markerLeft, gaugeY, verdict, 1, "gauge marker's left column" });
    probes.push_back ({ markerLeft + 5, gaugeY, verdict, 1, "gauge marker's right column" });
    probes.push_back ({ markerLeft + 2, 488, verdict, 1, "gauge marker above the track" });
    probes.push_back ({ markerLeft + 2, 509, verdict, 1, "gauge marker below the track" });

    if (std::abs (b - 554.0f) < 1.0f)
    {
        probes.push_back ({ markerLeft - 1, gaugeY, track, 1, "no gauge fill left of a centred marker" });
        probes.push_back ({ markerLeft + 6, gaugeY, track, 1, "no gauge fill right of a centred marker" });
        probes.push_back ({ 470, gaugeY, track, 0, "gauge track, left half" });
        probes.push_back ({ 640, gaugeY, track, 0, "gauge track, right half" });
    }
    else
    {
        const int inside = b < 554.0f ? 470 : 640;
        const int outside = b < 554.0f ? 640 : 470;
        probes.push_back ({ inside, gaugeY, fillColour, 2, "gauge fill between the centre and the marker" });
        probes.push_back ({ inside, 495, fillColour, 2, "gauge fill's top row" });
        probes.push_back ({ inside, 502, fillColour, 2, "gauge fill's bottom row" });
        probes.push_back ({ inside, 494, track, 0, "track above the gauge fill" });
        probes.push_back ({ inside, 503, track, 0, "track below the gauge fill" });
        probes.push_back ({ outside, gaugeY, track, 0, "no gauge fill on the other side of the centre" });

        // The fill starts exactly at the centre, x 554, where the 1-pixel tick stands over it.
        probes.push_back ({ b < 554.0f ? 553 : 555, gaugeY, fillColour, 2, "gauge fill next to the centre tick" });
        probes.push_back ({ b < 554.0f ? 555 : 553, gaugeY, track, 0, "no gauge fill past the centre tick" });
    }

    const auto pill = over (cardFace, verdict, 0.1f);
    probes.push_back ({ 396, pillY, pill, 2, "verdict pill near its left end" });
    probes.push_back ({ 712, pillY, pill, 2, "verdict pill near its right end" });
    probes.push_back ({ 390, pillY, cardFace, 0, "card left of the verdict pill" });
    probes.push_back ({ 717, pillY, cardFace, 0, "card right of the verdict pill" });
}

/** Pixels that are the same whatever the meters read. */
std::vector<Probe> frameProbes()
{
    return {
        { 10, 10, background, 0, "panel background, top left" },
        { 750, 400, background, 0, "panel background right of the cards" },
        { 362, 500, background, 0, "panel background between the lower cards" },
        { 380, 630, background, 0, "panel background below the footer" },
        { 570, 182, cardFace, 0, "controls card face" },
        { 730, 300, cardFace, 0, "channel-levels card face" },
        { 340, 470, cardFace, 0, "mid/side card face" },
        { 380, 470, cardFace, 0, "correlation card face" },
        // A 1-pixel outline centred on the card's edge covers half of the pixel on each side of it.
        { 300, 205, over (background, cardOutline, 0.5f), 3, "channel-levels card outline, outer half" },
        { 300, 206, over (cardFace, cardOutline, 0.5f), 3, "channel-levels card outline, inner half" },
        { 21, 300, over (background, cardOutline, 0.5f), 3, "channel-levels card outline, left outer half" },
        { 737, 300, over (cardFace, cardOutline, 0.5f), 3, "channel-levels card outline, right inner half" },
    };
}

//==============================================================================
struct EditorState
{
    const char* name;
    Signal left, right;
    float peak[2], rms[2], hold[2];   // expected meter values, left then right
    float mid, side, correlation;
    juce::Colour verdictColour;
    const char* verdict;
    const char* correlationText;
};

std::vector<EditorState> editorStates()
{
    const float half = 0.5f;
    const float minus6 = 0.949828f;                      // meterScale (0.5)
    return {
        { "silence", constant (0.0f), constant (0.0f),
          { 0, 0 }, { 0, 0 }, { 0, 0 }, 0, 0, 0.5f, accent, "SILENT", "0.00" },
        { "full scale, L = R", constant (1.0f), constant (1.0f),
          { 1, 1 }, { 1, 1 }, { 1, 1 }, 1, 0, 1.0f, inPhase, "IN PHASE", "+1.00" },
        { "-60 dBFS (0.001), L = R", constant (0.001f), constant (0.001f),
          { half, half }, { half, half }, { half, half }, half, 0, 1.0f, inPhase, "IN PHASE", "+1.00" },
        { "L = -R at 0.5", constant (0.5f), constant (-0.5f),
          { minus6, minus6 }, { minus6, minus6 }, { minus6, minus6 }, 0, minus6, 0.0f, outOfPhase, "OUT OF PHASE", "-1.00" },
        { "right channel silent", constant (0.001f), constant (0.0f),
          { half, 0 }, { half, 0 }, { half, 0 }, -1, -1, 0.5f, accent, "NEUTRAL", "0.00" },
        { "sine left, cosine right", sine (0.5, 1000.0), sine (0.5, 1000.0, juce::MathConstants<double>::halfPi),
          { -1, -1 }, { -1, -1 }, { -1, -1 }, -1, -1, 0.5f, accent, "NEUTRAL", "0.00" },
    };
}

} // namespace

//==============================================================================
TEST (EditorPicture, ShowsTheMetersAtPixelsTheLayoutFixes)
{
    std::unique_ptr<juce::Image> silencePicture;

    for (const auto& state : editorStates())
    {
        SCOPED_TRACE (state.name);
        auto processor = preparedProcessor();
        const auto picture = renderAfter (*processor, state.left, state.right);
        const auto meters = meterValues (*processor);

        // The meters hold the state this case is about; -1 leaves a reading unchecked.
        const float expected[] = { state.peak[0], state.peak[1], state.rms[0], state.rms[1], state.correlation,
                                   state.mid, state.side, state.hold[0], state.hold[1] };
        for (size_t slot = 0; slot < 9; ++slot)
        {
            if (expected[slot] >= 0.0f)
            {
                ASSERT_NEAR (meters[slot], expected[slot], slot == 4 ? 1.0e-6 : 1.0e-5) << "meter slot " << slot;
            }
        }

        ASSERT_EQ (picture.getWidth(), 760);
        ASSERT_EQ (picture.getHeight(), 636);

        // Computed from what the meters actually hold, so the mid and side of mixed signals count too.
        const auto midValue = meters[5] < 1.0e-3f ? 0.0f : meters[5];
        const auto sideValue = meters[6] < 1.0e-3f ? 0.0f : meters[6];

        auto probes = frameProbes();
        addBarProbes (probes, peakLY, meters[0], accent);
        addBarProbes (probes, peakRY, meters[1], accent);
        addBarProbes (probes, rmsLY, meters[2], rmsFill);
        addBarProbes (probes, rmsRY, meters[3], rmsFill);

        if (state.hold[0] >= 0.0f)
        {
            addHoldMarkerProbes (probes, peakLY, state.hold[0], meters[0], accent);
            addHoldMarkerProbes (probes, peakRY, state.hold[1], meters[1], accent);
        }

        addMidSideProbes (probes, midY, midValue);
        addMidSideProbes (probes, sideY, sideValue);
        addGaugeProbes (probes, meters[4], state.verdictColour);
        expectProbes (picture, probes, state.name);

        const auto pill = over (cardFace, state.verdictColour, 0.1f);
        expectText (picture, { { 392, 547, 324, 30 }, state.verdict, 14.0f, true, juce::Justification::centred, state.verdictColour, pill, 8 }, state.name);
        expectText (picture, { { 645, 443, 72, 22 }, state.correlationText, 16.0f, true, juce::Justification::centredRight, textColour, cardFace }, state.name);

        if (state.peak[0] >= 0.0f)
        {
            const auto& peakL = parameter (*processor, peakLIndex);
            const auto& holdL = parameter (*processor, holdLIndex);
            expectText (picture, { { 513, 251, 97, 22 }, peakL.getText (meters[0], 0), 14.0f, false, juce::Justification::centredRight, textColour, cardFace }, state.name);
            expectText (picture, { { 620, 251, 97, 22 }, holdL.getText (meters[7], 0), 14.0f, false, juce::Justification::centredRight, hold, cardFace }, state.name);
        }

        // Only the live rectangle, which the timer repaints, may differ from the silent picture.
        if (silencePicture == nullptr)
        {
            silencePicture = std::make_unique<juce::Image> (picture.createCopy());
            continue;
        }

        int changedOutside = 0;
        for (int y = 0; y < picture.getHeight(); ++y)
            for (int x = 0; x < picture.getWidth(); ++x)
                if (! liveArea.contains (x, y) && picture.getPixelAt (x, y) != silencePicture->getPixelAt (x, y))
                    ++changedOutside;

        EXPECT_EQ (changedOutside, 0) << "pixels outside the repainted live area change with the audio";
    }
}

/** A level readout as the test reads the display scale: 0 is -120 dBFS, 1 is 0 dBFS, one decimal. */
juce::String readoutText (float value)
{
    return juce::String (value * 120.0f - 120.0f, 1) + " dBFS";
}

TEST (EditorPicture, EveryTextAndReadoutIsWhereTheLayoutPutsIt)
{
    // Every channel different: left louder than right, so mid and side differ from both and each other.
    auto processor = preparedProcessor();
    const auto picture = renderAfter (*processor, sine (0.5, 1000.0), sine (0.2, 1000.0));
    const auto meters = meterValues (*processor);

    using J = juce::Justification;
    const std::vector<TextProbe> texts {
        // The frame: the same whatever the meters read.
        { { 24, 16, 440, 43 },   "Quorlen", 34.0f, true, J::centredLeft, textColour, background },
        { { 26, 63, 464, 20 },   "STEREO ANALYZER  /  50 ms ROLLING WINDOW", 13.0f, true, J::centredLeft, accent, background },
        { { 501, 34, 232, 22 },  "UNITY PASS-THROUGH", 13.0f, true, J::centredRight, accent, background },
        { { 43, 113, 235, 22 },  "Peak Hold (s)", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 312, 113, 235, 22 }, "Decay Speed (dB/s)", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 590, 113, 125, 22 }, "PEAK MARKERS", 12.0f, true, J::centred, accent, cardFace },
        { { 43, 220, 300, 22 },  "CHANNEL LEVELS", 14.0f, true, J::centredLeft, accent, cardFace },
        { { 519, 220, 91, 22 },  "LIVE", 12.0f, true, J::centredRight, accent, cardFace },
        { { 620, 220, 97, 22 },  "HOLD", 12.0f, true, J::centredRight, hold, cardFace },
        { { 43, peakLY - 11, 91, 22 }, "Peak L", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 43, peakRY - 11, 91, 22 }, "Peak R", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 43, rmsLY - 11, 91, 22 },  "RMS L", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 43, rmsRY - 11, 91, 22 },  "RMS R", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 125, 380, 42, 19 },  "-120", 11.0f, false, J::centred, accent, cardFace },
        { { 215, 380, 42, 19 },  "-90", 11.0f, false, J::centred, accent, cardFace },
        { { 305, 380, 42, 19 },  "-60", 11.0f, false, J::centred, accent, cardFace },
        { { 395, 380, 42, 19 },  "-30", 11.0f, false, J::centred, accent, cardFace },
        { { 485, 380, 42, 19 },  "0", 11.0f, false, J::centred, accent, cardFace },
        { { 43, 443, 270, 22 },  "MID / SIDE ENERGY", 14.0f, true, J::centredLeft, accent, cardFace },
        { { 43, midY - 11, 59, 22 },  "Mid", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 43, sideY - 11, 59, 22 }, "Side", 15.0f, true, J::centredLeft, textColour, cardFace },
        { { 43, 559, 290, 21 },  "Mid = (L + R)/2    Side = (L - R)/2", 12.0f, false, J::centredLeft, accent, cardFace },
        { { 391, 443, 250, 22 }, "STEREO CORRELATION", 14.0f, true, J::centredLeft, accent, cardFace },
        { { 390, 514, 44, 20 },  "-1", 12.0f, false, J::centredLeft, accent, cardFace },
        { { 532, 514, 44, 20 },  "0", 12.0f, false, J::centred, accent, cardFace },
        { { 674, 514, 44, 20 },  "+1", 12.0f, false, J::centredRight, accent, cardFace },
        { { 25, 604, 710, 21 },  "dBFS  /  Sample peak and RMS  /  Display floor -120 dBFS", 12.0f, false, J::centredLeft, accent, background },

        // The readouts, one per meter, each from its own meter.
        { { 513, peakLY - 11, 97, 22 }, readoutText (meters[0]), 14.0f, false, J::centredRight, textColour, cardFace },
        { { 513, peakRY - 11, 97, 22 }, readoutText (meters[1]), 14.0f, false, J::centredRight, textColour, cardFace },
        { { 513, rmsLY - 11, 97, 22 },  readoutText (meters[2]), 14.0f, false, J::centredRight, textColour, cardFace },
        { { 513, rmsRY - 11, 97, 22 },  readoutText (meters[3]), 14.0f, false, J::centredRight, textColour, cardFace },
        { { 645, 443, 72, 22 },         "+1.00", 16.0f, true, J::centredRight, textColour, cardFace },
        { { 236, midY - 11, 97, 22 },   readoutText (meters[5]), 14.0f, false, J::centredRight, textColour, cardFace },
        { { 236, sideY - 11, 97, 22 },  readoutText (meters[6]), 14.0f, false, J::centredRight, textColour, cardFace },
        { { 620, peakLY - 11, 97, 22 }, readoutText (meters[7]), 14.0f, false, J::centredRight, hold, cardFace },
        { { 620, peakRY - 11, 97, 22 }, readoutText (meters[8]), 14.0f, false, J::centredRight, hold, cardFace },
    };

    // The readouts must tell the meters apart, or a readout showing its neighbour would pass.
    const std::vector<juce::String> distinct { readoutText (meters[0]), readoutText (meters[1]), readoutText (meters[2]),
                                               readoutText (meters[3]), readoutText (meters[5]), readoutText (meters[6]) };
    for (size_t i = 0; i < distinct.size(); ++i)
        for (size_t j = i + 1; j < distinct.size(); ++j)
            ASSERT_NE (distinct[i], distinct[j]) << "readouts " << i << " and " << j << " read alike";

    for (const auto& text : texts)
        expectText (picture, text, "left 0.5, right 0.2");
}

/** Left a constant 1 and right alternating 1 and x (or their negatives) have the correlation
    (1 + x) / sqrt (2 (1 + x^2)) over any even window; this solves it for a wanted coefficient. */
double alternatingPartnerFor (double coefficient)
{
    const double c = std::abs (coefficient);
    const double a = 1.0 - 2.0 * c * c;
    return (-1.0 + std::sqrt (1.0 - a * a)) / a;
}

TEST (EditorPicture, AReadingOnAVerdictThresholdIsNeutralAndTheNextOneBeyondItIsNot)
{
    // The nearest floats on each side of each edge: an edge moved by a hair, either way, turns
    // one of them.
    struct Case
    {
        float meter;
        const char* verdict;
        juce::Colour colour;
    };

    const Case cases[]
    {
        { 0.505f,                          "NEUTRAL",      accent },
        { std::nextafter (0.505f, 0.0f),   "NEUTRAL",      accent },
        { std::nextafter (0.505f, 1.0f),   "IN PHASE",     inPhase },
        { 0.495f,                          "NEUTRAL",      accent },
        { std::nextafter (0.495f, 1.0f),   "NEUTRAL",      accent },
        { std::nextafter (0.495f, 0.0f),   "OUT OF PHASE", outOfPhase },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("correlation meter at " + juce::String (c.meter, 9));
        const double coefficient = 2.0 * (double) c.meter - 1.0;      // exactly what the meter shows as this value
        const double x = alternatingPartnerFor (coefficient);
        const double sign = coefficient < 0.0 ? -1.0 : 1.0;

        auto processor = preparedProcessor();
        std::vector<double> left ((size_t) settledSamples, 1.0), right ((size_t) settledSamples);
        for (size_t i = 0; i < right.size(); ++i)
            right[i] = sign * (i % 2 == 0 ? 1.0 : x);

        // Double precision, so that the partner sample carries the coefficient to well inside
        // the float meter's rounding.
        processStereo (*processor, left, right);
        ASSERT_EQ (meterValues (*processor)[4], c.meter);

        quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
        const auto picture = renderEditor (*editor);
        expectText (picture, { { 392, 547, 324, 30 }, c.verdict, 14.0f, true, juce::Justification::centred, c.colour,
                               over (cardFace, c.colour, 0.1f), 8 }, "at the edge");
    }
}

TEST (EditorPicture, LevelBarEndsWhereTheLevelSits)
{
    // A level of 0.5 (-60 dBFS) fills the RMS bars to x 326, under the "-60" scale label; a level
    // of 1 fills the whole track. Exact pixel ends: the fill is an axis-aligned edge on a pixel border.
    struct Case { float amplitude; int lastFilled; };

    for (const auto& c : { Case { 0.001f, 325 }, Case { 1.0f, 505 } })
    {
        SCOPED_TRACE (c.amplitude);
        auto processor = preparedProcessor();
        const auto picture = renderAfter (*processor, constant (c.amplitude), constant (c.amplitude));

        expectProbes (picture, {
            { c.lastFilled, rmsLY, rmsFill, 0, "last filled pixel of the RMS L bar" },
            { c.lastFilled, rmsRY, rmsFill, 0, "last filled pixel of the RMS R bar" },
            { c.lastFilled + 1, rmsLY, c.lastFilled < 500 ? track : cardFace, 0, "first pixel after the RMS L fill" },
            { c.lastFilled + 1, rmsRY, c.lastFilled < 500 ? track : cardFace, 0, "first pixel after the RMS R fill" },
        }, "level " + juce::String (c.amplitude));
    }
}

TEST (EditorPicture, HoldMarkerStaysAtTheHeldPeakWhileThePeakFalls)
{
    // A burst at -60 dBFS, then a much quieter signal: the held peak stays at 0.5 for the hold
    // time, so the marker stands at x 326 while the bar has fallen below it.
    auto processor = preparedProcessor();
    int position = 0;
    play (*processor, constant (0.001f), constant (0.001f), settledSamples, position);
    play (*processor, constant (0.00002f), constant (0.00002f), 24000, position);
    ASSERT_EQ (parameter (*processor, holdLIndex).getValue(), 0.5f);
    ASSERT_LT (parameter (*processor, peakLIndex).getValue(), 0.45f);

    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    const auto picture = renderEditor (*editor);
    std::vector<Probe> probes;
    addHoldMarkerProbes (probes, peakLY, 0.5f, parameter (*processor, peakLIndex).getValue(), accent);
    addHoldMarkerProbes (probes, peakRY, 0.5f, parameter (*processor, peakRIndex).getValue(), accent);
    expectProbes (picture, probes, "held peak above a falling peak");
}

//==============================================================================
namespace
{

/** Records what a host hears from one parameter: gestures and values, in order. */
struct ParameterLog final : juce::AudioProcessorParameter::Listener
{
    explicit ParameterLog (juce::AudioProcessorParameter& p) : parameter (p)    { parameter.addListener (this); }
    ~ParameterLog() override                                                      { parameter.removeListener (this); }

    void parameterValueChanged (int, float newValue) override
    {
        const juce::ScopedLock lock (mutex);
        events.add ("value " + juce::String (newValue, 4));
    }

    void parameterGestureChanged (int, bool starting) override
    {
        const juce::ScopedLock lock (mutex);
        events.add (starting ? "begin" : "end");
    }

    juce::StringArray get() const
    {
        const juce::ScopedLock lock (mutex);
        return events;
    }

    juce::AudioProcessorParameter& parameter;
    juce::CriticalSection mutex;
    juce::StringArray events;
};

juce::MouseEvent mouseEventOn (juce::Component& component, juce::Point<float> position, juce::Point<float> downPosition,
                               bool dragged, juce::ModifierKeys modifiers)
{
    const auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(), position, modifiers,
             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY,
             &component, &component, now, downPosition, now, 1, dragged };
}

/** Presses the mouse on a slider, drags it to `to` and lets go, as a user does. */
void dragSlider (juce::Slider& slider, juce::Point<float> from, juce::Point<float> to)
{
    const auto pressed = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier);
    slider.mouseDown (mouseEventOn (slider, from, from, false, pressed));
    slider.mouseDrag (mouseEventOn (slider, to, from, true, pressed));
    slider.mouseUp (mouseEventOn (slider, to, from, true, juce::ModifierKeys()));
}

juce::Label* textBoxOf (juce::Slider& slider)
{
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            return label;

    return nullptr;
}

struct Controls
{
    juce::Slider* peakHold = nullptr;
    juce::Slider* decaySpeed = nullptr;
    juce::Button* reset = nullptr;
};

Controls findControls (juce::Component& editor)
{
    return { findControl<juce::Slider> (editor, "Peak Hold"),
             findControl<juce::Slider> (editor, "Decay Speed"),
             findControl<juce::Button> (editor, "Reset") };
}

double plainValue (juce::AudioProcessor& processor, int index)
{
    return rangedParameter (processor, index).convertFrom0to1 (parameter (processor, index).getValue());
}

} // namespace

TEST (EditorControls, SlidersCarryTheParametersRangesStepsAndTexts)
{
    auto processor = preparedProcessor();
    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    const auto controls = findControls (*editor);
    ASSERT_NE (controls.peakHold, nullptr) << "no slider named Peak Hold";
    ASSERT_NE (controls.decaySpeed, nullptr) << "no slider named Decay Speed";
    ASSERT_NE (controls.reset, nullptr) << "no button named Reset";

    struct Expectation
    {
        juce::Slider* slider;
        const char* title;
        double minimum, maximum, interval, initial;
        const char* initialText;
        double sample;
        const char* sampleText;
        juce::Rectangle<int> bounds;
    };

    for (const auto& e : { Expectation { controls.peakHold,   "Peak Hold",   0.0, 5.0,  0.01, 1.0,  "1.00", 2.5,  "2.50", { 40, 141, 239, 32 } },
                            Expectation { controls.decaySpeed, "Decay Speed", 6.0, 72.0, 0.1,  24.0, "24.0", 30.0, "30.0", { 309, 141, 239, 32 } } })
    {
        SCOPED_TRACE (e.title);
        EXPECT_EQ (e.slider->getTitle(), e.title) << "the accessible title";
        EXPECT_EQ (e.slider->getSliderStyle(), juce::Slider::LinearHorizontal);
        EXPECT_DOUBLE_EQ (e.slider->getMinimum(), e.minimum);
        EXPECT_DOUBLE_EQ (e.slider->getMaximum(), e.maximum);
        EXPECT_NEAR (e.slider->getInterval(), e.interval, 1.0e-6);
        EXPECT_NEAR (e.slider->getValue(), e.initial, 1.0e-6);
        EXPECT_EQ (e.slider->getTextFromValue (e.initial), e.initialText);
        EXPECT_EQ (e.slider->getTextFromValue (e.sample), e.sampleText);
        EXPECT_NEAR (e.slider->getValueFromText (e.sampleText), e.sample, 1.0e-6);
        EXPECT_EQ (e.slider->getBounds(), e.bounds);
        EXPECT_TRUE (e.slider->isVisible());

        auto* textBox = textBoxOf (*e.slider);
        ASSERT_NE (textBox, nullptr) << "the slider shows no value box";
        EXPECT_EQ (textBox->getText(), e.initialText);
        EXPECT_TRUE (textBox->isEditable() || textBox->isEditableOnSingleClick() || textBox->isEditableOnDoubleClick());
        EXPECT_EQ (e.slider->getTextBoxPosition(), juce::Slider::TextBoxRight);
        EXPECT_EQ (e.slider->getTextBoxWidth(), 69);
        EXPECT_EQ (e.slider->getTextBoxHeight(), 27);
    }

    EXPECT_EQ (controls.reset->getButtonText(), "Reset");
    EXPECT_EQ (controls.reset->getBounds(), juce::Rectangle<int> (590, 140, 125, 34));
    EXPECT_TRUE (controls.reset->isVisible());
}

TEST (EditorControls, UserEditsReachTheParameterInsideOneHostGesture)
{
    auto processor = preparedProcessor();
    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    const auto controls = findControls (*editor);
    ASSERT_NE (controls.peakHold, nullptr);
    ASSERT_NE (controls.decaySpeed, nullptr);

    {
        SCOPED_TRACE ("typing 2.5 into the Peak Hold value box");
        ParameterLog log (parameter (*processor, peakHoldIndex));
        auto* textBox = textBoxOf (*controls.peakHold);
        ASSERT_NE (textBox, nullptr);
        textBox->setText ("2.5", juce::sendNotificationSync);

        EXPECT_NEAR (plainValue (*processor, peakHoldIndex), 2.5, 1.0e-6);
        EXPECT_EQ (log.get(), juce::StringArray ({ "begin", "value 0.5000", "end" }));
        EXPECT_EQ (textBox->getText(), "2.50");
    }

    {
        SCOPED_TRACE ("typing an out-of-range 500 into the Decay Speed value box");
        ParameterLog log (parameter (*processor, decaySpeedIndex));
        textBoxOf (*controls.decaySpeed)->setText ("500", juce::sendNotificationSync);
        EXPECT_NEAR (plainValue (*processor, decaySpeedIndex), 72.0, 1.0e-5);
        EXPECT_EQ (log.get(), juce::StringArray ({ "begin", "value 1.0000", "end" }));
    }

    {
        SCOPED_TRACE ("dragging the Decay Speed slider with the mouse");
        ParameterLog log (parameter (*processor, decaySpeedIndex));
        const auto centre = controls.decaySpeed->getLocalBounds().toFloat().getCentre();
        dragSlider (*controls.decaySpeed, centre, centre.translated (-60.0f, 0.0f));

        const auto events = log.get();
        ASSERT_GE (events.size(), 3);
        EXPECT_EQ (events[0], "begin");
        EXPECT_EQ (events[events.size() - 1], "end");
        EXPECT_EQ (events.indexOf ("begin", false, 1), -1) << "one gesture only";

        const auto dragged = plainValue (*processor, decaySpeedIndex);
        EXPECT_LT (dragged, 72.0) << "the drag moved the parameter";
        EXPECT_NEAR (controls.decaySpeed->getValue(), dragged, 1.0e-4);
        EXPECT_NEAR (std::round (dragged * 10.0), dragged * 10.0, 1.0e-3) << "the value sits on a 0.1 step";
    }
}

TEST (EditorControls, HostChangesMoveTheSliders)
{
    auto processor = preparedProcessor();
    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    const auto controls = findControls (*editor);
    ASSERT_NE (controls.peakHold, nullptr);
    ASSERT_NE (controls.decaySpeed, nullptr);

    // Automation arrives on a host thread; the sliders follow on the message thread.
    std::thread host ([&]
    {
        setPlain (*processor, peakHoldIndex, 3.25f);
        setPlain (*processor, decaySpeedIndex, 50.5f);
    });
    host.join();

    EXPECT_TRUE (quorlen::hosting::pumpMessagesUntil ([&] { return std::abs (controls.peakHold->getValue() - 3.25) < 1.0e-5
                                              && std::abs (controls.decaySpeed->getValue() - 50.5) < 1.0e-4; }, 2000))
        << "sliders at " << controls.peakHold->getValue() << " and " << controls.decaySpeed->getValue();
    EXPECT_EQ (textBoxOf (*controls.peakHold)->getText(), "3.25");
    EXPECT_EQ (textBoxOf (*controls.decaySpeed)->getText(), "50.5");

    // And from the message thread itself, for example a restored setting.
    setPlain (*processor, peakHoldIndex, 0.0f);
    EXPECT_TRUE (quorlen::hosting::pumpMessagesUntil ([&] { return std::abs (controls.peakHold->getValue()) < 1.0e-6; }, 2000));
}

TEST (EditorControls, ResetClickIsOneMomentaryPressThatClearsHeldPeaksAtTheNextBlock)
{
    auto processor = preparedProcessor();
    int position = 0;
    play (*processor, constant (0.8f), constant (0.8f), blockSize, position);
    play (*processor, constant (0.1f), constant (0.1f), blockSize, position);
    const auto loudHold = parameter (*processor, holdLIndex).getValue();
    ASSERT_GT (loudHold, 0.98f) << "0.8 held for the hold time";

    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    auto* reset = findControls (*editor).reset;
    ASSERT_NE (reset, nullptr);

    ParameterLog log (parameter (*processor, resetIndex));
    reset->triggerClick();
    EXPECT_TRUE (quorlen::hosting::pumpMessagesUntil ([&] { return log.get().size() >= 4; }, 2000));
    quorlen::hosting::pumpMessagesFor (20);

    EXPECT_EQ (log.get(), juce::StringArray ({ "begin", "value 1.0000", "value 0.0000", "end" }));
    EXPECT_EQ (parameter (*processor, resetIndex).getValue(), 0.0f) << "the trigger does not stay pressed";

    // Nothing is cleared until audio is processed...
    EXPECT_EQ (parameter (*processor, holdLIndex).getValue(), loudHold);
    EXPECT_EQ (parameter (*processor, holdRIndex).getValue(), loudHold);

    // ...and the next block starts the held peaks again from its own samples.
    play (*processor, constant (0.1f), constant (0.1f), blockSize, position);
    const auto quietLevel = meterScale (0.1);
    EXPECT_NEAR (parameter (*processor, holdLIndex).getValue(), quietLevel, 1.0e-5);
    EXPECT_NEAR (parameter (*processor, holdRIndex).getValue(), quietLevel, 1.0e-5);

    // The press was taken once: a further block keeps the new held level.
    play (*processor, constant (0.05f), constant (0.05f), blockSize, position);
    EXPECT_NEAR (parameter (*processor, holdLIndex).getValue(), quietLevel, 1.0e-5);
}

TEST (EditorShell, EditorsAreDistinctAndShowTheSameState)
{
    auto processor = preparedProcessor();
    setPlain (*processor, peakHoldIndex, 2.0f);
    setPlain (*processor, decaySpeedIndex, 40.0f);
    int position = 0;
    play (*processor, sine (0.5, 440.0), sine (0.3, 440.0, 0.7), settledSamples, position);

    quorlen::test::OwnedEditor first (processor->createEditor());
    quorlen::test::OwnedEditor second (processor->createEditor());
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first.get(), second.get());

    const auto a = findControls (*first), b = findControls (*second);
    ASSERT_NE (a.peakHold, nullptr);
    ASSERT_NE (b.peakHold, nullptr);
    EXPECT_NE (a.peakHold, b.peakHold) << "each editor owns its own controls";
    EXPECT_NEAR (a.peakHold->getValue(), 2.0, 1.0e-6);
    EXPECT_NEAR (b.peakHold->getValue(), 2.0, 1.0e-6);
    EXPECT_NEAR (a.decaySpeed->getValue(), 40.0, 1.0e-5);
    EXPECT_NEAR (b.decaySpeed->getValue(), 40.0, 1.0e-5);

    const auto firstPicture = renderEditor (*first);
    const auto secondPicture = renderEditor (*second);
    int differing = 0;
    for (int y = 0; y < 636; ++y)
        for (int x = 0; x < 760; ++x)
            differing += firstPicture.getPixelAt (x, y) != secondPicture.getPixelAt (x, y) ? 1 : 0;
    EXPECT_EQ (differing, 0) << "two editors of one processor paint the same picture";

    // Closing the window and reopening it builds a new editor that shows the current values.
    first.reset();
    second.reset();
    setPlain (*processor, peakHoldIndex, 4.5f);
    quorlen::test::OwnedEditor reopened (processor->createEditorIfNeeded());
    const auto c = findControls (*reopened);
    ASSERT_NE (c.peakHold, nullptr);
    EXPECT_NEAR (c.peakHold->getValue(), 4.5, 1.0e-6);
    EXPECT_EQ (textBoxOf (*c.peakHold)->getText(), "4.50");
}

TEST (EditorShell, FixedSizeAndNotResizable)
{
    auto processor = preparedProcessor();
    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    EXPECT_EQ (editor->getWidth(), 760);
    EXPECT_EQ (editor->getHeight(), 636);
    EXPECT_FALSE (editor->isResizable()) << "hosts would offer the user a resizable window";

    // A host that resizes the view regardless (JUCE's VST3 client passes such a size straight on)
    // must not move the controls: they keep their places in the fixed layout.
    const auto controls = findControls (*editor);
    ASSERT_NE (controls.peakHold, nullptr);
    const auto before = std::vector<juce::Rectangle<int>> { controls.peakHold->getBounds(), controls.decaySpeed->getBounds(), controls.reset->getBounds() };

    for (const auto size : { juce::Point<int> (900, 700), juce::Point<int> (500, 400) })
    {
        editor->setSize (size.x, size.y);
        const auto after = std::vector<juce::Rectangle<int>> { controls.peakHold->getBounds(), controls.decaySpeed->getBounds(), controls.reset->getBounds() };
        EXPECT_EQ (after, before) << "after a resize to " << size.x << " x " << size.y;
    }
}
