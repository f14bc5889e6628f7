// The report picture: the summary panel's figures, the moment its editor shows, and the level
// charts' colours where meters and channels meet. The page is composed by the tool's own report
// code, compiled in here; the editor's moment is checked end to end through the tool.
#include "MeterTestSupport.h"

#include "Report.h"

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

namespace quorlen::test::meter
{
namespace
{
using namespace quorlen::meter;

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

/** A meter value as the plug-in publishes it, from dBFS. */
float published (double dB)
{
    return (float) ((dB + 120.0) / 120.0);
}

Reading levelsReading (double peak, double rms, double hold)
{
    Reading r;
    r.values = { published (peak), published (peak), published (rms), published (rms), 1.0f,
                 published (rms), published (-120.0), published (hold), published (hold) };
    return r;
}

/** Ten seconds of stereo at 48 kHz with one row every second; figures set by each case. */
Measurement tenSeconds()
{
    Measurement m;
    m.name = "/deliveries/take 3.wav";
    m.description = "WAV, 24-bit, 48000 Hz, stereo, 0:10.000";
    m.sampleRate = 48000.0;
    m.lengthInSamples = 480000;
    m.fileChannels = 2;

    for (juce::int64 end = 48000; end <= m.lengthInSamples; end += 48000)
    {
        m.rows.push_back ({ end, levelsReading (-20.0, -26.0, -18.0) });
        m.rowSamplePeaks.push_back ({ 0.1, 0.1 });
    }

    m.summary.outOfPhasePercent = 12.34;
    m.summary.minCorrelation = -1.0f;
    m.summary.meanCorrelation = 0.25f;
    m.summary.silentPercent = 5.0;
    m.phaseThreshold = -0.3f;
    m.samples.peak = { 0.5, 0.25 };
    return m;
}

LoudnessFacts loudnessFacts()
{
    LoudnessFacts l;
    l.measured = true;
    l.integrated = -23.04;
    l.range = 4.26;
    l.maxMomentary = -15.26;
    l.maxShortTerm = -18.71;
    l.truePeak = { 0.5, 0.125 };
    return l;
}

const ReportFigure* findFigure (const ReportSummary& summary, const juce::String& card, const juce::String& label)
{
    for (const auto& c : summary.cards)
        if (c.title.startsWith (card))
            for (const auto& figure : c.figures)
                if (figure.label == label)
                    return &figure;

    return nullptr;
}

juce::String footnoteOf (const ReportSummary& summary, const juce::String& card)
{
    for (const auto& c : summary.cards)
        if (c.title.startsWith (card))
            return c.footnote;

    return "(no card " + card + ")";
}

//==============================================================================
struct SummaryCase
{
    const char* description;
    std::function<void (Measurement&, RunSettings&)> set;
    const char* card;
    const char* label;
    const char* value;
    bool alarming;
};

TEST (Verdicts, EachCorrelationReadsTheEditorsVerdictUpToTheNearestFloatsOnEitherSideOfEachEdge)
{
    // The table's, CSV's and JSON's verdict column must say what the editor says for the same
    // published correlation: neutral on the edges themselves, and not one float beyond them.
    const struct { float correlation; Verdict verdict; } cases[] {
        { 0.495f, Verdict::neutral },     { std::nextafter (0.495f, 0.0f), Verdict::outOfPhase },
        { std::nextafter (0.495f, 1.0f), Verdict::neutral },
        { 0.505f, Verdict::neutral },     { std::nextafter (0.505f, 1.0f), Verdict::inPhase },
        { std::nextafter (0.505f, 0.0f), Verdict::neutral },
        { 0.0f, Verdict::outOfPhase },    { 1.0f, Verdict::inPhase },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.correlation, 9).toStdString());
        auto r = levelsReading (-20.0, -26.0, -18.0);
        r.values[(size_t) Meter::correlation] = c.correlation;
        EXPECT_STREQ (verdictText (verdictOf (r)), verdictText (c.verdict));

        // Both channels silent: no phase at all, whatever the correlation meter reads.
        r.values[(size_t) Meter::rmsL] = r.values[(size_t) Meter::rmsR] = 0.0f;
        EXPECT_EQ (verdictOf (r), Verdict::silent);
    }
}

TEST (ReportSummary, EachFigureOnThePageIsTheMeasurementsOwnRoundedAsTheTextSummaryRoundsIt)
{
    const auto withLoudness = [] (Measurement& m, RunSettings&) { m.loudness = loudnessFacts(); };
    const auto none = [] (Measurement&, RunSettings&) {};

    const SummaryCase cases[]
    {
        { "integrated loudness",          withLoudness, "LOUDNESS", "Integrated",     "-23.0 LUFS", false },
        { "loudness range",               withLoudness, "LOUDNESS", "Range",          "4.3 LU",    false },
        { "largest momentary loudness",   withLoudness, "LOUDNESS", "Max momentary",  "-15.3 LUFS", false },
        { "largest short-term loudness",  withLoudness, "LOUDNESS", "Max short-term", "-18.7 LUFS", false },
        { "silence has no loudness",
          [] (Measurement& m, RunSettings&) { m.loudness = LoudnessFacts {}; m.loudness->measured = true; },
          "LOUDNESS", "Integrated", "-inf LUFS", false },
        { "loudness outside its target",
          [] (Measurement& m, RunSettings& s) { m.loudness = loudnessFacts(); s.loudnessTarget = LoudnessTarget { -16.0, 1.0 }; m.failedLoudnessGate = true; },
          "LOUDNESS", "Integrated", "-23.0 LUFS", true },
        { "loudness not asked for",       none,         "LOUDNESS", "Integrated",     "not measured", false },
        { "true peak not asked for",      none,         "TRUE PEAK", "Left, right",   "not measured", false },

        // Left and right differ, so a swap shows.
        { "true peak, left",              withLoudness, "TRUE PEAK", "Left",  "-6.02 dBTP",  false },
        { "true peak, right",             withLoudness, "TRUE PEAK", "Right", "-18.06 dBTP", false },
        { "true peak above its limit on the left only, left",
          [] (Measurement& m, RunSettings& s) { m.loudness = loudnessFacts(); s.truePeakLimitDbtp = -10.0; m.failedTruePeakGate = true; },
          "TRUE PEAK", "Left", "-6.02 dBTP", true },
        { "true peak above its limit on the left only, right",
          [] (Measurement& m, RunSettings& s) { m.loudness = loudnessFacts(); s.truePeakLimitDbtp = -10.0; m.failedTruePeakGate = true; },
          "TRUE PEAK", "Right", "-18.06 dBTP", false },

        { "sample peak, left",            none, "SAMPLE PEAK", "Left",  "-6.02 dBFS",  false },
        { "sample peak, right",           none, "SAMPLE PEAK", "Right", "-12.04 dBFS", false },
        { "an infinite sample",
          [] (Measurement& m, RunSettings&) { m.samples.peak[1] = std::numeric_limits<double>::infinity(); },
          "SAMPLE PEAK", "Right", "+inf dBFS", false },
        { "a silent channel",
          [] (Measurement& m, RunSettings&) { m.samples.peak[0] = 0.0; },
          "SAMPLE PEAK", "Left", "-inf dBFS", false },
        { "clipped samples",
          [] (Measurement& m, RunSettings&) { m.samples.clipped = { 3, 0 }; },
          "SAMPLE PEAK", "Clipped L / R", "3 / 0", true },
        { "NaN and infinite samples, even when allowed",
          [] (Measurement& m, RunSettings& s) { m.samples.nans = { 2, 1 }; m.samples.infinities = { 0, 4 }; s.allowNonFinite = true; },
          "SAMPLE PEAK", "NaN, inf", "3, 4", true },

        { "time out of phase",            none, "PHASE", "Time out of phase",  "12.3 %", false },
        { "the threshold it is counted below",
          [] (Measurement& m, RunSettings&) { m.phaseThreshold = -0.5f; },
          "PHASE", "Counted below", "-0.50", false },
        { "lowest and mean correlation",  none, "PHASE", "Min, mean", "-1.00, +0.25", false },
        { "silent throughout",
          [] (Measurement& m, RunSettings&) { m.summary.minCorrelation = m.summary.meanCorrelation = std::nanf (""); },
          "PHASE", "Correlation", "silent throughout", false },
        { "out of phase for longer than allowed",
          [] (Measurement& m, RunSettings& s) { s.outOfPhaseLimitPercent = 5.0; m.failedOutOfPhaseGate = true; },
          "PHASE", "Time out of phase", "12.3 %", true },

        { "the file's name without its folder", none, "INPUT", "File", "take 3.wav", false },
        { "duration",                     none, "INPUT", "Duration", "0:10.000", false },
        { "two hours and a half second",
          [] (Measurement& m, RunSettings&) { m.lengthInSamples = 48000 * 7200 + 24000; },
          "INPUT", "Duration", "2:00:00.500", false },
        { "rate",
          [] (Measurement& m, RunSettings&) { m.sampleRate = 44100.0; m.lengthInSamples = 441000; },
          "INPUT", "Rate", "44100 Hz", false },
        { "two channels of six",
          [] (Measurement& m, RunSettings&) { m.fileChannels = 6; m.channels = { 3, 4 }; },
          "INPUT", "Channels", "3 and 4 of 6", false },
        { "a mono file",
          [] (Measurement& m, RunSettings&) { m.fileChannels = 1; },
          "INPUT", "Channels", "mono", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        auto m = tenSeconds();
        RunSettings settings;
        c.set (m, settings);

        const auto summary = summariseForReport (m, settings);
        const auto* figure = findFigure (summary, c.card, c.label);
        ASSERT_NE (figure, nullptr) << c.card << " / " << c.label;
        EXPECT_EQ (figure->value, juce::String (c.value));
        EXPECT_EQ (figure->alarming, c.alarming);
    }
}

TEST (ReportSummary, TheBadgeNamesTheGatesCrossedAndTheFootnotesSayWhyAFigureIsMissing)
{
    struct Case
    {
        const char* description;
        std::function<void (Measurement&, RunSettings&)> set;
        const char* verdict;
    };

    const Case verdicts[]
    {
        { "no gate set", [] (Measurement&, RunSettings&) {}, "" },
        { "every gate passed", [] (Measurement&, RunSettings& s) { s.peakLimitDbfs = -1.0; }, "PASSED EVERY GATE" },
        { "two crossed",
          [] (Measurement& m, RunSettings& s) { s.loudnessTarget = LoudnessTarget {}; s.truePeakLimitDbtp = -1.0;
                                                m.failedLoudnessGate = m.failedTruePeakGate = true; },
          "FAILED: LOUDNESS, TRUE PEAK" },
        { "the delivery gates crossed",
          [] (Measurement& m, RunSettings& s) { s.loudnessRangeLimitLu = 10.0; s.momentaryLimitLufs = -10.0; s.shortTermLimitLufs = -18.0;
                                                s.clippedLimit = 0; m.failedLoudnessRangeGate = m.failedMomentaryGate = true;
                                                m.failedShortTermGate = m.failedClippedGate = true; },
          "FAILED: LOUDNESS RANGE, MOMENTARY, SHORT-TERM, CLIPPED SAMPLES" },
        { "a delivery gate alone, passed", [] (Measurement&, RunSettings& s) { s.clippedLimit = 0; }, "PASSED EVERY GATE" },
        // The non-finite gate is on unless allowed, with no limit to set.
        { "NaN samples with no limit set", [] (Measurement& m, RunSettings&) { m.failedNonFiniteGate = true; },
          "FAILED: NAN OR INFINITE SAMPLES" },
    };

    for (const auto& c : verdicts)
    {
        SCOPED_TRACE (c.description);
        auto m = tenSeconds();
        RunSettings settings;
        c.set (m, settings);
        const auto summary = summariseForReport (m, settings);
        EXPECT_EQ (summary.verdict, juce::String (c.verdict));
        EXPECT_EQ (summary.failed, juce::String (c.verdict).startsWith ("FAILED"));
    }

    auto m = tenSeconds();
    EXPECT_TRUE (footnoteOf (summariseForReport (m, {}), "LOUDNESS").contains ("--loudness"));

    m.loudness = LoudnessFacts {};
    m.loudness->whyNot = "libebur128 does not take 3072000 Hz";
    EXPECT_EQ (footnoteOf (summariseForReport (m, {}), "LOUDNESS"), m.loudness->whyNot);

    m.loudness = loudnessFacts();
    m.loudness->channelsCounted = 1;
    EXPECT_TRUE (footnoteOf (summariseForReport (m, {}), "LOUDNESS").contains ("mono"));
}

//==============================================================================
struct MomentCase
{
    const char* description;
    std::optional<std::pair<double, juce::int64>> loudest;   // the largest momentary loudness and the sample it was read at;
                                                            // none when loudness was not measured
    std::vector<std::pair<double, double>> peaks;  // the peak meters' dBFS, left and right, per row
    size_t expectedRow;
    EditorMoment::Basis expectedBasis;
};

TEST (ReportMoment, TheEditorIsTakenAtTheRowEndAfterTheLargestMomentaryReadingAndTheHeadingSaysWhen)
{
    const auto quiet = std::pair (-40.0, -40.0);
    const auto loud = std::pair (-1.0, -1.0);
    const MomentCase cases[]
    {
        // The rows end every second: the largest reading between two is shown at the next row's end,
        // whatever the rows' own readings or peaks.
        { "read between rows: the row after it",      std::pair (-12.0, (juce::int64) 72000),  { quiet, quiet, loud, quiet }, 1, EditorMoment::Basis::momentaryLoudness },
        { "read at a row's end: that row",            std::pair (-12.0, (juce::int64) 96000),  { loud, quiet, quiet, quiet }, 1, EditorMoment::Basis::momentaryLoudness },
        { "read in the first row",                    std::pair (-12.0, (juce::int64) 1),      { quiet, loud, quiet }, 0, EditorMoment::Basis::momentaryLoudness },
        { "read after the last row: the last row",    std::pair (-12.0, (juce::int64) 200000), { quiet, quiet }, 1, EditorMoment::Basis::momentaryLoudness },
        { "no loudness anywhere: the peak meter decides",
          std::pair (minusInfinity, (juce::int64) -1), { quiet, { -3.0, -9.0 } }, 1, EditorMoment::Basis::peakMeter },
        { "loudness not measured: the higher peak of either channel, the earliest of equals",
          std::nullopt, { { -6.0, -20.0 }, { -20.0, -2.0 }, { -2.0, -20.0 } }, 1, EditorMoment::Basis::peakMeter },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        auto m = tenSeconds();
        m.rows.resize (c.peaks.size());

        for (size_t i = 0; i < c.peaks.size(); ++i)
        {
            m.rows[i].endSample = (juce::int64) (i + 1) * 48000;
            m.rows[i].reading.values[(size_t) Meter::peakL] = published (c.peaks[i].first);
            m.rows[i].reading.values[(size_t) Meter::peakR] = published (c.peaks[i].second);
        }

        if (c.loudest)
        {
            m.loudness = loudnessFacts();
            std::tie (m.loudness->maxMomentary, m.loudness->maxMomentaryAt) = *c.loudest;

            // The rows' own readings are lower: the largest of them is not the loudest moment.
            for (size_t i = 0; i < c.peaks.size(); ++i)
                m.rowLoudness.push_back ({ -30.0 + (double) i, -30.0, -30.0, {} });
        }

        const auto moment = chooseEditorMoment (m);
        ASSERT_TRUE (moment.has_value());
        EXPECT_EQ (moment->row, c.expectedRow);
        EXPECT_EQ (moment->endSample, m.rows[c.expectedRow].endSample);
        EXPECT_EQ (moment->basis, c.expectedBasis);

        if (c.expectedBasis == EditorMoment::Basis::momentaryLoudness)
        {
            EXPECT_EQ (moment->value, c.loudest->first);
        }
    }

    auto m = tenSeconds();
    m.loudness = loudnessFacts();
    m.loudness->maxMomentary = -8.14;
    m.loudness->maxMomentaryAt = 7 * 48000;

    EditorPicture picture;
    picture.moment = chooseEditorMoment (m);
    EXPECT_EQ (editorHeading (m, picture), "THE PLUG-IN'S EDITOR AT 0:07.000, THE LOUDEST MOMENT: MOMENTARY LOUDNESS -8.1 LUFS");

    m.loudness->maxMomentaryAt = 6 * 48000 + 24000;
    picture.moment = chooseEditorMoment (m);
    EXPECT_EQ (editorHeading (m, picture),
               "THE PLUG-IN'S EDITOR AT 0:07.000, JUST AFTER THE LOUDEST MOMENT, 0:06.500: MOMENTARY LOUDNESS -8.1 LUFS");

    picture.moment.reset();
    EXPECT_TRUE (editorHeading (m, picture).contains ("AT 0:10.000, THE END OF THE INPUT"));

    m.rows.clear();
    EXPECT_FALSE (chooseEditorMoment (m).has_value());
}

//==============================================================================
// The level charts. Each case draws a whole input of one reading and says which colours must and
// must not show in which part of the page.

enum class Region { left, right, mid, side };

struct ColourExpectation
{
    Region region;
    juce::Colour colour;
    bool shows;
};

struct ChartCase
{
    const char* description;
    Reading reading;
    std::vector<ColourExpectation> expectations;
    bool drawsNothing = false;   // the level charts as they are with no readings at all
};

juce::Rectangle<int> regionOf (const ReportLayout& layout, Region region)
{
    const auto area = region == Region::left  ? layout.leftLevels
                    : region == Region::right ? layout.rightLevels
                    : region == Region::mid   ? layout.midLevels
                                              : layout.sideLevels;

    // The part right of the half's name, which is written in the channel's colour.
    return area.withTrimmedLeft (area.getWidth() / 5).reduced (0, 1);
}

/** Pixels in `area` of `colour` itself, give or take what anti-aliasing leaves of it. */
int countPixelsOf (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    int count = 0;

    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);

            if (std::abs (p.getRed() - colour.getRed()) <= 8 && std::abs (p.getGreen() - colour.getGreen()) <= 8
                  && std::abs (p.getBlue() - colour.getBlue()) <= 8)
                ++count;
        }

    return count;
}

TEST (ReportCharts, EveryMeterOfEachChannelShowsWhereTheyMeetAndNothingIsDrawnAlongTheFloor)
{
    using namespace reportColours;

    // Levels whose lines run along the middle of a pixel row of a 132-pixel half down to -72 dBFS,
    // so their colour shows whole in at least one row.
    const auto onPixelRow = [] (int row) { return -72.0 * (row + 0.5) / 132.0; };
    const auto peak = onPixelRow (10), rms = onPixelRow (40), hold = onPixelRow (4), square = onPixelRow (20);

    const auto leftAlone = [&]
    {
        auto r = levelsReading (peak, rms, hold);

        for (auto meter : { Meter::peakR, Meter::rmsR, Meter::holdR })
            r.values[(size_t) meter] = 0.0f;

        r.values[(size_t) Meter::sideRms] = r.values[(size_t) Meter::midRms];
        return r;
    }();

    Reading silence;
    silence.values = {};
    silence.values[(size_t) Meter::correlation] = 0.5f;

    const std::vector<ChartCase> cases
    {
        { "left and right alike: each in its own half and colours",
          levelsReading (peak, rms, hold),
          { { Region::left, leftPeak, true }, { Region::left, leftRms, true }, { Region::left, leftOutline, true },
            { Region::left, heldPeak, true }, { Region::right, rightPeak, true }, { Region::right, rightRms, true },
            { Region::right, rightOutline, true }, { Region::right, heldPeak, true },
            { Region::left, rightRms, false }, { Region::right, leftRms, false },
            { Region::mid, mid, true }, { Region::side, side, false } } },

        // A square wave: peak, RMS and held peak read the same. The held peak is dashed, so the
        // peak's outline shows between its dashes; the RMS fill reaches the same edge.
        { "peak, RMS and held peak equal",
          levelsReading (square, square, square),
          { { Region::left, leftRms, true }, { Region::left, leftOutline, true }, { Region::left, heldPeak, true },
            { Region::right, rightRms, true }, { Region::right, rightOutline, true }, { Region::right, heldPeak, true } } },

        { "the left channel alone: the right half stays empty, mid and side alike",
          leftAlone,
          { { Region::left, leftRms, true }, { Region::right, rightPeak, false }, { Region::right, rightRms, false },
            { Region::right, rightOutline, false }, { Region::right, heldPeak, false },
            { Region::mid, mid, true }, { Region::side, side, true } } },

        // The meters read -120 dBFS: no line may run along the chart's bottom as if it were a level.
        { "silence draws nothing above the floor", silence, {}, true },
    };

    const auto withReadings = [] (const Reading* reading)
    {
        auto m = tenSeconds();

        for (juce::int64 end = 512; reading != nullptr && end <= m.lengthInSamples; end += 512)
            m.trace.push_back ({ end, *reading });

        return m;
    };

    const auto nothing = withReadings (nullptr);
    const auto empty = drawReport (nothing, {}, {});
    const auto layout = layOutReport (nothing, { 760, 636 });
    ASSERT_EQ (layout.leftLevels.getHeight(), 132);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const auto image = drawReport (withReadings (&c.reading), {}, {});
        ASSERT_EQ (image.getBounds(), juce::Rectangle<int> (layout.width, layout.height));

        for (const auto& e : c.expectations)
        {
            const auto area = regionOf (layout, e.region);
            const auto count = countPixelsOf (image, area, e.colour);
            SCOPED_TRACE ("region " + juce::String ((int) e.region) + ", colour " + e.colour.toDisplayString (false).toStdString());

            if (e.shows)
                EXPECT_GE (count, area.getWidth() / 4);   // a dashed line shows in more than a quarter of the columns
            else
                EXPECT_EQ (count, 0);
        }

        if (! c.drawsNothing)
            continue;

        int differing = 0;

        for (const auto& area : { layout.leftLevels, layout.rightLevels, layout.midLevels, layout.sideLevels })
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                    differing += image.getPixelAt (x, y) == empty.getPixelAt (x, y) ? 0 : 1;

        EXPECT_EQ (differing, 0);
    }
}

//==============================================================================
// End to end: the tool's picture of a file loud in the middle and fading out at its end.

/** Runs a shell command line; paths in it are quoted with single quotes. */
ProcessResult runShell (const juce::String& commandLine)
{
    ChildProcessRun run ("sh", { "-c", commandLine });
    EXPECT_TRUE (run.started());
    return run.waitForExit();
}

juce::String quoted (const juce::File& file)  { return "'" + file.getFullPathName() + "'"; }

/** Where the editor's RMS L bar ends: its fill colour, from x = 146 over 360 pixels at y = 328. */
int rmsLeftBarEnd (const juce::Image& report)
{
    const auto editorX = (report.getWidth() - 760) / 2;
    const auto editorY = report.getHeight() - 24 - 636;
    const juce::Colour barColour (0xff6686ad);
    int end = 146;

    for (int x = 146; x < 146 + 360; ++x)
        if (report.getPixelAt (editorX + x, editorY + 328).getARGB() == barColour.getARGB())
            end = x + 1;

    return end;
}

struct MomentRunCase
{
    const char* description;
    const char* commandLine;     // METER, LOUD (the WAV), OGG, MP3 and REPORT stand for quoted paths
    bool needsFfmpeg;
};

TEST (ReportMoment, TheEditorShowsThePluginsReadingsAtTheLoudMiddleNotTheFadeAtTheEnd)
{
    ScratchFolder folder;
    const auto wav = folder.file ("loud middle.wav");

    // Four seconds: a quiet second, a loud one (a sine at 0.7, -6.1 dBFS RMS), and two seconds
    // fading to nothing: at the end the RMS bar is about half as long as at the loud second.
    writeAudio (wav, makeSignal (2, 4 * 48000, [] (int, int i)
    {
        const auto seconds = i / 48000.0;
        const auto amplitude = seconds < 1.0 ? 0.03 : seconds < 2.0 ? 0.7 : 0.2 * (4.0 - seconds) / 2.0;
        return (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / 48000.0));
    }), 48000.0, Encoding::wav24);

    const auto loudRmsDb = 20.0 * std::log10 (0.7 / std::sqrt (2.0));
    const auto expectedEnd = 146 + (int) std::lround ((loudRmsDb + 120.0) / 120.0 * 360.0);

    const MomentRunCase cases[]
    {
        { "a WAV file, the peak meter deciding",               "METER --summary --report REPORT LOUD",               false },
        { "a WAV file, its momentary loudness deciding",       "METER --summary --loudness --report REPORT LOUD",    false },
        { "standard input, read again from its copy",          "cat LOUD | METER --summary --report REPORT -",       false },
        { "Ogg Vorbis, read again through libsndfile",         "METER --summary --report REPORT OGG",                false },
        { "MP3, read again through libmpg123",                 "METER --summary --loudness --report REPORT MP3",     true },
    };

    const auto ogg = folder.file ("loud middle.ogg"), mp3 = folder.file ("loud middle.mp3");
    ASSERT_EQ (runShell ("sox " + quoted (wav) + " " + quoted (ogg)).exitStatus, 0);

    if (hasFfmpeg())
    {
        ASSERT_EQ (runShell ("ffmpeg -v error -i " + quoted (wav) + " -b:a 256k " + quoted (mp3)).exitStatus, 0);
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);

        if (c.needsFfmpeg && ! hasFfmpeg())
            continue;

        const auto report = folder.file ("report.png");
        report.deleteFile();
        const auto result = runShell (juce::String (c.commandLine).replace ("METER", "'" + meterPath() + "'")
                                        .replace ("REPORT", quoted (report)).replace ("LOUD", quoted (wav))
                                        .replace ("OGG", quoted (ogg)).replace ("MP3", quoted (mp3)));

        // The tool says on standard error when its second pass read the moment otherwise.
        expectOutcome (result, 0, nullptr);

        const auto image = juce::ImageFileFormat::loadFrom (report);
        ASSERT_TRUE (image.isValid());
        EXPECT_NEAR (rmsLeftBarEnd (image), expectedEnd, 3);
    }
}

} // namespace
} // namespace quorlen::test::meter
