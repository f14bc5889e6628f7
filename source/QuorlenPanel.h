// The editor: a fixed 760 x 636 panel with two parameter sliders, a Reset button and live
// readouts repainted thirty times a second. It never computes a measurement: what it shows
// is what the meters hold, read with getValue while painting, without a lock.
// Included only by Quorlen.cpp.
#pragma once

#include "MeterParameters.h"
#include "QuorlenProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{

// Lays out and draws the whole editor at fixed pixel positions, so the same coordinates recur in
// paint, resized and timerCallback and have to change together. Data flows two ways. The
// attachments and pressReset carry the user's changes to the processor's parameters, while each
// repaint pulls values back through meter and hands them to the row and correlation drawers. Those
// drawers treat a reading as a position from 0 to 1 and scale it to their track's width. Nothing
// is cached between paints, so a paint missed or merged with another loses no state.
class QuorlenPanel final : public juce::AudioProcessorEditor,
                           private juce::Timer
{
public:
    explicit QuorlenPanel (Quorlen& processorToShow)
        : juce::AudioProcessorEditor (processorToShow),
          quorlen (processorToShow)
    {
        styleSlider (peakHoldSlider, "Peak Hold");
        styleSlider (decaySpeedSlider, "Decay Speed");

        // An attachment links slider and parameter both ways and gives the slider the parameter's
        // range and current value when it is built, so no range is set by hand. The nullptr means
        // that changes are not recorded in an undo manager.
        peakHoldAttachment   = std::make_unique<juce::SliderParameterAttachment> (*quorlen.peakHoldParam, peakHoldSlider, nullptr);
        decaySpeedAttachment = std::make_unique<juce::SliderParameterAttachment> (*quorlen.decaySpeedParam, decaySpeedSlider, nullptr);

        resetButton.setColour (juce::TextButton::buttonColourId,   juce::Colour (0xffe7eef7));
        resetButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffccd9e9));
        resetButton.setColour (juce::TextButton::textColourOffId,  textColour);
        resetButton.setColour (juce::TextButton::textColourOnId,   textColour);
        resetButton.onClick = [this] { pressReset(); };
        addAndMakeVisible (resetButton);

        // setSize calls resized at once, which gives the three child controls their bounds. It
        // therefore comes after they are configured and added.
        setSize (760, 636);
        startTimerHz (30);
    }

    ~QuorlenPanel() override = default;

    //==============================================================================
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xfff2f5f9));

        drawText (g, "Quorlen", textColour, 34.0f, true, { 24, 16, 440, 43 }, juce::Justification::centredLeft);
        drawText (g, "STEREO ANALYZER  /  50 ms ROLLING WINDOW", accentColour, 13.0f, true, { 26, 63, 464, 20 }, juce::Justification::centredLeft);
        drawText (g, "UNITY PASS-THROUGH", accentColour, 13.0f, true, { 501, 34, 232, 22 }, juce::Justification::centredRight);

        drawCard (g, { 22.0f, 98.0f, 716.0f, 92.0f });
        drawText (g, "Peak Hold (s)", textColour, 15.0f, true, { 43, 113, 235, 22 }, juce::Justification::centredLeft);
        drawText (g, "Decay Speed (dB/s)", textColour, 15.0f, true, { 312, 113, 235, 22 }, juce::Justification::centredLeft);
        drawText (g, "PEAK MARKERS", accentColour, 12.0f, true, { 590, 113, 125, 22 }, juce::Justification::centred);

        drawCard (g, { 22.0f, 206.0f, 716.0f, 205.0f });
        drawText (g, "CHANNEL LEVELS", accentColour, 14.0f, true, { 43, 220, 300, 22 }, juce::Justification::centredLeft);
        drawText (g, "LIVE", accentColour, 12.0f, true, { 519, 220, 91, 22 }, juce::Justification::centredRight);
        drawText (g, "HOLD", holdColour, 12.0f, true, { 620, 220, 97, 22 }, juce::Justification::centredRight);

        // Rows are 33 pixels apart and y is a row's centre line. Passing numMeterSlots as the hold
        // slot marks a row without a peak marker, which is how both RMS rows are drawn.
        drawLevelRow (g, peakL, 262, holdL);
        drawLevelRow (g, peakR, 295, holdR);
        drawLevelRow (g, rmsL, 328, numMeterSlots);
        drawLevelRow (g, rmsR, 361, numMeterSlots);

        // The scale reads linearly in dB across the bars, matching the meters' display scale.
        for (int k = 0; k < 5; ++k)
            drawText (g, juce::String (-120 + 30 * k), accentColour, 11.0f, false, { 125 + 90 * k, 380, 42, 19 }, juce::Justification::centred);

        drawCard (g, { 22.0f, 427.0f, 332.0f, 168.0f });
        drawText (g, "MID / SIDE ENERGY", accentColour, 14.0f, true, { 43, 443, 270, 22 }, juce::Justification::centredLeft);
        drawMidSideRow (g, midRms, 491);
        drawMidSideRow (g, sideRms, 532);
        drawText (g, "Mid = (L + R)/2    Side = (L - R)/2", accentColour, 12.0f, false, { 43, 559, 290, 21 }, juce::Justification::centredLeft);

        // This card and the one to its left end at y = 427 + 168 = 595, and this one ends at x =
        // 370 + 368 = 738. The rectangle repainted by the timer stops at the same edges (206 + 389
        // and 22 + 716), so a card that grows or moves past them would show stale readings.
        drawCard (g, { 370.0f, 427.0f, 368.0f, 168.0f });
        drawText (g, "STEREO CORRELATION", accentColour, 14.0f, true, { 391, 443, 250, 22 }, juce::Justification::centredLeft);
        drawCorrelation (g);

        drawText (g, "dBFS  /  Sample peak and RMS  /  Display floor -120 dBFS", accentColour, 12.0f, false, { 25, 604, 710, 21 }, juce::Justification::centredLeft);
    }

    void resized() override
    {
        // The bounds ignore the current size because the layout is fixed. They sit inside the
        // first card, under the captions that paint draws at y = 113.
        peakHoldSlider.setBounds (40, 141, 239, 32);
        decaySpeedSlider.setBounds (309, 141, 239, 32);
        resetButton.setBounds (590, 140, 125, 34);
    }

private:
    //==============================================================================
    void timerCallback() override
    {
        // Only the three cards of live readouts change between paints.
        repaint (22, 206, 716, 389);
    }

    void styleSlider (juce::Slider& slider, const juce::String& name)
    {
        slider.setName (name);
        slider.setTitle (name);
        slider.setSliderStyle (juce::Slider::LinearHorizontal);
        // The false leaves the text box editable, so a value can be typed as well as dragged.
        slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 69, 27);
        slider.setColour (juce::Slider::backgroundColourId,        trackColour);
        slider.setColour (juce::Slider::trackColourId,             accentColour);
        slider.setColour (juce::Slider::thumbColourId,             accentColour);
        slider.setColour (juce::Slider::textBoxTextColourId,       textColour);
        slider.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (0xfff2f5f9));
        slider.setColour (juce::Slider::textBoxOutlineColourId,    juce::Colour (0xffd4dfed));
        slider.setColour (juce::Slider::textBoxHighlightColourId,  juce::Colour (0xffcbdcf0));
        addAndMakeVisible (slider);
    }

    /** A momentary press as the host sees it: one gesture carrying 1, then 0. */
    void pressReset()
    {
        // The begin and end calls must stay paired around both values. Ending on 0 returns the
        // parameter to rest, so the next press is again a change from 0 to 1.
        auto* reset = quorlen.resetParam;
        reset->beginChangeGesture();
        reset->setValueNotifyingHost (1.0f);
        reset->setValueNotifyingHost (0.0f);
        reset->endChangeGesture();
    }

    // The slot is not range-checked. numMeterSlots is one past the last entry of meterParams, so a
    // caller that accepts it as "no meter" has to test for it before calling here.
    float meter (int slot) const   { return quorlen.meterParams[(size_t) slot]->getValue(); }

    //==============================================================================
    static void drawText (juce::Graphics& g, const juce::String& text, juce::Colour colour, float height, bool bold,
                          juce::Rectangle<int> area, juce::Justification justification)
    {
        // The colour and font stay set on the graphics context after this returns, so shapes drawn
        // next must choose their own colour.
        g.setColour (colour);
        g.setFont (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
        g.drawText (text, area, justification, false);
    }

    static void drawCard (juce::Graphics& g, juce::Rectangle<float> area)
    {
        // The white fill covers whatever lies beneath it, so a card has to be drawn before its
        // text and bars.
        g.setColour (juce::Colours::white);
        g.fillRoundedRectangle (area, 11.0f);
        g.setColour (juce::Colour (0xffdce4ee));
        g.drawRoundedRectangle (area, 11.0f, 1.0f);
    }

    void drawBar (juce::Graphics& g, juce::Rectangle<float> area, float value, juce::Colour fill) const
    {
        g.setColour (trackColour);
        g.fillRoundedRectangle (area, 5.0f);

        // Zero, negative and NaN values leave the track empty.
        if (value > 0.0f)
        {
            // There is no upper clamp: a value above 1 would run past the track, so callers pass
            // normalised readings. The radius below is capped at half the width to keep slivers
            // well formed: 0.01 on a 360-pixel track is 3.6 pixels wide with a radius of 1.8.
            const float width = value * area.getWidth();
            g.setColour (fill);
            g.fillRoundedRectangle (area.withWidth (std::max (width, 0.0f)), std::min (width * 0.5f, 5.0f));
        }
    }

    void drawLevelRow (juce::Graphics& g, int slot, int y, int holdSlot) const
    {
        // One reading feeds both the bar and the text, so they agree even if the meter changes
        // during the paint.
        const float value = meter (slot);
        const bool hasHold = holdSlot < numMeterSlots;

        drawText (g, meterNames[slot], textColour, 15.0f, true, { 43, y - 11, 91, 22 }, juce::Justification::centredLeft);
        // The track runs from x = 146 to 506, exactly under the centres of the -120 and 0 labels
        // in paint (125 + 21 and 485 + 21). That makes 3 pixels per dB, and moving the track means
        // moving the labels and the hold marker too.
        drawBar (g, { 146.0f, (float) (y - 6), 360.0f, 12.0f }, value, hasHold ? accentColour : juce::Colour (0xff6686ad));
        drawText (g, levelText (value), textColour, 14.0f, false, { 513, y - 11, 97, 22 }, juce::Justification::centredRight);

        if (! hasHold)
            return;

        const float held = meter (holdSlot);

        // A held value of zero or NaN draws no marker, but its text is still written below.
        if (held > 0.0f)
        {
            // A held value of 0.75 gives x = 0.75 * 360 + 146 = 416, the centre of the -30 label.
            const float x = held * 360.0f + 146.0f;
            g.setColour (juce::Colours::white);
            // The white strip is drawn first and is one pixel wider on each side, which keeps the
            // marker distinct where it overlaps the bar.
            g.fillRect (x - 2.5f, (float) (y - 10), 5.0f, 20.0f);
            g.setColour (holdColour);
            g.fillRect (x - 1.5f, (float) (y - 10), 3.0f, 20.0f);
        }

        drawText (g, levelText (held), holdColour, 14.0f, false, { 620, y - 11, 97, 22 }, juce::Justification::centredRight);
    }

    void drawMidSideRow (juce::Graphics& g, int slot, int y) const
    {
        const float value = meter (slot);

        // Any slot other than midRms is labelled Side.
        drawText (g, slot == midRms ? "Mid" : "Side", textColour, 15.0f, true, { 43, y - 11, 59, 22 }, juce::Justification::centredLeft);
        drawBar (g, { 105.0f, (float) (y - 6), 126.0f, 12.0f }, value, accentColour);
        drawText (g, levelText (value), textColour, 14.0f, false, { 236, y - 11, 97, 22 }, juce::Justification::centredRight);
    }

    /** The correlation card's live parts, all from one reading of the meter. */
    void drawCorrelation (juce::Graphics& g) const
    {
        const float value = meter (correlation);
        drawText (g, formatCorrelation (value), textColour, 16.0f, true, { 645, 443, 72, 22 }, juce::Justification::centredRight);

        // A reading of 0.5 is a correlation of 0, so the limits 0.495 and 0.505 stand for -0.01
        // and +0.01, and readings between them keep this default. Silence is tested first and so
        // overrides a phase verdict, while leaving the neutral colour in place.
        juce::String verdict = "NEUTRAL";
        juce::Colour verdictColour = accentColour;

        // Silence needs both channels at the floor; a NaN correlation lands on NEUTRAL.
        if (juce::exactlyEqual (meter (rmsL), 0.0f) && juce::exactlyEqual (meter (rmsR), 0.0f))
            verdict = "SILENT";
        else if (value < 0.495f)
        {
            verdict = "OUT OF PHASE";
            verdictColour = juce::Colour (0xff993c3c);
        }
        else if (value > 0.505f)
        {
            verdict = "IN PHASE";
            verdictColour = juce::Colour (0xff22675c);
        }

        g.setColour (trackColour);
        g.fillRoundedRectangle ({ 392.0f, 493.0f, 324.0f, 12.0f }, 6.0f);

        // The 318-pixel travel is the 324-pixel track less the marker's 6-pixel width. Readings 0,
        // 0.5 and 1 land on 395, 554 and 713, so the marker touches the track's ends without
        // overhanging them.
        const float marker = value * 318.0f + 395.0f;
        g.setColour (verdictColour.withAlpha (0.68f));
        // The bar grows from the centre towards the marker on either side. At 0.25 the marker is
        // at 474.5 and the bar covers 474.5 to 554; at 0.75 it covers 554 to 633.5.
        g.fillRect (juce::Rectangle<float> (std::min (marker, 554.0f), 495.0f, std::abs (marker - 554.0f), 8.0f));

        g.setColour (accentColour.withAlpha (0.75f));
        // The zero line comes after the bar so that it is not covered, and the marker is painted
        // over both.
        g.drawVerticalLine (554, 490.0f, 508.0f);

        g.setColour (verdictColour);
        g.fillRoundedRectangle ({ marker - 3.0f, 487.0f, 6.0f, 24.0f }, 2.0f);

        drawText (g, "-1", accentColour, 12.0f, false, { 390, 514, 44, 20 }, juce::Justification::centredLeft);
        // This box is centred on x = 532 + 22 = 554, the zero line.
        drawText (g, "0",  accentColour, 12.0f, false, { 532, 514, 44, 20 }, juce::Justification::centred);
        drawText (g, "+1", accentColour, 12.0f, false, { 674, 514, 44, 20 }, juce::Justification::centredRight);

        g.setColour (verdictColour.withAlpha (0.1f));
        g.fillRoundedRectangle ({ 392.0f, 547.0f, 324.0f, 30.0f }, 6.0f);
        drawText (g, verdict, verdictColour, 14.0f, true, { 392, 547, 324, 30 }, juce::Justification::centred);
    }

    //==============================================================================
    Quorlen& quorlen;

    // These initialisers run before the constructor's body, which already needs the colours in
    // styleSlider and for the button.
    const juce::Colour textColour   { 0xff222d3c };
    const juce::Colour accentColour { 0xff42618d };
    const juce::Colour trackColour  { 0xffe1e8f2 };
    const juce::Colour holdColour   { 0xff88500f };

    juce::Slider peakHoldSlider, decaySpeedSlider;
    juce::TextButton resetButton { "Reset" };
    // Declared after the sliders so that they are destroyed first: an attachment unregisters from
    // its slider in its destructor and needs it still alive.
    std::unique_ptr<juce::SliderParameterAttachment> peakHoldAttachment, decaySpeedAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuorlenPanel)
};

} // namespace
