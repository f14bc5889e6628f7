// The report picture: what the run found, summed up in figures, drawn over time, and the
// plug-in's own editor as it stood at the input's loudest moment.
#pragma once

#include "Outputs.h"

#include <juce_graphics/juce_graphics.h>

#include <optional>
#include <vector>

namespace quorlen::meter
{

//==============================================================================
/** The moment of an input the report's editor shows: the end of one of its rows. */
struct EditorMoment
{
    enum class Basis
    {
        momentaryLoudness,   // where the largest momentary loudness (400 ms) of the input was read
        peakMeter,           // the row whose peak meter reads highest, when there is no loudness
    };

    size_t row = 0;
    juce::int64 endSample = 0;
    Basis basis = Basis::peakMeter;
    double value = 0.0;      // the momentary loudness in LUFS, or the peak meter in dBFS
    juce::int64 readAt = 0;  // where the momentary loudness was read: at or before `endSample`
};

/** The loudest moment: where the tool read its largest momentary loudness, shown at the first
    row's end at or after it, when loudness was measured and any reading has one; otherwise the
    row whose plug-in peak meter on either channel reads highest, the earliest of equal rows.
    Nothing when the input has no rows. */
std::optional<EditorMoment> chooseEditorMoment (const Measurement&);

/** The plug-in's editor as photographed for the report, or why there is no picture. */
struct EditorPicture
{
    juce::Image image;
    juce::String problem;                  // why `image` is invalid
    std::optional<EditorMoment> moment;    // when it was taken; the input's end when not set
    juce::String note;                     // said under the picture, when something is worth saying
};

//==============================================================================
/** One figure of the summary panel, as printed. */
struct ReportFigure
{
    juce::String label, value;
    bool alarming = false;                 // a gate failed on it, or the samples hold damage
};

/** A card of the summary panel. */
struct ReportCard
{
    juce::String title;
    std::vector<ReportFigure> figures;
    juce::String footnote;
};

/** The summary panel: loudness, true peak, sample peak, phase and the input's facts, with the
    same roundings as the text summary; `verdict` names the gates crossed, if any were set. */
struct ReportSummary
{
    std::vector<ReportCard> cards;
    juce::String verdict;                  // empty when no gate was set
    bool failed = false;
};

ReportSummary summariseForReport (const Measurement&, const RunSettings&);

/** The heading over the editor: when it was taken and why then. */
juce::String editorHeading (const Measurement&, const EditorPicture&);

//==============================================================================
/** Where everything goes on the page. The level charts are split at a floor band: the left
    channel (or the mid signal) above it, rising upwards, the right channel (or the side
    signal) below it, mirrored, so a channel never hides the other however alike they are. */
struct ReportLayout
{
    int width = 0, height = 0;
    juce::Rectangle<int> summary;
    juce::Rectangle<int> levels, leftLevels, levelFloor, rightLevels, levelTimeLabels;
    juce::Rectangle<int> midSide, midLevels, midSideFloor, sideLevels;
    juce::Rectangle<int> correlation;
    juce::Rectangle<int> loudness;         // empty when loudness was not measured
    juce::Rectangle<int> timeLabels;       // under the last chart, with the editor's moment
    juce::Rectangle<int> editor;
};

ReportLayout layOutReport (const Measurement&, juce::Rectangle<int> editorSize);

/** The colours each meter is drawn in. Left and right differ in hue as well as in place; the
    held peak is a dashed line, so the peak's outline shows through where they meet. */
namespace reportColours
{
    inline const juce::Colour leftPeak     { 0xffd3e0f2 };
    inline const juce::Colour leftRms      { 0xff86a8d6 };
    inline const juce::Colour leftOutline  { 0xff1d4680 };
    inline const juce::Colour rightPeak    { 0xfff6d8cf };
    inline const juce::Colour rightRms     { 0xffe0917f };
    inline const juce::Colour rightOutline { 0xff8a2c1f };
    inline const juce::Colour heldPeak     { 0xffd98a0b };
    inline const juce::Colour mid          { 0xff9d86c6 };
    inline const juce::Colour side         { 0xff5fb5a7 };
    inline const juce::Colour momentary    { 0xff6fa9a0 };
    inline const juce::Colour shortTerm    { 0xff1f6f66 };
}

/** The whole page. */
juce::Image drawReport (const Measurement&, const RunSettings&, const EditorPicture&);

/** Where the report of one of several inputs goes: FILE-<input name>.png beside FILE.png,
    with a number added when two inputs share a name. */
juce::File reportFileFor (const juce::File& reportFile, const juce::String& inputName, juce::StringArray& namesUsed);

} // namespace quorlen::meter
