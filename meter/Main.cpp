// quorlen-meter: measures audio files through the built Quorlen bundle, as a host would, so its
// figures are the plug-in's own.
#include "AudioInput.h"
#include "BundleLocation.h"
#include "EditorSnapshot.h"
#include "HostedPlugin.h"
#include "Measurement.h"
#include "Options.h"
#include "Outputs.h"
#include "Progress.h"
#include "Report.h"
#include "X11Display.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace quorlen::meter
{

namespace
{
enum ExitStatus
{
    allPassed = 0,
    gateFailed = 1,
    somethingFailed = 2,
    cannotStart = 3,
    signalBase = 128        // ended by a signal: 128 + its number, as a shell reports it
};

/** The signal that asked the run to stop, or 0. */
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void requestStop (int signal)
{
    stopSignal = signal;
}

/** Installed after JUCE's initialiser, which sets a SIGINT handler of its own: an interrupted
    run stops between blocks, so no temporary output file outlives it. Writing to a closed pipe
    fails the write instead of ending the process. */
void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset (&action.sa_mask);
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGHUP, &action, nullptr);
    std::signal (SIGPIPE, SIG_IGN);
}

/** Where the table, summaries and report lines go: standard error when --csv - or --json -
    takes standard output, so what a script reads there is only the CSV or JSON. */
std::FILE* textOut = stdout;

void print (const juce::String& text)
{
    std::fputs (text.toRawUTF8(), textOut);
}

void complain (const juce::String& text)
{
    std::fputs (("quorlen-meter: " + text + "\n").toRawUTF8(), stderr);
}

/** Xlib's own handler for a broken X connection ends the process with status 1, which reads as a
    crossed gate. */
void onLostDisplay()
{
    // An interruption has said so already; the display usually went with it.
    if (stopSignal != 0)
        ::_exit (signalBase + stopSignal);

    complain ("lost the connection to the X display");
    ::_exit (somethingFailed);
}

juce::File defaultBundle()
{
    return findDefaultBundle();
}

/** Applies --peak-hold and --decay through the host. Returns an error text or nothing. */
juce::String applySettings (HostedPlugin& plugin, const Options& options)
{
    const std::pair<const std::optional<double>&, const char*> settings[]
    {
        { options.peakHoldSeconds, "--peak-hold" },
        { options.decayDbPerSecond, "--decay" },
    };

    for (int index = 0; index < 2; ++index)
        if (const auto& value = settings[index].first)
            if (auto error = plugin.setPlainValue (index, *value); error.isNotEmpty())
                return juce::String (settings[index].second) + ": " + error;

    return {};
}

void applyGates (Measurement& m, const Options& options)
{
    const auto& s = m.summary;

    if (options.failIfOutOfPhasePercent)
        m.failedOutOfPhaseGate = s.outOfPhasePercent > *options.failIfOutOfPhasePercent;

    // The exact sample peak, not the meters: they stop at 0 dBFS and fall between readings.
    if (options.failIfPeakAboveDbfs)
        m.failedPeakGate = toDecibelsExactly (m.samples.highestPeak()) > *options.failIfPeakAboveDbfs;

    m.failedNonFiniteGate = ! options.allowNonFinite && m.samples.nonFinite() > 0;

    // A file the tool could not measure the loudness of cannot be said to meet a loudness target.
    const auto loudness = m.loudness.value_or (LoudnessFacts {});

    if (options.failIfLoudnessOutside)
        m.failedLoudnessGate = ! loudness.measured || ! options.failIfLoudnessOutside->holds (loudness.integrated);

    if (options.failIfTruePeakAboveDbtp)
        m.failedTruePeakGate = ! loudness.measured
                                 || toDecibelsExactly (loudness.highestTruePeak()) > *options.failIfTruePeakAboveDbtp;
}

/** Why the loudness gate failed, with the value. */
juce::String describeLoudnessFailure (const Measurement& m, const LoudnessTarget& target)
{
    const auto loudness = m.loudness.value_or (LoudnessFacts {});
    const auto allowed = " (" + juce::String (target.targetLufs, 1) + " +- " + juce::String (target.toleranceLu, 1) + " LUFS allowed)";

    if (! loudness.measured)
        return "loudness not measured: " + loudness.whyNot + allowed;

    if (! std::isfinite (loudness.integrated))
        return "integrated loudness -inf LUFS: silent, or no 400 ms above the -70 LUFS gate" + allowed;

    return "integrated loudness " + juce::String (loudness.integrated, 1) + " LUFS, outside "
             + juce::String (target.targetLufs - target.toleranceLu, 1) + " to "
             + juce::String (target.targetLufs + target.toleranceLu, 1) + " LUFS" + allowed;
}

/** "3 NaN and 1 infinite samples, the first at 0:01.250". */
juce::String describeNonFinite (const Measurement& m)
{
    const auto& f = m.samples;
    return juce::String (f.nans[0] + f.nans[1]) + " NaN and " + juce::String (f.infinities[0] + f.infinities[1])
             + " infinite samples, the first at " + formatTime ((double) f.firstNonFinite / m.sampleRate);
}

juce::String inputHeading (const Measurement& m)
{
    auto heading = "\n" + m.name + ": " + m.description + "\n";

    for (const auto& note : m.notes)
        heading << "  note: " << note << "\n";

    return heading;
}

//==============================================================================
class Run
{
public:
    Run (const Options& o, HostedPlugin& p) : options (o), plugin (p)
    {
        settings.plugin = plugin.getBundle().getFullPathName();
        settings.blockSize = options.blockSize;
        settings.intervalMs = options.intervalMs;
        settings.peakHold = plugin.describeParameter (0);
        settings.decaySpeed = plugin.describeParameter (1);
        settings.outOfPhaseLimitPercent = options.failIfOutOfPhasePercent;
        settings.phaseThreshold = options.phaseThreshold;
        settings.peakLimitDbfs = options.failIfPeakAboveDbfs;
        settings.allowNonFinite = options.allowNonFinite;
        settings.loudnessTarget = options.failIfLoudnessOutside;
        settings.truePeakLimitDbtp = options.failIfTruePeakAboveDbtp;
    }

    /** Reports are drawn without the editor, for this reason, already told. */
    void drawReportsWithoutEditor (const juce::String& reason)  { noEditorBecause = reason; }

    /** Creates the CSV and JSON files under temporary names before any work, so a folder that
        does not exist is reported at once. */
    juce::String openOutputs()
    {
        if (options.csvOutput.isSet())
        {
            csvFile = OutputFile::forTarget (options.csvOutput);

            if (auto error = csvFile->getOpenError(); error.isNotEmpty())
                return error;

            csv = std::make_unique<CsvWriter> (csvFile->stream());
        }

        if (options.jsonOutput.isSet())
        {
            jsonFile = OutputFile::forTarget (options.jsonOutput);

            if (auto error = jsonFile->getOpenError(); error.isNotEmpty())
                return error;

            json = std::make_unique<JsonWriter> (jsonFile->stream(), settings);
        }

        return {};
    }

    int measureAll()
    {
        print ("Quorlen plug-in " + settings.plugin + "\n  Peak Hold " + settings.peakHold + ", Decay Speed "
               + settings.decaySpeed + ", blocks of " + juce::String (options.blockSize) + " samples\n");

        // The demo is the one input without a name.
        auto inputs = options.inputs;

        if (options.demo)
            inputs.insert (0, juce::String());

        for (int i = 0; i < inputs.size() && stopSignal == 0; ++i)
            measureOne (inputs[i], i, inputs.size());

        progress.clear();

        if (stopSignal != 0)
        {
            juce::StringArray unwritten;

            for (const auto* file : { csvFile.get(), jsonFile.get() })
                if (file != nullptr)
                    unwritten.add (file->getName());

            complain (unwritten.isEmpty() ? juce::String ("interrupted")
                                          : "interrupted; not written: " + unwritten.joinIntoString (", "));
            return signalBase + stopSignal;
        }

        return finishOutputs();
    }

private:
    void measureOne (const juce::String& inputName, int index, int count)
    {
        const auto isDemo = inputName.isEmpty();
        Measurement m;
        m.name = isDemo ? juce::String ("demo signal") : inputName;

        auto input = isDemo ? AudioInput::openDemo()
                            : AudioInput::openNamed (inputName, options.channels, m.error, [] { return stopSignal != 0; });

        if (input != nullptr)
        {
            progress.beginInput (index, count, m.name, (double) input->getLengthInSamples() / input->getSampleRate());
            const MeasureSettings measureSettings { options.blockSize, options.intervalMs, options.reportFile != juce::File(),
                                                    (float) options.phaseThreshold, options.loudness };

            measure (plugin, *input, measureSettings, m, [this] (double share)
            {
                progress.update (share);
                return stopSignal == 0;
            });

            progress.clear();
        }

        if (stopSignal != 0)
            return;

        if (! m.wasMeasured())
        {
            complain (m.name + ": " + m.error);
            ++failures;
        }
        else
        {
            applyGates (m, options);
            gateFailures += (m.failedOutOfPhaseGate || m.failedPeakGate || m.failedNonFiniteGate
                              || m.failedLoudnessGate || m.failedTruePeakGate) ? 1 : 0;
            report (m, count);
        }

        if (csv != nullptr && m.wasMeasured())
            csv->add (m);

        if (json != nullptr)
            json->add (m);
    }

    void report (const Measurement& m, int count)
    {
        auto text = inputHeading (m);

        if (! options.summaryOnly)
            text << formatTable (m, settings);

        text << formatSummary (m);
        print (text);
        std::fflush (textOut);

        if (m.failedOutOfPhaseGate)
            complain (m.name + ": out of phase for " + juce::String (m.summary.outOfPhasePercent, 1)
                        + " % of the time (correlation below " + juce::String (options.phaseThreshold)
                        + "), more than the " + juce::String (*options.failIfOutOfPhasePercent) + " % allowed");

        if (m.failedPeakGate)
            complain (m.name + ": a sample peaks at " + juce::String (toDecibelsExactly (m.samples.highestPeak()), 2)
                        + " dBFS, above the " + juce::String (*options.failIfPeakAboveDbfs) + " dBFS allowed");

        if (m.failedLoudnessGate)
            complain (m.name + ": " + describeLoudnessFailure (m, *options.failIfLoudnessOutside));

        if (const auto loudness = m.loudness.value_or (LoudnessFacts {}); m.failedTruePeakGate)
            complain (m.name + (loudness.measured ? ": true peak " + juce::String (toDecibelsExactly (loudness.highestTruePeak()), 2)
                                                      + " dBTP, above the " + juce::String (*options.failIfTruePeakAboveDbtp) + " dBTP allowed"
                                                  : ": true peak not measured: " + loudness.whyNot));

        // Loud either way: the meters read NaN as silence, and one NaN ruins any filter after it.
        if (m.samples.nonFinite() > 0)
            complain (m.name + (m.failedNonFiniteGate ? ": holds " : ": warning: holds ") + describeNonFinite (m)
                        + (m.failedNonFiniteGate ? " (--allow-non-finite lets them pass)" : ""));

        if (options.reportFile != juce::File())
            drawAndWriteReport (m, count);
    }

    void drawAndWriteReport (const Measurement& m, int count)
    {
        const auto target = count == 1 ? options.reportFile : reportFileFor (options.reportFile, m.name, reportNames);

        auto problem = noEditorBecause;
        const auto editor = problem.isEmpty() ? snapshotEditor (plugin.getInstance(), problem, [] { return stopSignal != 0; })
                                              : juce::Image();

        // Interrupted while the editor was up: the run ends without this picture.
        if (stopSignal != 0)
            return;

        if (! editor.isValid() && noEditorBecause.isEmpty())
            complain (m.name + ": the report shows no editor: " + problem);

        if (auto error = writePngAtomically (drawReport (m, settings, editor, problem), target); error.isNotEmpty())
        {
            complain (error);
            ++failures;
            return;
        }

        print ("  report: " + target.getFullPathName() + "\n");
    }

    /** The CSV first, so the JSON's exit status can include its fate. */
    int finishOutputs()
    {
        auto status = failures > 0 ? somethingFailed : gateFailures > 0 ? gateFailed : allPassed;

        const auto commit = [&status] (OutputFile* file)
        {
            if (file == nullptr)
                return;

            if (auto error = file->commit(); error.isNotEmpty())
            {
                complain (error);
                status = somethingFailed;
            }
        };

        commit (csvFile.get());

        if (json != nullptr)
            json->finish (status);

        commit (jsonFile.get());
        return status;
    }

    const Options& options;
    HostedPlugin& plugin;
    RunSettings settings;
    ProgressBar progress;
    std::unique_ptr<OutputFile> csvFile, jsonFile;
    std::unique_ptr<CsvWriter> csv;
    std::unique_ptr<JsonWriter> json;
    juce::StringArray reportNames;
    juce::String noEditorBecause;
    int failures = 0, gateFailures = 0;
};

int run (const Options& options)
{
    // The display must be settled before JUCE's GUI and the plug-in connect to it.
    std::unique_ptr<EditorDisplay> display;

    if (options.reportFile != juce::File())
        display = std::make_unique<EditorDisplay>();

    const juce::ScopedJuceInitialiser_GUI juceGui;
    installSignalHandlers();

    if (display != nullptr)
        handleLostDisplay (onLostDisplay);

    juce::String loadError;
    auto plugin = HostedPlugin::load (options.plugin != juce::File() ? options.plugin : defaultBundle(), loadError);

    if (plugin == nullptr)
    {
        complain (loadError);
        return cannotStart;
    }

    if (auto error = applySettings (*plugin, options); error.isNotEmpty())
    {
        complain (error);
        return cannotStart;
    }

    Run session (options, *plugin);

    if (display != nullptr && ! display->isAvailable())
    {
        complain ("the report will show no editor: " + juce::String (display->getProblem()));
        session.drawReportsWithoutEditor (display->getProblem());
    }

    if (auto error = session.openOutputs(); error.isNotEmpty())
    {
        complain (error);
        return somethingFailed;
    }

    return session.measureAll();
}
} // namespace
} // namespace quorlen::meter

int main (int argc, char* argv[])
{
    using namespace quorlen::meter;

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::CharPointer_UTF8 (argv[i]));

    const auto parsed = parseCommandLine (arguments);

    if (parsed.options.showHelp)
    {
        print (usageText());
        return allPassed;
    }

    if (parsed.options.showVersion)
    {
        print ("quorlen-meter " QUORLEN_METER_VERSION "\n");
        return allPassed;
    }

    if (parsed.error.isNotEmpty())
    {
        complain (parsed.error);
        return cannotStart;
    }

    if (parsed.options.csvOutput.standardOutput || parsed.options.jsonOutput.standardOutput)
        textOut = stderr;

    return run (parsed.options);
}
