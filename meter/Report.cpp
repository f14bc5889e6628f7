#include "Report.h"

#include <cmath>
#include <optional>

namespace quorlen::meter
{

namespace
{
const juce::Colour background   { 0xffffffff };
const juce::Colour ink          { 0xff1f2d3d };
const juce::Colour subtleInk    { 0xff5b6b7f };
const juce::Colour grid         { 0xffdce4ee };
const juce::Colour chartFill    { 0xfff7f9fc };
const juce::Colour outOfPhase   { 0xff993c3c };   // the editor's verdict colours
const juce::Colour inPhase      { 0xff22675c };

struct Series
{
    const char* label;
    Meter left, right;     // right == left for a series with one line
    juce::Colour colour;
};

const Series levelSeries[]
{
    { "Hold",  Meter::holdL,   Meter::holdR,   juce::Colour (0xffd08a2e) },
    { "Peak",  Meter::peakL,   Meter::peakR,   juce::Colour (0xff2f5d9a) },
    { "RMS",   Meter::rmsL,    Meter::rmsR,    juce::Colour (0xff3f9c8a) },
    { "Mid",   Meter::midRms,  Meter::midRms,  juce::Colour (0xff7a5ca8) },
    { "Side",  Meter::sideRms, Meter::sideRms, juce::Colour (0xffc0507a) },
};

constexpr float lowestDb = -72.0f;
constexpr int width = 1000, margin = 24, axisWidth = 48;

juce::Font font (float height, bool bold = false)
{
    return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
}

void text (juce::Graphics& g, const juce::String& s, juce::Rectangle<int> area, float height, juce::Colour colour,
           juce::Justification justification = juce::Justification::centredLeft, bool bold = false)
{
    g.setColour (colour);
    g.setFont (font (height, bold));
    g.drawText (s, area, justification, true);
}

/** Readings gathered into pixel columns: many blocks share a column in a long input. */
struct Column
{
    float lowest = 0, highest = 0;
    double sum = 0;
    int count = 0;
};

template <typename ValueOf>
std::vector<Column> gatherColumns (const Measurement& m, int numColumns, ValueOf valueOf)
{
    std::vector<Column> columns ((size_t) numColumns);

    for (const auto& entry : m.trace)
    {
        const std::optional<float> value = valueOf (entry.reading);

        if (! value)
            continue;

        const auto share = (double) entry.endSample / (double) m.lengthInSamples;
        auto& c = columns[(size_t) juce::jlimit (0, numColumns - 1, (int) (share * numColumns))];

        c.lowest  = c.count == 0 ? *value : juce::jmin (c.lowest, *value);
        c.highest = c.count == 0 ? *value : juce::jmax (c.highest, *value);
        c.sum += *value;
        ++c.count;
    }

    return columns;
}

/** A line through each column's chosen value; columns without readings are bridged. */
template <typename Choose>
juce::Path lineThrough (const std::vector<Column>& columns, juce::Rectangle<float> area,
                        float valueAtTop, float valueAtBottom, Choose choose)
{
    juce::Path path;
    bool started = false;

    for (size_t i = 0; i < columns.size(); ++i)
    {
        if (columns[i].count == 0)
            continue;

        const auto value = juce::jlimit (juce::jmin (valueAtTop, valueAtBottom), juce::jmax (valueAtTop, valueAtBottom),
                                         choose (columns[i]));
        const auto x = area.getX() + (float) i + 0.5f;
        const auto y = juce::jmap (value, valueAtTop, valueAtBottom, area.getY(), area.getBottom());

        if (started)
            path.lineTo (x, y);
        else
            path.startNewSubPath (x, y);

        started = true;
    }

    return path;
}

void strokeSeries (juce::Graphics& g, const juce::Path& path, juce::Colour colour, bool dashed)
{
    g.setColour (colour);
    const juce::PathStrokeType stroke (1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    if (! dashed)
    {
        g.strokePath (path, stroke);
        return;
    }

    const float dashes[] { 5.0f, 3.5f };
    juce::Path dashedPath;
    stroke.createDashedStroke (dashedPath, path, dashes, 2);
    g.fillPath (dashedPath);
}

double niceTimeStep (double durationSeconds)
{
    static constexpr double steps[] { 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600 };

    for (auto step : steps)
        if (durationSeconds / step <= 10.0)
            return step;

    return 7200.0;
}

juce::String timeLabel (double seconds, double step)
{
    const auto full = formatTime (seconds);
    return step >= 1.0 ? full.upToLastOccurrenceOf (".", false, false) : full;
}

void drawTimeAxis (juce::Graphics& g, const Measurement& m, juce::Rectangle<int> chart, juce::Rectangle<int> labels)
{
    const auto duration = (double) m.lengthInSamples / m.sampleRate;
    const auto step = niceTimeStep (duration);

    for (int k = 0; k * step <= duration + 1.0e-9; ++k)
    {
        const auto seconds = k * step;
        const auto x = chart.getX() + juce::roundToInt (seconds / duration * chart.getWidth());
        g.setColour (grid);
        g.drawVerticalLine (x, (float) chart.getY(), (float) chart.getBottom());
        text (g, timeLabel (seconds, step), { x - 40, labels.getY(), 80, labels.getHeight() }, 11.0f, subtleInk,
              juce::Justification::centred);
    }
}

void drawLegend (juce::Graphics& g, juce::Rectangle<int> area)
{
    auto x = area.getRight();

    const auto item = [&] (const juce::String& label, juce::Colour colour, bool dashed)
    {
        const auto labelWidth = juce::roundToInt (juce::GlyphArrangement::getStringWidth (font (12.0f), label)) + 4;
        x -= labelWidth;
        text (g, label, { x, area.getY(), labelWidth, area.getHeight() }, 12.0f, ink);
        x -= 26;
        juce::Path swatch;
        swatch.startNewSubPath ((float) x, (float) area.getCentreY());
        swatch.lineTo ((float) x + 20.0f, (float) area.getCentreY());
        strokeSeries (g, swatch, colour, dashed);
        x -= 14;
    };

    item ("right", subtleInk, true);
    item ("left", subtleInk, false);
    x -= 10;

    for (auto i = (int) std::size (levelSeries); --i >= 0;)
        item (levelSeries[i].label, levelSeries[i].colour, false);
}

void drawLevels (juce::Graphics& g, const Measurement& m, juce::Rectangle<int> chart)
{
    g.setColour (chartFill);
    g.fillRect (chart);

    for (int dB = 0; dB >= (int) lowestDb; dB -= 6)
    {
        const auto y = chart.getY() + juce::roundToInt ((float) -dB / -lowestDb * (float) chart.getHeight());
        g.setColour (grid);
        g.drawHorizontalLine (y, (float) chart.getX(), (float) chart.getRight());

        if (dB % 12 == 0)
            text (g, juce::String (dB), { chart.getX() - axisWidth, y - 8, axisWidth - 6, 16 }, 11.0f, subtleInk,
                  juce::Justification::centredRight);
    }

    const auto area = chart.toFloat();

    for (const auto& series : levelSeries)
    {
        for (const auto meter : { series.left, series.right })
        {
            const auto columns = gatherColumns (m, chart.getWidth(), [meter] (const Reading& r)
            {
                return std::optional<float> (toDecibels (r[meter]));
            });

            strokeSeries (g, lineThrough (columns, area, 0.0f, lowestDb, [] (const Column& c) { return c.highest; }),
                          series.colour, meter != series.left);

            if (series.left == series.right)
                break;
        }
    }
}

void drawCorrelation (juce::Graphics& g, const Measurement& m, juce::Rectangle<int> chart)
{
    const auto area = chart.toFloat();
    const auto yOf = [&] (float c) { return juce::jmap (c, 1.0f, -1.0f, area.getY(), area.getBottom()); };

    g.setColour (inPhase.withAlpha (0.10f));
    g.fillRect (area.withBottom (yOf (0.01f)));
    g.setColour (outOfPhase.withAlpha (0.10f));
    g.fillRect (area.withTop (yOf (-0.01f)));

    for (const auto c : { 1.0f, 0.5f, 0.0f, -0.5f, -1.0f })
    {
        const auto y = juce::roundToInt (yOf (c));
        g.setColour (juce::exactlyEqual (c, 0.0f) ? subtleInk.withAlpha (0.6f) : grid);
        g.drawHorizontalLine (y, area.getX(), area.getRight());
        text (g, (c > 0 ? "+" : "") + juce::String (c, juce::exactlyEqual (c, std::floor (c)) ? 0 : 1),
              { chart.getX() - axisWidth, y - 8, axisWidth - 6, 16 }, 11.0f, subtleInk, juce::Justification::centredRight);
    }

    // Silent stretches have no phase: shaded, and left out of the line.
    const auto all = gatherColumns (m, chart.getWidth(), [] (const Reading&) { return std::optional<float> (0.0f); });
    const auto audible = gatherColumns (m, chart.getWidth(), [] (const Reading& r)
    {
        return verdictOf (r) == Verdict::silent ? std::optional<float>() : std::optional<float> (toCorrelation (r[Meter::correlation]));
    });

    for (size_t i = 0; i < all.size();)
    {
        if (all[i].count == 0 || audible[i].count > 0) { ++i; continue; }

        auto end = i;

        while (end < all.size() && (all[end].count == 0 || audible[end].count == 0))
            ++end;

        const juce::Rectangle<float> silent (area.getX() + (float) i, area.getY(), (float) (end - i), area.getHeight());
        g.setColour (subtleInk.withAlpha (0.12f));
        g.fillRect (silent);

        if (silent.getWidth() > 60.0f)
            text (g, "SILENT", silent.toNearestInt().withHeight (chart.getHeight() / 2), 11.0f, subtleInk,
                  juce::Justification::centred, true);

        i = end;
    }

    juce::Path range;

    for (size_t i = 0; i < audible.size(); ++i)
    {
        if (audible[i].count == 0)
            continue;

        const auto x = area.getX() + (float) i;
        range.addRectangle (x, yOf (audible[i].highest), 1.0f, juce::jmax (1.0f, yOf (audible[i].lowest) - yOf (audible[i].highest)));
    }

    g.setColour (ink.withAlpha (0.25f));
    g.fillPath (range);
    strokeSeries (g, lineThrough (audible, area, 1.0f, -1.0f, [] (const Column& c) { return (float) (c.sum / c.count); }),
                  ink, false);

    text (g, "IN PHASE", chart.withHeight (20).translated (6, 2), 11.0f, inPhase, juce::Justification::centredLeft, true);
    text (g, "OUT OF PHASE", chart.withTop (chart.getBottom() - 22).translated (6, 0), 11.0f, outOfPhase,
          juce::Justification::centredLeft, true);
}
} // namespace

juce::Image drawReport (const Measurement& m, const RunSettings& settings, const juce::Image& editor,
                        const juce::String& editorProblem)
{
    const auto editorSize = editor.isValid() ? editor.getBounds() : juce::Rectangle<int> (760, 636);
    const auto imageWidth = juce::jmax (width, editorSize.getWidth() + 2 * margin);
    const juce::Rectangle<int> levels (margin + axisWidth, 100, imageWidth - 2 * margin - axisWidth, 300);
    const juce::Rectangle<int> correlation (levels.getX(), levels.getBottom() + 48, levels.getWidth(), 150);
    const auto timeLabels = correlation.withY (correlation.getBottom() + 4).withHeight (16);
    const auto editorTop = timeLabels.getBottom() + 48;
    const auto imageHeight = editorTop + editorSize.getHeight() + margin;

    juce::Image image (juce::Image::RGB, imageWidth, imageHeight, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (background);

    text (g, "Quorlen meter report: " + m.name, { margin, 16, imageWidth - 2 * margin, 28 }, 21.0f, ink,
          juce::Justification::centredLeft, true);
    text (g, m.description + "   |   Peak Hold " + settings.peakHold + ", Decay Speed " + settings.decaySpeed
               + ", blocks of " + juce::String (settings.blockSize) + " samples",
          { margin, 44, imageWidth - 2 * margin, 20 }, 13.0f, subtleInk);

    const auto titleRow = [&] (juce::Rectangle<int> chart) { return juce::Rectangle<int> (margin, chart.getY() - 26, imageWidth - 2 * margin, 20); };
    text (g, "LEVELS  (dBFS)", titleRow (levels), 13.0f, ink, juce::Justification::centredLeft, true);
    drawLegend (g, titleRow (levels));
    text (g, "CORRELATION", titleRow (correlation), 13.0f, ink, juce::Justification::centredLeft, true);
    text (g, "line: mean per pixel column; band: its range", titleRow (correlation), 12.0f, subtleInk,
          juce::Justification::centredRight);

    drawLevels (g, m, levels);
    drawCorrelation (g, m, correlation);
    drawTimeAxis (g, m, levels, levels.withY (levels.getBottom()).withHeight (0));
    drawTimeAxis (g, m, correlation, timeLabels);

    for (const auto& chart : { levels, correlation })
    {
        g.setColour (subtleInk.withAlpha (0.5f));
        g.drawRect (chart);
    }

    const auto endTime = formatTime ((double) m.lengthInSamples / m.sampleRate);
    text (g, "THE PLUG-IN'S EDITOR AT " + endTime + ", THE END OF THE INPUT",
          { margin, editorTop - 28, imageWidth - 2 * margin, 20 }, 13.0f, ink, juce::Justification::centredLeft, true);

    const auto editorArea = editorSize.withPosition ((imageWidth - editorSize.getWidth()) / 2, editorTop);

    if (editor.isValid())
    {
        g.drawImageAt (editor, editorArea.getX(), editorArea.getY());
    }
    else
    {
        g.setColour (chartFill);
        g.fillRect (editorArea);
        g.setColour (grid);
        g.drawRect (editorArea);
        text (g, "No snapshot of the editor: " + editorProblem, editorArea.reduced (24), 15.0f, subtleInk,
              juce::Justification::centred);
    }

    return image;
}

juce::File reportFileFor (const juce::File& reportFile, const juce::String& inputName, juce::StringArray& namesUsed)
{
    const auto base = reportFile.getFileNameWithoutExtension() + "-"
                        + juce::File::createLegalFileName (juce::File::createFileWithoutCheckingPath (inputName).getFileName());
    auto name = base;

    for (int n = 2; namesUsed.contains (name); ++n)
        name = base + "-" + juce::String (n);

    namesUsed.add (name);
    return reportFile.getSiblingFile (name + reportFile.getFileExtension());
}

} // namespace quorlen::meter
