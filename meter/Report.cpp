#include "Report.h"

#include <cmath>
#include <limits>

namespace quorlen::meter
{

namespace
{
//==============================================================================
// Figures as the text summary prints them.

/** A linear magnitude in dB: minus infinity for 0, plus infinity for an infinite sample. */
double decibelsOf (double magnitude) noexcept
{
    return magnitude > 0.0 ? 20.0 * std::log10 (magnitude) : -std::numeric_limits<double>::infinity();
}

/** A peak with two decimals, as the text summary has it. */
juce::String peakText (double magnitude, const char* unit)
{
    const auto dB = decibelsOf (magnitude);
    const auto figure = std::isinf (dB) ? juce::String (dB > 0 ? "+inf" : "-inf") : juce::String (dB, 2);
    return figure + " " + unit;
}

/** A loudness with one decimal, as the text summary has it; silence has none. */
juce::String loudnessText (double value, const char* unit)
{
    return (std::isfinite (value) ? juce::String (value, 1) : juce::String ("-inf")) + " " + unit;
}

/** The plus-minus sign, which the page's font has. */
const juce::String plusMinus { juce::CharPointer_UTF8 (" \xc2\xb1 ") };

juce::String correlationText (float c)
{
    return std::isnan (c) ? juce::String ("n/a") : (c > 0.0f ? "+" : "") + juce::String (c, 2);
}

juce::String decibelsText (double dB)
{
    return juce::String (dB, 1) + " dBFS";
}

/** "0:12", "1:02.5", "1:00:00": the page's own clock text, with hours for long inputs and as
    many decimals as the axis ticks need. */
juce::String clockTime (double seconds, int decimals)
{
    const auto scale = (juce::int64) std::llround (std::pow (10.0, decimals));
    const auto units = (juce::int64) std::llround (juce::jmax (0.0, seconds) * (double) scale);
    const auto whole = units / scale;
    const auto hours = whole / 3600, minutes = (whole / 60) % 60, secs = whole % 60;

    auto text = hours > 0 ? juce::String (hours) + ":" + juce::String (minutes).paddedLeft ('0', 2)
                          : juce::String (minutes);
    text << ":" << juce::String (secs).paddedLeft ('0', 2);

    if (decimals > 0)
        text << "." << juce::String (units % scale).paddedLeft ('0', decimals);

    return text;
}

double secondsAt (const Measurement& m, juce::int64 sample)
{
    return m.sampleRate > 0.0 ? (double) sample / m.sampleRate : 0.0;
}

juce::String hertzText (double rate)
{
    return (juce::exactlyEqual (rate, std::round (rate)) ? juce::String ((juce::int64) rate) : juce::String (rate, 2)) + " Hz";
}

juce::String channelsText (const Measurement& m)
{
    if (m.fileChannels == 1)
        return "mono";

    if (m.fileChannels == 2 && m.channels.first == 1 && m.channels.second == 2)
        return "stereo";

    return juce::String (m.channels.first) + " and " + juce::String (m.channels.second) + " of "
             + juce::String (m.fileChannels);
}

//==============================================================================
// The cards of the summary panel.

ReportCard loudnessCard (const Measurement& m, const RunSettings& settings)
{
    ReportCard card { "LOUDNESS  (EBU R128)", {}, {} };

    if (! m.loudness || ! m.loudness->measured)
    {
        card.figures.push_back ({ "Integrated", "not measured", m.failedLoudnessGate });
        card.footnote = m.loudness ? m.loudness->whyNot : juce::String ("measured with --loudness or a loudness gate");
        return card;
    }

    const auto& l = *m.loudness;
    card.figures = {
        { "Integrated",     loudnessText (l.integrated, "LUFS"), m.failedLoudnessGate },
        { "Range",          juce::String (l.range, 1) + " LU", m.failedLoudnessRangeGate },
        { "Max momentary",  loudnessText (l.maxMomentary, "LUFS"), m.failedMomentaryGate },
        { "Max short-term", loudnessText (l.maxShortTerm, "LUFS"), m.failedShortTermGate },
    };

    juce::StringArray notes;

    if (settings.loudnessTarget)
        notes.add ("target " + juce::String (settings.loudnessTarget->targetLufs, 1) + plusMinus
                   + juce::String (settings.loudnessTarget->toleranceLu, 1) + " LUFS");

    if (l.channelsCounted == 1)
        notes.add ("one channel counted: mono");
    else if (m.fileChannels > 2 && m.layout)
        notes.add ("over " + m.layout->countedLabels()
                     + (m.layout->leftOutLabels().isEmpty() ? juce::String() : ", " + m.layout->leftOutLabels() + " left out"));
    else
        notes.add ("by quorlen-meter, libebur128");
    card.footnote = notes.joinIntoString ("; ");
    return card;
}

ReportCard truePeakCard (const Measurement& m, const RunSettings& settings)
{
    ReportCard card { "TRUE PEAK", {}, {} };

    if (! m.loudness || ! m.loudness->measured)
    {
        card.figures.push_back ({ "Left, right", "not measured", m.failedTruePeakGate });
        card.footnote = "measured with --loudness or a true peak gate";
        return card;
    }

    const auto& l = *m.loudness;
    const auto above = [&] (size_t channel)
    {
        return m.failedTruePeakGate && settings.truePeakLimitDbtp && decibelsOf (l.truePeakOf (channel)) > *settings.truePeakLimitDbtp;
    };
    const auto left = (size_t) m.channels.first - 1, right = (size_t) m.channels.second - 1;

    card.figures = {
        { "Left",  peakText (l.truePeakOf (left), "dBTP"), above (left) },
        { "Right", peakText (l.truePeakOf (right), "dBTP"), above (right) },
    };

    // A surround file's highest may lie in a channel the plug-in does not measure.
    if (m.fileChannels > 2 && ! l.truePeak.empty())
    {
        const auto highest = l.highestTruePeakChannel();
        card.figures.push_back ({ "Highest, " + channelLabel (m, highest), peakText (l.truePeakOf (highest), "dBTP"), above (highest) });
    }
    card.footnote = settings.truePeakLimitDbtp ? "limit " + juce::String (*settings.truePeakLimitDbtp, 1) + " dBTP"
                                               : juce::String ("between the samples, oversampled");
    return card;
}

ReportCard samplePeakCard (const Measurement& m, const RunSettings& settings)
{
    const auto& f = m.samples;
    const auto above = [&] (size_t channel)
    {
        return m.failedPeakGate && settings.peakLimitDbfs && decibelsOf (f.peak[channel]) > *settings.peakLimitDbfs;
    };
    const auto pair = [] (const std::array<juce::int64, 2>& counts)
    {
        return juce::String (counts[0]) + " / " + juce::String (counts[1]);
    };

    ReportCard card { "SAMPLE PEAK", {}, {} };
    card.figures = {
        { "Left",  peakText (f.peak[0], "dBFS"), above (0) },
        { "Right", peakText (f.peak[1], "dBFS"), above (1) },
        { "Clipped L / R", pair (f.clipped), f.clipped[0] + f.clipped[1] > 0 },
    };

    // Counts that only a damaged or float file can have appear when there are any.
    if (f.overs[0] + f.overs[1] > 0)
        card.figures.push_back ({ "Overs L / R", pair (f.overs), true });

    if (f.nonFinite() > 0)
        card.figures.push_back ({ "NaN, inf", juce::String (f.nans[0] + f.nans[1]) + ", " + juce::String (f.infinities[0] + f.infinities[1]),
                                  true });

    card.footnote = settings.peakLimitDbfs ? "limit " + juce::String (*settings.peakLimitDbfs, 1) + " dBFS"
                                           : juce::String ("counted in the samples");
    return card;
}

ReportCard phaseCard (const Measurement& m, const RunSettings& settings)
{
    const auto& s = m.summary;
    ReportCard card { "PHASE", {}, {} };
    card.figures = {
        { "Time out of phase", juce::String (s.outOfPhasePercent, 1) + " %", m.failedOutOfPhaseGate },
        { "Counted below", correlationText (m.phaseThreshold) },
    };

    if (std::isnan (s.minCorrelation))
        card.figures.push_back ({ "Correlation", "silent throughout" });
    else
        card.figures.push_back ({ "Min, mean", correlationText (s.minCorrelation) + ", " + correlationText (s.meanCorrelation) });

    card.footnote = settings.outOfPhaseLimitPercent ? "limit " + juce::String (*settings.outOfPhaseLimitPercent, 1) + " % of the time"
                                                    : juce::String ("correlation over the plug-in's 50 ms window");
    return card;
}

ReportCard inputCard (const Measurement& m)
{
    ReportCard card { "INPUT", {}, {} };
    card.figures = {
        { "File",     juce::File::createFileWithoutCheckingPath (m.name).getFileName() },
        { "Duration", clockTime (secondsAt (m, m.lengthInSamples), 3) },
        { "Rate",     hertzText (m.sampleRate) },
        { "Channels", channelsText (m) },
    };
    card.footnote = juce::String (m.summary.silentPercent, 1) + " % of the time silent"
                      + (m.fileChannels == 1 ? "; fed to both of the plug-in's inputs" : "");
    return card;
}

//==============================================================================
// Drawing.

const juce::Colour background   { 0xffffffff };
const juce::Colour ink          { 0xff1f2d3d };
const juce::Colour subtleInk    { 0xff5b6b7f };
const juce::Colour accent       { 0xff42618d };   // the editor's own
const juce::Colour grid         { 0xffdce4ee };
const juce::Colour chartFill    { 0xfff7f9fc };
const juce::Colour cardFill     { 0xfff4f7fb };
const juce::Colour floorFill    { 0xffe6ebf1 };
const juce::Colour alarm        { 0xffb3261e };
const juce::Colour outOfPhase   { 0xff993c3c };   // the editor's verdict colours
const juce::Colour inPhase      { 0xff22675c };

constexpr int pageWidth = 1100, margin = 24, axisWidth = 52;
constexpr int summaryHeight = 146, titleGap = 44;
constexpr int levelHalfHeight = 132, midSideHalfHeight = 66, floorHeight = 18;
constexpr int correlationHeight = 130, loudnessHeight = 150;
constexpr float floorDb = -72.0f;             // the charts' bottom; the meters' own is -120 dBFS
// The loudness chart's bottom: loudness lives in a narrower range than levels, and a delivery's
// tolerance of a LU or two must stand out as a band, not a hairline.
constexpr float loudnessFloorLufs = -48.0f;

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

float textWidth (const juce::String& s, float height, bool bold = false)
{
    return juce::GlyphArrangement::getStringWidth (font (height, bold), s);
}

/** Readings gathered into pixel columns: many blocks share a column in a long input, and in a
    short one a block spans several columns, which then show that block's reading. */
struct Column
{
    float lowest = 0, highest = 0;
    double sum = 0;
    int count = 0;

    float mean() const noexcept  { return (float) (sum / count); }
};

template <typename ValueOf>
std::vector<Column> gatherColumns (const Measurement& m, int numColumns, ValueOf valueOf)
{
    std::vector<Column> columns ((size_t) juce::jmax (1, numColumns));
    const auto length = (double) juce::jmax ((juce::int64) 1, m.lengthInSamples);

    for (const auto& entry : m.trace)
    {
        const std::optional<float> value = valueOf (entry.reading);

        if (! value)
            continue;

        // A reading ends its block: it belongs to the column its block's last sample falls in.
        const auto share = (double) (entry.endSample - 1) / length;
        auto& c = columns[(size_t) juce::jlimit (0, (int) columns.size() - 1, (int) (share * (double) columns.size()))];

        c.lowest  = c.count == 0 ? *value : juce::jmin (c.lowest, *value);
        c.highest = c.count == 0 ? *value : juce::jmax (c.highest, *value);
        c.sum += *value;
        ++c.count;
    }

    return columns;
}

/** Columns inside a block that spans several take the reading that ends the block. */
void spanBlocks (std::vector<Column>& columns)
{
    for (auto i = (int) columns.size() - 1; --i >= 0;)
        if (columns[(size_t) i].count == 0)
            columns[(size_t) i] = columns[(size_t) i + 1];
}

std::vector<Column> levelColumns (const Measurement& m, int numColumns, Meter meter)
{
    auto columns = gatherColumns (m, numColumns, [meter] (const Reading& r) { return std::optional<float> (toDecibels (r[meter])); });
    spanBlocks (columns);
    return columns;
}

/** A level chart's half: 0 dBFS at its outer edge, the floor at the edge it shares with the
    floor band. */
struct Half
{
    juce::Rectangle<float> area;
    bool upwards;
    float bottomDb = floorDb;

    float yOf (float dB) const noexcept
    {
        const auto share = juce::jlimit (0.0f, 1.0f, dB / bottomDb);
        return upwards ? area.getY() + share * area.getHeight() : area.getBottom() - share * area.getHeight();
    }

    float floorY() const noexcept  { return upwards ? area.getBottom() : area.getY(); }
};

/** Each column from the floor out to its highest reading. Readings at or below the floor draw
    nothing: the band says where they are. */
void fillFromFloor (juce::Graphics& g, const Half& half, const std::vector<Column>& columns, juce::Colour colour)
{
    juce::RectangleList<float> bars;

    for (size_t i = 0; i < columns.size(); ++i)
    {
        if (columns[i].count == 0 || columns[i].highest <= floorDb)
            continue;

        const auto y = half.yOf (columns[i].highest);
        bars.addWithoutMerging (juce::Rectangle<float>::leftTopRightBottom (half.area.getX() + (float) i, juce::jmin (y, half.floorY()),
                                                                            half.area.getX() + (float) i + 1.0f, juce::jmax (y, half.floorY())));
    }

    g.setColour (colour);
    g.fillRectList (bars);
}

/** A line through each column's highest reading; it breaks off where the readings go below the
    floor, dropping to the band's edge, instead of running along it as if it were a level. */
juce::Path lineAboveFloor (const Half& half, const std::vector<Column>& columns)
{
    juce::Path path;
    bool drawing = false;

    for (size_t i = 0; i < columns.size(); ++i)
    {
        const auto& c = columns[i];
        const auto x = half.area.getX() + (float) i + 0.5f;
        const auto visible = c.count > 0 && c.highest > floorDb;

        if (visible && ! drawing)
            path.startNewSubPath (x, half.yOf (c.highest));
        else if (visible || drawing)
            path.lineTo (x, half.yOf (juce::jmax (c.highest, floorDb)));

        drawing = visible;
    }

    return path;
}

void strokeLine (juce::Graphics& g, const juce::Path& path, juce::Colour colour, float thickness, bool dashed = false)
{
    g.setColour (colour);
    const juce::PathStrokeType stroke (thickness, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    if (! dashed)
    {
        g.strokePath (path, stroke);
        return;
    }

    const float dashes[] { 6.0f, 4.0f };
    juce::Path dashedPath;
    stroke.createDashedStroke (dashedPath, path, dashes, 2);
    g.fillPath (dashedPath);
}

// Time.

double niceTimeStep (double durationSeconds)
{
    static constexpr double steps[] { 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60,
                                      120, 300, 600, 900, 1800, 3600, 7200, 14400, 28800, 86400 };

    for (auto step : steps)
        if (durationSeconds / step <= 10.0)
            return step;

    return 86400.0 * std::ceil (durationSeconds / 864000.0);
}

/** Finer ticks between the labelled ones, at a round share of the step. */
double minorTimeStep (double step)
{
    const auto leading = step / std::pow (10.0, std::floor (std::log10 (step)));
    return juce::approximatelyEqual (leading, 2.0) ? step / 4.0 : juce::approximatelyEqual (leading, 1.5)
                                                                      || juce::approximatelyEqual (leading, 3.0) ? step / 3.0
                                                                                                                 : step / 5.0;
}

int timeDecimals (double step)
{
    return step >= 1.0 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
}

void drawTimeGrid (juce::Graphics& g, const Measurement& m, juce::Rectangle<int> chart)
{
    const auto duration = secondsAt (m, m.lengthInSamples);

    if (duration <= 0.0)
        return;

    const auto step = niceTimeStep (duration);
    g.setColour (grid.withAlpha (0.8f));

    for (int k = 1; k * step < duration - 1.0e-9; ++k)
        g.drawVerticalLine (chart.getX() + juce::roundToInt (k * step / duration * chart.getWidth()),
                            (float) chart.getY(), (float) chart.getBottom());
}

/** The half's background and grid, under its data. */
void drawHalfGrid (juce::Graphics& g, const Measurement& m, const Half& half, const char* unit)
{
    g.setColour (chartFill);
    g.fillRect (half.area);
    drawTimeGrid (g, m, half.area.toNearestInt());

    // A line every 12 dB on the level charts, every 6 LU on the narrower loudness scale; every
    // other line labelled.
    const auto step = half.bottomDb < -60.0f ? 12 : 6;

    for (int dB = 0; dB > (int) half.bottomDb; dB -= step)
    {
        const auto y = juce::roundToInt (half.yOf ((float) dB));
        g.setColour (grid);
        g.drawHorizontalLine (y, half.area.getX(), half.area.getRight());

        if (dB % (2 * step) == 0 && half.area.getHeight() > 100.0f)
            text (g, juce::String (dB), { (int) half.area.getX() - axisWidth, y - 8, axisWidth - 6, 16 }, 11.0f, subtleInk,
                  juce::Justification::centredRight);
    }

    if (half.area.getHeight() <= 100.0f)
        text (g, juce::String ("0 ") + unit, { (int) half.area.getX() - axisWidth, juce::roundToInt (half.yOf (0.0f)) - 8, axisWidth - 6, 16 },
              11.0f, subtleInk, juce::Justification::centredRight);
}

/** The half's name at its outer corner, over its data. */
void drawHalfName (juce::Graphics& g, const Half& half, const juce::String& name, juce::Colour colour)
{
    const auto width = juce::roundToInt (textWidth (name, 11.5f, true)) + 12;
    auto area = half.area.toNearestInt().reduced (6, 5);
    const auto label = (half.upwards ? area.removeFromTop (17) : area.removeFromBottom (17)).withWidth (width);
    g.setColour (background.withAlpha (0.85f));
    g.fillRoundedRectangle (label.toFloat(), 3.0f);
    text (g, name, label, 11.5f, colour, juce::Justification::centred, true);
}

/** The band the lines fall into: what lies below the chart's bottom, said in words. */
void drawFloorBand (juce::Graphics& g, juce::Rectangle<int> band, const juce::String& words, float bottomDb = floorDb)
{
    g.setColour (floorFill);
    g.fillRect (band);
    text (g, juce::String ((int) bottomDb), band.withX (band.getX() - axisWidth).withWidth (axisWidth - 6), 11.0f, subtleInk,
          juce::Justification::centredRight);

    juce::Graphics::ScopedSaveState state (g);
    g.reduceClipRegion (band);
    g.setColour (subtleInk.withAlpha (0.16f));

    for (auto x = band.getX() - band.getHeight(); x < band.getRight(); x += 7)
        g.drawLine ((float) x, (float) band.getBottom(), (float) (x + band.getHeight()), (float) band.getY(), 1.0f);

    const auto width = juce::roundToInt (textWidth (words, 10.5f, true)) + 16;
    const auto label = band.withSizeKeepingCentre (width, band.getHeight() - 4);
    g.setColour (floorFill);
    g.fillRect (label);
    text (g, words, label, 10.5f, subtleInk, juce::Justification::centred, true);
}

struct LevelColours
{
    juce::Colour peak, rms, outline;
};

void drawChannel (juce::Graphics& g, const Measurement& m, const Half& half, Meter peak, Meter rms, Meter hold,
                  const LevelColours& colours, const juce::String& name)
{
    drawHalfGrid (g, m, half, "dBFS");
    const auto width = (int) half.area.getWidth();
    const auto peaks = levelColumns (m, width, peak);

    fillFromFloor (g, half, peaks, colours.peak);
    fillFromFloor (g, half, levelColumns (m, width, rms), colours.rms);
    strokeLine (g, lineAboveFloor (half, peaks), colours.outline, 1.3f);
    strokeLine (g, lineAboveFloor (half, levelColumns (m, width, hold)), reportColours::heldPeak, 2.0f, true);
    drawHalfName (g, half, name, colours.outline);
}

void drawLevels (juce::Graphics& g, const Measurement& m, const ReportLayout& layout)
{
    drawChannel (g, m, { layout.leftLevels.toFloat(), true }, Meter::peakL, Meter::rmsL, Meter::holdL,
                 { reportColours::leftPeak, reportColours::leftRms, reportColours::leftOutline }, "LEFT");
    drawChannel (g, m, { layout.rightLevels.toFloat(), false }, Meter::peakR, Meter::rmsR, Meter::holdR,
                 { reportColours::rightPeak, reportColours::rightRms, reportColours::rightOutline }, "RIGHT");
    drawFloorBand (g, layout.levelFloor, "FLOOR: " + juce::String ((int) floorDb) + " dBFS AND BELOW   (silence reads -120 dBFS)");
}

void drawMidSide (juce::Graphics& g, const Measurement& m, const ReportLayout& layout)
{
    const auto width = layout.midSide.getWidth();
    const Half mid { layout.midLevels.toFloat(), true }, side { layout.sideLevels.toFloat(), false };

    drawHalfGrid (g, m, mid, "dBFS");
    fillFromFloor (g, mid, levelColumns (m, width, Meter::midRms), reportColours::mid);
    drawHalfName (g, mid, "MID", reportColours::mid.darker (0.6f));
    drawHalfGrid (g, m, side, "dBFS");
    fillFromFloor (g, side, levelColumns (m, width, Meter::sideRms), reportColours::side);
    drawHalfName (g, side, "SIDE", reportColours::side.darker (0.6f));
    drawFloorBand (g, layout.midSideFloor, "FLOOR: " + juce::String ((int) floorDb) + " dBFS AND BELOW");
}

void drawCorrelation (juce::Graphics& g, const Measurement& m, juce::Rectangle<int> chart)
{
    const auto area = chart.toFloat();
    const auto yOf = [&] (float c) { return juce::jmap (c, 1.0f, -1.0f, area.getY(), area.getBottom()); };
    const auto threshold = juce::jlimit (-1.0f, 1.0f, m.phaseThreshold);

    g.setColour (chartFill);
    g.fillRect (area);
    g.setColour (inPhase.withAlpha (0.08f));
    g.fillRect (area.withBottom (yOf (0.0f)));
    g.setColour (outOfPhase.withAlpha (0.12f));
    g.fillRect (area.withTop (yOf (threshold)));
    drawTimeGrid (g, m, chart);

    for (const auto c : { 1.0f, 0.5f, 0.0f, -0.5f, -1.0f })
    {
        const auto y = juce::roundToInt (yOf (c));
        g.setColour (juce::exactlyEqual (c, 0.0f) ? subtleInk.withAlpha (0.5f) : grid);
        g.drawHorizontalLine (y, area.getX(), area.getRight());
        text (g, correlationText (c).replace (".00", "").replace ("0.50", "0.5"),
              { chart.getX() - axisWidth, y - 8, axisWidth - 6, 16 }, 11.0f, subtleInk, juce::Justification::centredRight);
    }

    // Silent stretches have no phase: shaded, and left out of the line.
    const auto all = gatherColumns (m, chart.getWidth(), [] (const Reading&) { return std::optional<float> (0.0f); });
    auto audible = gatherColumns (m, chart.getWidth(), [] (const Reading& r)
    {
        return verdictOf (r) == Verdict::silent ? std::optional<float>() : std::optional<float> (toCorrelation (r[Meter::correlation]));
    });

    // A block spanning several columns: they take its reading, or its silence.
    for (auto i = (int) all.size() - 1; --i >= 0;)
        if (all[(size_t) i].count == 0 && audible[(size_t) i].count == 0)
            audible[(size_t) i] = audible[(size_t) i + 1];

    for (size_t i = 0; i < audible.size();)
    {
        if (audible[i].count > 0) { ++i; continue; }

        auto end = i;

        while (end < audible.size() && audible[end].count == 0)
            ++end;

        const juce::Rectangle<float> silent (area.getX() + (float) i, area.getY(), (float) (end - i), area.getHeight());
        g.setColour (subtleInk.withAlpha (0.13f));
        g.fillRect (silent);

        if (silent.getWidth() > 60.0f)
            text (g, "SILENT", silent.toNearestInt().withHeight (chart.getHeight() / 2), 11.0f, subtleInk,
                  juce::Justification::centred, true);

        i = end;
    }

    juce::Path range, mean;
    bool drawing = false;

    for (size_t i = 0; i < audible.size(); ++i)
    {
        const auto& c = audible[i];

        if (c.count == 0)
        {
            drawing = false;
            continue;
        }

        const auto x = area.getX() + (float) i;
        range.addRectangle (x, yOf (c.highest), 1.0f, juce::jmax (1.0f, yOf (c.lowest) - yOf (c.highest)));

        if (drawing)
            mean.lineTo (x + 0.5f, yOf (c.mean()));
        else
            mean.startNewSubPath (x + 0.5f, yOf (c.mean()));

        drawing = true;
    }

    g.setColour (ink.withAlpha (0.22f));
    g.fillPath (range);
    strokeLine (g, mean, ink, 1.5f);

    const auto thresholdY = yOf (threshold);
    juce::Path thresholdLine;
    thresholdLine.startNewSubPath (area.getX(), thresholdY);
    thresholdLine.lineTo (area.getRight(), thresholdY);
    strokeLine (g, thresholdLine, outOfPhase, 1.2f, true);

    // The zones' names on plates of their own: a trace near +1 or the threshold runs right
    // through where they stand.
    const auto zoneName = [&g] (const juce::String& words, int x, int y, juce::Colour colour)
    {
        const juce::Rectangle<int> label (x, y, juce::roundToInt (textWidth (words, 11.0f, true)) + 10, 16);
        g.setColour (chartFill.withAlpha (0.85f));
        g.fillRoundedRectangle (label.toFloat(), 3.0f);
        text (g, words, label, 11.0f, colour, juce::Justification::centred, true);
    };

    zoneName ("IN PHASE", chart.getX() + 6, chart.getY() + 4, inPhase);
    zoneName ("OUT OF PHASE: BELOW " + correlationText (threshold), chart.getX() + 6, chart.getBottom() - 20, outOfPhase);
}

void drawLoudness (juce::Graphics& g, const Measurement& m, const RunSettings& settings, juce::Rectangle<int> chart)
{
    const Half half { chart.withTrimmedBottom (floorHeight).toFloat(), true, loudnessFloorLufs };
    drawHalfGrid (g, m, half, "LUFS");
    const auto& l = *m.loudness;

    if (settings.loudnessTarget)
    {
        const auto& t = *settings.loudnessTarget;
        const auto top = half.yOf ((float) (t.targetLufs + t.toleranceLu)), bottom = half.yOf ((float) (t.targetLufs - t.toleranceLu));
        const auto band = half.area.withTop (top).withBottom (juce::jmax (bottom, top + 1.0f));
        g.setColour (inPhase.withAlpha (0.12f));
        g.fillRect (band);

        // Its edges drawn too, so that a tight tolerance still reads as a band.
        g.setColour (inPhase.withAlpha (0.55f));
        g.drawHorizontalLine (juce::roundToInt (top), band.getX(), band.getRight());
        g.drawHorizontalLine (juce::roundToInt (bottom), band.getX(), band.getRight());

        // The label beside the band it names, on a plate of its own over whatever runs there.
        const auto words = "target " + juce::String (t.targetLufs, 1) + plusMinus + juce::String (t.toleranceLu, 1) + " LU";
        const auto width = juce::roundToInt (textWidth (words, 10.5f, true)) + 10;
        const juce::Rectangle<int> label ((int) band.getX() + 6, juce::roundToInt (band.getCentreY()) - 7, width, 14);
        g.setColour (chartFill.withAlpha (0.85f));
        g.fillRect (label);
        text (g, words, label, 10.5f, inPhase, juce::Justification::centred, true);
    }

    const auto xOf = [&] (juce::int64 sample)
    {
        return half.area.getX() + (float) ((double) sample / (double) juce::jmax ((juce::int64) 1, m.lengthInSamples) * half.area.getWidth());
    };

    // A few rows (a short input, a long interval) are marked as dots too: one row makes no line.
    const auto rowsAreFew = m.rows.size() * 40 < (size_t) half.area.getWidth();

    const auto lineThroughRows = [&] (auto valueOf, float thickness, juce::Path& dots)
    {
        juce::Path path;
        bool drawing = false;

        for (size_t i = 0; i < m.rowLoudness.size() && i < m.rows.size(); ++i)
        {
            const auto value = (float) valueOf (m.rowLoudness[i]);
            const auto visible = std::isfinite (value) && value > half.bottomDb;
            const auto point = juce::Point<float> (xOf (m.rows[i].endSample), half.yOf (visible ? value : half.bottomDb));

            if (visible && ! drawing)
                path.startNewSubPath (point);
            else if (visible || drawing)
                path.lineTo (point);

            if (visible && rowsAreFew)
                dots.addEllipse (juce::Rectangle<float> (thickness * 2.0f + 3.0f, thickness * 2.0f + 3.0f).withCentre (point));

            drawing = visible;
        }

        return path;
    };

    const std::pair<double RowLoudness::*, float> lines[] { { &RowLoudness::momentary, 1.2f }, { &RowLoudness::shortTerm, 2.2f } };

    for (const auto& [member, thickness] : lines)
    {
        const auto colour = member == &RowLoudness::momentary ? reportColours::momentary : reportColours::shortTerm;
        juce::Path dots;
        strokeLine (g, lineThroughRows ([member = member] (const RowLoudness& r) { return r.*member; }, thickness, dots), colour, thickness);
        g.setColour (colour);
        g.fillPath (dots);
    }

    if (std::isfinite (l.integrated) && l.integrated > half.bottomDb)
    {
        const auto y = half.yOf ((float) l.integrated);
        juce::Path line;
        line.startNewSubPath (half.area.getX(), y);
        line.lineTo (half.area.getRight(), y);
        strokeLine (g, line, ink, 1.2f, true);

        const auto words = "integrated " + loudnessText (l.integrated, "LUFS");
        const auto width = juce::roundToInt (textWidth (words, 11.0f, true)) + 10;
        const juce::Rectangle<int> label (chart.getRight() - width - 6, juce::roundToInt (y) - 17, width, 15);
        g.setColour (chartFill.withAlpha (0.85f));
        g.fillRect (label);
        text (g, words, label, 11.0f, ink, juce::Justification::centred, true);
    }

    drawFloorBand (g, chart.withTop (chart.getBottom() - floorHeight),
                   "FLOOR: " + juce::String ((int) loudnessFloorLufs) + " LUFS AND BELOW   (silence has no loudness)",
                   loudnessFloorLufs);
}

/** Ticks and times along the top of `labels`, which spans the charts' width. */
void drawTimeAxis (juce::Graphics& g, const Measurement& m, juce::Rectangle<int> labels)
{
    const auto duration = secondsAt (m, m.lengthInSamples);

    if (duration <= 0.0)
        return;

    const auto step = niceTimeStep (duration), minor = minorTimeStep (step);
    const auto xOf = [&] (double seconds) { return labels.getX() + juce::roundToInt (seconds / duration * labels.getWidth()); };

    g.setColour (subtleInk.withAlpha (0.6f));

    for (int k = 0; k * minor <= duration + 1.0e-9; ++k)
        g.drawVerticalLine (xOf (k * minor), (float) labels.getY(), (float) labels.getY() + 3.0f);

    for (int k = 0; k * step <= duration + 1.0e-9; ++k)
    {
        const auto x = xOf (k * step);
        g.setColour (subtleInk);
        g.drawVerticalLine (x, (float) labels.getY(), (float) labels.getY() + 6.0f);
        text (g, clockTime (k * step, timeDecimals (step)), { x - 40, labels.getY() + 5, 80, 16 }, 11.5f, subtleInk,
              juce::Justification::centred);
    }
}

/** Where the editor was taken: a line through every chart, and a tag under the time axis. */
void drawEditorMarker (juce::Graphics& g, const Measurement& m, const ReportLayout& layout, juce::int64 sample,
                       const std::vector<juce::Rectangle<int>>& charts)
{
    const auto x = (float) layout.levels.getX()
                     + (float) ((double) sample / (double) juce::jmax ((juce::int64) 1, m.lengthInSamples) * layout.levels.getWidth());

    for (const auto& chart : charts)
    {
        juce::Path line;
        line.startNewSubPath (x, (float) chart.getY());
        line.lineTo (x, (float) chart.getBottom());
        strokeLine (g, line, ink.withAlpha (0.7f), 1.2f);
    }

    const auto words = "EDITOR AT " + clockTime (secondsAt (m, sample), 3);
    const auto width = juce::roundToInt (textWidth (words, 11.0f, true)) + 14;
    const auto tagX = juce::jlimit (layout.levels.getX() - axisWidth, layout.levels.getRight() - width, juce::roundToInt (x) - width / 2);
    const juce::Rectangle<int> tag (tagX, layout.timeLabels.getBottom() + 2, width, 18);

    juce::Path pointer;
    pointer.addTriangle (x, (float) tag.getY() - 5.0f, x - 5.0f, (float) tag.getY(), x + 5.0f, (float) tag.getY());
    g.setColour (ink);
    g.fillPath (pointer);
    g.fillRoundedRectangle (tag.toFloat(), 4.0f);
    text (g, words, tag, 11.0f, background, juce::Justification::centred, true);
}

//==============================================================================
enum class Swatch { fill, levels, line, thickLine, dashedLine };

struct LegendItem
{
    juce::String label;
    juce::Colour colour;
    Swatch swatch;
    juce::Colour rms, outline;    // a levels swatch: the peak's light fill over the RMS, and its outline
};

/** Right-aligned in `area`. */
void drawLegend (juce::Graphics& g, juce::Rectangle<int> area, const std::vector<LegendItem>& items)
{
    auto x = area.getRight();

    for (auto item = items.rbegin(); item != items.rend(); ++item)
    {
        const auto labelWidth = juce::roundToInt (textWidth (item->label, 12.0f)) + 4;
        x -= labelWidth;
        text (g, item->label, { x, area.getY(), labelWidth, area.getHeight() }, 12.0f, ink);
        x -= 26;
        const auto y = (float) area.getCentreY();

        if (item->swatch == Swatch::fill)
        {
            g.setColour (item->colour);
            g.fillRect (juce::Rectangle<float> ((float) x, y - 5.0f, 20.0f, 10.0f));
        }
        else if (item->swatch == Swatch::levels)
        {
            g.setColour (item->colour);
            g.fillRect (juce::Rectangle<float> ((float) x, y - 6.0f, 20.0f, 5.0f));
            g.setColour (item->rms);
            g.fillRect (juce::Rectangle<float> ((float) x, y - 1.0f, 20.0f, 7.0f));
            g.setColour (item->outline);
            g.fillRect (juce::Rectangle<float> ((float) x, y - 6.5f, 20.0f, 1.3f));
        }
        else
        {
            juce::Path swatch;
            swatch.startNewSubPath ((float) x, y);
            swatch.lineTo ((float) x + 20.0f, y);
            strokeLine (g, swatch, item->colour, item->swatch == Swatch::thickLine ? 2.2f : item->swatch == Swatch::line ? 1.3f : 2.0f,
                        item->swatch == Swatch::dashedLine);
        }

        x -= 14;
    }
}

/** The chart's title, what it draws how, and its legend or a remark at the right. */
void drawChartTitle (juce::Graphics& g, juce::Rectangle<int> chart, int pageWidthNow, const juce::String& title,
                     const juce::String& explanation, const std::vector<LegendItem>& legend, const juce::String& aside = {})
{
    const juce::Rectangle<int> row (margin, chart.getY() - 26, pageWidthNow - 2 * margin, 20);
    text (g, title, row, 13.0f, ink, juce::Justification::centredLeft, true);
    text (g, explanation, row.withTrimmedLeft (juce::roundToInt (textWidth (title, 13.0f, true)) + 12), 12.0f, subtleInk);

    if (aside.isNotEmpty())
        text (g, aside, row, 12.0f, subtleInk, juce::Justification::centredRight);
    else
        drawLegend (g, row, legend);
}

void drawCard (juce::Graphics& g, const ReportCard& card, juce::Rectangle<int> area)
{
    g.setColour (cardFill);
    g.fillRoundedRectangle (area.toFloat(), 9.0f);
    g.setColour (grid);
    g.drawRoundedRectangle (area.toFloat().reduced (0.5f), 9.0f, 1.0f);

    auto inner = area.reduced (12, 8);
    text (g, card.title, inner.removeFromTop (20), 11.5f, accent, juce::Justification::centredLeft, true);
    inner.removeFromTop (2);

    for (const auto& figure : card.figures)
    {
        auto row = inner.removeFromTop (20);
        const auto labelWidth = juce::roundToInt (textWidth (figure.label, 12.0f)) + 8;
        const auto valueWidth = juce::jmin (row.getWidth() - labelWidth, juce::roundToInt (textWidth (figure.value, 13.5f, true)) + 4);
        text (g, figure.value, row.removeFromRight (valueWidth), 13.5f, figure.alarming ? alarm : ink,
              juce::Justification::centredRight, true);
        text (g, figure.label, row, 12.0f, subtleInk);
    }

    g.setColour (subtleInk);
    g.setFont (font (10.5f));
    g.drawFittedText (card.footnote, inner.withTop (area.getBottom() - 34).withBottom (area.getBottom() - 6),
                      juce::Justification::bottomLeft, 2, 1.0f);
}

void drawSummary (juce::Graphics& g, const ReportSummary& summary, juce::Rectangle<int> area)
{
    const auto numCards = (int) summary.cards.size();
    constexpr int gap = 12;
    const auto cardWidth = (area.getWidth() - gap * (numCards - 1)) / juce::jmax (1, numCards);

    for (int i = 0; i < numCards; ++i)
        drawCard (g, summary.cards[(size_t) i], area.withX (area.getX() + i * (cardWidth + gap)).withWidth (cardWidth));
}

void drawVerdict (juce::Graphics& g, const ReportSummary& summary, juce::Rectangle<int> row)
{
    if (summary.verdict.isEmpty())
        return;

    const auto width = juce::roundToInt (textWidth (summary.verdict, 12.5f, true)) + 24;
    const auto badge = row.removeFromRight (width).withSizeKeepingCentre (width, 24);
    const auto colour = summary.failed ? alarm : inPhase;
    g.setColour (colour.withAlpha (0.12f));
    g.fillRoundedRectangle (badge.toFloat(), 12.0f);
    g.setColour (colour);
    g.drawRoundedRectangle (badge.toFloat().reduced (0.5f), 12.0f, 1.0f);
    text (g, summary.verdict, badge, 12.5f, colour, juce::Justification::centred, true);
}

void drawEditor (juce::Graphics& g, const Measurement& m, const EditorPicture& picture, juce::Rectangle<int> area, int pageWidthNow)
{
    text (g, editorHeading (m, picture), { margin, area.getY() - 46, pageWidthNow - 2 * margin, 20 }, 13.0f, ink,
          juce::Justification::centredLeft, true);
    text (g, picture.note.isNotEmpty() ? picture.note
                                       : juce::String ("The plug-in's own window, photographed as a host shows it, holding its readings of that moment"),
          { margin, area.getY() - 26, pageWidthNow - 2 * margin, 18 }, 12.0f, picture.note.isNotEmpty() ? alarm : subtleInk);

    if (picture.image.isValid())
    {
        g.drawImageAt (picture.image, area.getX(), area.getY());
        return;
    }

    g.setColour (chartFill);
    g.fillRect (area);
    g.setColour (grid);
    g.drawRect (area);
    text (g, "No snapshot of the editor: " + picture.problem, area.reduced (24), 15.0f, subtleInk, juce::Justification::centred);
}
} // namespace

//==============================================================================
std::optional<EditorMoment> chooseEditorMoment (const Measurement& m)
{
    if (m.rows.empty())
        return {};

    // The loudest moment is where the largest momentary reading was taken, the figure the
    // summary names; the plug-in's state can be replayed only to a row's end, so the editor
    // shows the first row's end at or after it.
    if (m.loudness && m.loudness->measured && std::isfinite (m.loudness->maxMomentary) && m.loudness->maxMomentaryAt >= 0)
    {
        const auto at = m.loudness->maxMomentaryAt;
        const auto row = std::lower_bound (m.rows.begin(), m.rows.end(), at,
                                           [] (const TimedReading& r, juce::int64 sample) { return r.endSample < sample; });
        const auto index = (size_t) std::distance (m.rows.begin(), row == m.rows.end() ? row - 1 : row);
        return EditorMoment { index, m.rows[index].endSample, EditorMoment::Basis::momentaryLoudness, m.loudness->maxMomentary, at };
    }

    size_t row = 0;
    float highest = -1.0f;

    for (size_t i = 0; i < m.rows.size(); ++i)
        if (const auto peak = juce::jmax (m.rows[i].reading[Meter::peakL], m.rows[i].reading[Meter::peakR]); peak > highest)
        {
            highest = peak;
            row = i;
        }

    return EditorMoment { row, m.rows[row].endSample, EditorMoment::Basis::peakMeter, (double) toDecibels (highest) };
}

ReportSummary summariseForReport (const Measurement& m, const RunSettings& settings)
{
    ReportSummary summary;
    summary.cards = { loudnessCard (m, settings), truePeakCard (m, settings), samplePeakCard (m, settings),
                      phaseCard (m, settings), inputCard (m) };

    juce::StringArray crossed;
    const std::pair<bool, const char*> gates[]
    {
        { m.failedLoudnessGate,    "LOUDNESS" },
        { m.failedTruePeakGate,    "TRUE PEAK" },
        { m.failedLoudnessRangeGate, "LOUDNESS RANGE" },
        { m.failedMomentaryGate,   "MOMENTARY" },
        { m.failedShortTermGate,   "SHORT-TERM" },
        { m.failedClippedGate,     "CLIPPED SAMPLES" },
        { m.failedPeakGate,        "SAMPLE PEAK" },
        { m.failedNonFiniteGate,   "NAN OR INFINITE SAMPLES" },
        { m.failedOutOfPhaseGate,  "OUT OF PHASE" },
    };

    for (const auto& [failed, name] : gates)
        if (failed)
            crossed.add (name);

    const auto anyLimit = settings.loudnessTarget || settings.truePeakLimitDbtp || settings.peakLimitDbfs || settings.outOfPhaseLimitPercent
                       || settings.loudnessRangeLimitLu || settings.momentaryLimitLufs || settings.shortTermLimitLufs || settings.clippedLimit;
    summary.failed = ! crossed.isEmpty();
    summary.verdict = summary.failed ? "FAILED: " + crossed.joinIntoString (", ") : anyLimit ? juce::String ("PASSED EVERY GATE") : juce::String();
    return summary;
}

juce::String editorHeading (const Measurement& m, const EditorPicture& picture)
{
    if (! picture.moment)
        return "THE PLUG-IN'S EDITOR AT " + clockTime (secondsAt (m, m.lengthInSamples), 3) + ", THE END OF THE INPUT";

    const auto& moment = *picture.moment;
    const auto why = moment.basis == EditorMoment::Basis::momentaryLoudness
                       ? (moment.readAt == moment.endSample ? juce::String ("THE LOUDEST MOMENT")
                                                            : "JUST AFTER THE LOUDEST MOMENT, " + clockTime (secondsAt (m, moment.readAt), 3))
                           + ": MOMENTARY LOUDNESS " + loudnessText (moment.value, "LUFS")
                       : "THE HIGHEST PEAK METER READING, " + decibelsText (moment.value);

    return "THE PLUG-IN'S EDITOR AT " + clockTime (secondsAt (m, moment.endSample), 3) + ", " + why;
}

ReportLayout layOutReport (const Measurement& m, juce::Rectangle<int> editorSize)
{
    ReportLayout layout;
    layout.width = juce::jmax (pageWidth, editorSize.getWidth() + 2 * margin);
    const auto chartX = margin + axisWidth, chartWidth = layout.width - chartX - margin;

    layout.summary = { margin, 78, layout.width - 2 * margin, summaryHeight };

    const auto split = [chartX, chartWidth] (int top, int halfHeight, juce::Rectangle<int>& upper, juce::Rectangle<int>& band,
                                             juce::Rectangle<int>& lower)
    {
        upper = { chartX, top, chartWidth, halfHeight };
        band = { chartX, upper.getBottom(), chartWidth, floorHeight };
        lower = { chartX, band.getBottom(), chartWidth, halfHeight };
        return upper.getUnion (lower);
    };

    layout.levels = split (layout.summary.getBottom() + titleGap, levelHalfHeight, layout.leftLevels, layout.levelFloor, layout.rightLevels);
    layout.levelTimeLabels = { chartX, layout.levels.getBottom(), chartWidth, 22 };
    layout.midSide = split (layout.levelTimeLabels.getBottom() + titleGap, midSideHalfHeight, layout.midLevels, layout.midSideFloor, layout.sideLevels);
    layout.correlation = { chartX, layout.midSide.getBottom() + titleGap, chartWidth, correlationHeight };
    auto lastChart = layout.correlation;

    if (m.loudness && m.loudness->measured)
    {
        layout.loudness = { chartX, layout.correlation.getBottom() + titleGap, chartWidth, loudnessHeight };
        lastChart = layout.loudness;
    }

    layout.timeLabels = { chartX, lastChart.getBottom(), chartWidth, 22 };
    const auto editorTop = layout.timeLabels.getBottom() + 28 + 64;
    layout.editor = editorSize.withPosition ((layout.width - editorSize.getWidth()) / 2, editorTop);
    layout.height = layout.editor.getBottom() + margin;
    return layout;
}

juce::Image drawReport (const Measurement& m, const RunSettings& settings, const EditorPicture& picture)
{
    const auto editorSize = picture.image.isValid() ? picture.image.getBounds() : juce::Rectangle<int> (760, 636);
    const auto layout = layOutReport (m, editorSize);
    const auto summary = summariseForReport (m, settings);

    juce::Image image (juce::Image::RGB, layout.width, layout.height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (background);

    const juce::Rectangle<int> titleRow (margin, 16, layout.width - 2 * margin, 28);
    drawVerdict (g, summary, titleRow);
    text (g, "Quorlen meter report: " + m.name, titleRow.withTrimmedRight (260), 21.0f, ink, juce::Justification::centredLeft, true);
    text (g, m.description + "   |   Peak Hold " + settings.peakHold + ", Decay Speed " + settings.decaySpeed
               + ", blocks of " + juce::String (settings.blockSize) + " samples",
          { margin, 46, layout.width - 2 * margin, 20 }, 13.0f, subtleInk);

    drawSummary (g, summary, layout.summary);

    drawChartTitle (g, layout.levels, layout.width, "LEVELS  (dBFS)", "peak: light, outlined; RMS: dark",
                    { { "left, above the floor", reportColours::leftPeak, Swatch::levels, reportColours::leftRms, reportColours::leftOutline },
                      { "right, below it", reportColours::rightPeak, Swatch::levels, reportColours::rightRms, reportColours::rightOutline },
                      { "held peak", reportColours::heldPeak, Swatch::dashedLine, {}, {} } });
    drawLevels (g, m, layout);

    drawChartTitle (g, layout.midSide, layout.width, "MID / SIDE  (dBFS)", "RMS",
                    { { "mid (L + R) / 2, above the floor", reportColours::mid, Swatch::fill, {}, {} },
                      { "side (L - R) / 2, below it", reportColours::side, Swatch::fill, {}, {} } });
    drawMidSide (g, m, layout);

    drawChartTitle (g, layout.correlation, layout.width, "CORRELATION", "line: mean over each pixel's time; band: its range", {},
                    "time out of phase: " + juce::String (m.summary.outOfPhasePercent, 1) + " %");
    drawCorrelation (g, m, layout.correlation);

    std::vector<juce::Rectangle<int>> charts { layout.leftLevels, layout.rightLevels, layout.midLevels, layout.sideLevels, layout.correlation };

    if (! layout.loudness.isEmpty())
    {
        drawChartTitle (g, layout.loudness, layout.width, "LOUDNESS  (LUFS)", "by quorlen-meter, at each row",
                        { { "momentary (400 ms)", reportColours::momentary, Swatch::line, {}, {} },
                          { "short-term (3 s)", reportColours::shortTerm, Swatch::thickLine, {}, {} },
                          { "integrated", ink, Swatch::dashedLine, {}, {} } });
        drawLoudness (g, m, settings, layout.loudness);
        charts.push_back (layout.loudness.withTrimmedBottom (floorHeight));
    }

    for (const auto& chart : charts)
    {
        g.setColour (subtleInk.withAlpha (0.45f));
        g.drawRect (chart);
    }

    drawTimeAxis (g, m, layout.levelTimeLabels);
    drawTimeAxis (g, m, layout.timeLabels);
    drawEditorMarker (g, m, layout, picture.moment ? picture.moment->endSample : m.lengthInSamples, charts);

    drawEditor (g, m, picture, layout.editor, layout.width);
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
