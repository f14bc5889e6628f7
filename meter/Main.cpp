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
#include "DeliveryPresets.h"
#include "X11Display.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <thread>
#include <tuple>
#include <fcntl.h>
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

/** The signal that asked the run to stop, or 0. Lock-free, so the handler may set it and every
    job's threads read it. */
std::atomic<int> stopSignal { 0 };
static_assert (std::atomic<int>::is_always_lock_free);

extern "C" void requestStop (int signal)
{
    stopSignal.store (signal);
}

bool stopRequested() noexcept
{
    return stopSignal.load() != 0;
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

    // Likewise a file size limit: the write that would cross it fails with EFBIG, so the output
    // is named as lost and its temporary file removed, instead of the process ending at once.
    std::signal (SIGXFSZ, SIG_IGN);
}

/** Gives each of descriptors 0, 1 and 2 that the run was started without /dev/null, opened for
    reading only. Otherwise the first file the run opens would take the number, and the text or
    an output meant for standard output would go into it; this way every write to it still fails
    as on the closed descriptor, and the run reports that. */
void occupyClosedStandardDescriptors()
{
    for (const auto fd : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
    {
        if (::fcntl (fd, F_GETFD) >= 0 || errno != EBADF)
            continue;

        // The lowest free number, which is this one: those below it are open by now.
        const auto opened = ::open ("/dev/null", O_RDONLY);

        if (opened >= 0 && opened != fd)
        {
            ::dup2 (opened, fd);
            ::close (opened);
        }
    }
}

/** Where the table, summaries and report lines go: standard error when an output given "-"
    takes standard output, so what a script reads there is only the CSV or JSON; nowhere with
    --quiet. */
std::FILE* textOut = stdout;

/** The first error writing the text, which makes the run fail: a table or a summary that a
    script reads from standard output must not be lost on a full disk or a closed pipe while
    the run passes. */
int textWriteError = 0;

void noteTextWriteError() noexcept
{
    if (textWriteError == 0)
        textWriteError = errno != 0 ? errno : EIO;
}

void print (const juce::String& text)
{
    if (textOut != nullptr && std::fputs (text.toRawUTF8(), textOut) == EOF)
        noteTextWriteError();
}

void flushText()
{
    if (textOut != nullptr && (std::fflush (textOut) == EOF || std::ferror (textOut)))
        noteTextWriteError();
}

/** An error or a failure: what makes the exit status other than 0. Always said, --quiet or not. */
void complain (const juce::String& text)
{
    std::fputs (("quorlen-meter: " + text + "\n").toRawUTF8(), stderr);
}

/** The run's exit status, or a failure if the text it printed did not all reach its stream. */
int afterTextWritten (int status)
{
    flushText();

    if (textWriteError == 0)
        return status;

    complain (juce::String ("cannot write to standard ") + (textOut == stderr ? "error" : "output") + ": "
                + juce::String (std::strerror (textWriteError)));
    return status >= signalBase ? status : somethingFailed;
}

/** Says which outputs an interruption left unwritten, and gives the status a shell reports for
    the signal. */
int endInterrupted (const juce::StringArray& unwritten)
{
    complain (unwritten.isEmpty() ? juce::String ("interrupted")
                                  : "interrupted; not written: " + unwritten.joinIntoString (", "));
    return signalBase + stopSignal.load();
}

/** Worth knowing, but the run still passes: not said with --quiet. */
void warn (const juce::String& text)
{
    if (textOut != nullptr)
        complain (text);
}

/** Xlib's own handler for a broken X connection ends the process with status 1, which reads as a
    crossed gate. */
void onLostDisplay()
{
    // An interruption has said so already; the display usually went with it.
    if (stopRequested())
        ::_exit (signalBase + stopSignal.load());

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

    // Silence has no momentary or short-term loudness (-inf) and a range of 0: never too loud.
    if (options.failIfLoudnessRangeAboveLu)
        m.failedLoudnessRangeGate = ! loudness.measured || loudness.range > *options.failIfLoudnessRangeAboveLu;

    if (options.failIfMomentaryAboveLufs)
        m.failedMomentaryGate = ! loudness.measured || loudness.maxMomentary > *options.failIfMomentaryAboveLufs;

    if (options.failIfShortTermAboveLufs)
        m.failedShortTermGate = ! loudness.measured || loudness.maxShortTerm > *options.failIfShortTermAboveLufs;

    // Either channel, as the peak gate: a mono file fed to both counts each clip once, not twice.
    if (options.failIfClippedSamplesAbove)
        m.failedClippedGate = juce::jmax (m.samples.clipped[0], m.samples.clipped[1]) > *options.failIfClippedSamplesAbove;
}

/** "; given instead: true peak -0.5 dBTP" for the preset's limits a gate option replaced. */
juce::String describeReplacedLimits (const DeliveryPreset& preset, const Options& options)
{
    juce::StringArray replaced;
    const auto& loudness = *options.failIfLoudnessOutside;   // a preset always sets it

    if (! juce::exactlyEqual (loudness.targetLufs, preset.loudness.targetLufs) || ! juce::exactlyEqual (loudness.toleranceLu, preset.loudness.toleranceLu))
        replaced.add (juce::String (loudness.targetLufs, 1) + " LUFS +- " + juce::String (loudness.toleranceLu, 1) + " LU");

    if (preset.maxShortTermLufs && options.failIfShortTermAboveLufs != preset.maxShortTermLufs)
        replaced.add ("short-term " + juce::String (*options.failIfShortTermAboveLufs, 1) + " LUFS");

    if (preset.truePeakDbtp && options.failIfTruePeakAboveDbtp != preset.truePeakDbtp)
        replaced.add ("true peak " + juce::String (*options.failIfTruePeakAboveDbtp, 1) + " dBTP");

    return replaced.isEmpty() ? juce::String() : "; given instead: " + replaced.joinIntoString (", ");
}

/** "3.25" for a figure in a gate's line: two decimals, the limit's as well as the value's. */
juce::String gateFigure (double value)
{
    return std::isfinite (value) ? juce::String (value, 2) : juce::String (value > 0 ? "+inf" : "-inf");
}

/** The line of each crossed gate on loudness range, momentary or short-term loudness, or clipping. */
juce::StringArray describeDeliveryGateFailures (const Measurement& m, const Options& options)
{
    juce::StringArray lines;
    const auto loudness = m.loudness.value_or (LoudnessFacts {});
    const auto loudnessLine = [&] (const char* what, double value, double limit, const char* unit)
    {
        if (! loudness.measured)
            return juce::String (what) + " not measured: " + loudness.whyNot;

        return juce::String (what) + " " + gateFigure (value) + " " + unit + ", above the " + gateFigure (limit) + " " + unit + " allowed";
    };

    if (m.failedLoudnessRangeGate)
        lines.add (loudnessLine ("loudness range", loudness.range, *options.failIfLoudnessRangeAboveLu, "LU"));

    if (m.failedMomentaryGate)
        lines.add (loudnessLine ("max momentary loudness", loudness.maxMomentary, *options.failIfMomentaryAboveLufs, "LUFS"));

    if (m.failedShortTermGate)
        lines.add (loudnessLine ("max short-term loudness", loudness.maxShortTerm, *options.failIfShortTermAboveLufs, "LUFS"));

    if (m.failedClippedGate)
    {
        const auto& clipped = m.samples.clipped;
        const auto channel = clipped[1] > clipped[0] ? "right" : "left";
        const auto& f = m.samples;
        lines.add (juce::String (juce::jmax (clipped[0], clipped[1])) + " clipped samples on the " + channel
                     + " channel, more than the " + juce::String (*options.failIfClippedSamplesAbove) + " allowed; the first at "
                     + placeText (m, f.firstClip, f.firstClipChannel) + ", the worst, " + gateFigure (toDecibelsExactly (f.worstClipMagnitude))
                     + " dBFS, at " + placeText (m, f.worstClip, f.worstClipChannel));
    }

    return lines;
}

/** Why the loudness gate failed, with the value. */
juce::String describeLoudnessFailure (const Measurement& m, const LoudnessTarget& target)
{
    const auto loudness = m.loudness.value_or (LoudnessFacts {});
    // Two decimals, as for the peaks: a tolerance of 0.1 LU is what a loudness meter may be off.
    const auto allowed = " (" + juce::String (target.targetLufs, 2) + " +- " + juce::String (target.toleranceLu, 2) + " LUFS allowed)";

    if (! loudness.measured)
        return "loudness not measured: " + loudness.whyNot + allowed;

    if (! std::isfinite (loudness.integrated))
        return "integrated loudness -inf LUFS: silent, or no 400 ms above the -70 LUFS gate" + allowed;

    return "integrated loudness " + juce::String (loudness.integrated, 2) + " LUFS, outside "
             + juce::String (target.targetLufs - target.toleranceLu, 2) + " to "
             + juce::String (target.targetLufs + target.toleranceLu, 2) + " LUFS" + allowed;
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
/** Whether anything shows each row's loudness: the row CSV, the JSON or a report. The text
    table has no loudness columns, so it alone needs the file's figures only. */
bool showsRowLoudness (const Options& options) noexcept
{
    return options.csvOutput.isSet() || options.jsonOutput.isSet() || options.reportFile != juce::File();
}

/** Measures every input and writes what came of each in the command line's order. Each job (as
    many as there are plug-in instances) measures one input at a time on a thread of its own,
    while this thread, the message thread, prepares the instances when a job asks it to and
    reports each input once those before it are reported. */
class Run
{
public:
    Run (const Options& o, const std::vector<std::unique_ptr<HostedPlugin>>& p)
        : options (o), plugins (p),
          measureSettings { options.blockSize, options.intervalMs, options.reportFile != juce::File(),
                            (float) options.phaseThreshold, options.loudness, showsRowLoudness (options) }
    {
        auto& first = *plugins.front();
        const auto plainValue = [&first] (int index)
        {
            // The plug-in's own text, with as many decimals as the setting's step.
            return first.getInstance().getParameters()[index]->getCurrentValueAsText().getDoubleValue();
        };

        settings.toolVersion = QUORLEN_METER_VERSION;
        settings.plugin = first.getBundle().getFullPathName();
        settings.pluginVersion = first.getInstance().getPluginDescription().version;
        settings.blockSize = options.blockSize;
        settings.intervalMs = options.intervalMs;
        settings.peakHold = first.describeParameter (0);
        settings.decaySpeed = first.describeParameter (1);
        settings.peakHoldSeconds = plainValue (0);
        settings.decayDbPerSecond = plainValue (1);
        settings.loudness = options.loudness;
        settings.outOfPhaseLimitPercent = options.failIfOutOfPhasePercent;
        settings.phaseThreshold = (float) options.phaseThreshold;
        settings.peakLimitDbfs = options.failIfPeakAboveDbfs;
        settings.allowNonFinite = options.allowNonFinite;
        settings.loudnessTarget = options.failIfLoudnessOutside;
        settings.truePeakLimitDbtp = options.failIfTruePeakAboveDbtp;
        settings.loudnessRangeLimitLu = options.failIfLoudnessRangeAboveLu;
        settings.momentaryLimitLufs = options.failIfMomentaryAboveLufs;
        settings.shortTermLimitLufs = options.failIfShortTermAboveLufs;
        settings.clippedLimit = options.failIfClippedSamplesAbove;
        settings.presetName = options.presetName;
    }

    /** Reports are drawn without the editor, for this reason, already told. */
    void drawReportsWithoutEditor (const juce::String& reason)  { noEditorBecause = reason; }

    /** Creates the CSV and JSON files under temporary names before any work, so a folder that
        does not exist is reported at once. */
    juce::String openOutputs()
    {
        if (auto error = open (options.csvOutput, csvFile); error.isNotEmpty())
            return error;

        if (auto error = open (options.summaryCsvOutput, summaryCsvFile); error.isNotEmpty())
            return error;

        if (auto error = open (options.jsonOutput, jsonFile); error.isNotEmpty())
            return error;

        if (csvFile != nullptr)
            csv = std::make_unique<CsvWriter> (csvFile->stream());

        if (summaryCsvFile != nullptr)
            summaryCsv = std::make_unique<SummaryCsvWriter> (summaryCsvFile->stream(), settings);

        if (jsonFile != nullptr)
            json = std::make_unique<JsonWriter> (jsonFile->stream(), settings);

        return {};
    }

    int measureAll()
    {
        print ("Quorlen plug-in " + settings.plugin + "\n  Peak Hold " + settings.peakHold + ", Decay Speed "
               + settings.decaySpeed + ", blocks of " + juce::String (options.blockSize) + " samples\n");

        if (const auto* preset = findDeliveryPreset (options.presetName))
            print ("  --spec " + options.presetName + ": " + describeLimits (*preset) + " (" + preset->title + ")" + describeReplacedLimits (*preset, options)
                   + "\n");

        // The demo is the one input without a name.
        auto inputs = options.inputs;

        if (options.demo)
            inputs.insert (0, juce::String());

        std::vector<InputSlot> slots ((size_t) inputs.size());

        for (size_t i = 0; i < slots.size(); ++i)
            slots[i].inputName = inputs[(int) i];

        runJobs (slots);
        progress.clear();

        if (stopRequested())
        {
            juce::StringArray unwritten;

            for (const auto* file : { csvFile.get(), summaryCsvFile.get(), jsonFile.get() })
                if (file != nullptr)
                    unwritten.add (file->getName());

            return endInterrupted (unwritten);
        }

        return finishOutputs();
    }

private:
    /** One input of the command line: filled by the job that measures it, read here once
        `finished` is set. */
    struct InputSlot
    {
        juce::String inputName;
        Measurement measurement;

        // For a report's editor: the instance that measured the input and the input, held at the
        // input's end until the input is reported.
        HostedPlugin* heldPlugin = nullptr;
        std::unique_ptr<AudioInput> heldInput;
        bool reported = false;

        // For the progress bar while it is measured.
        std::atomic<double> shareDone { -1.0 }, secondsOfAudio { 0.0 };
        std::atomic<juce::uint32> startedMs { 0 };
        std::atomic<bool> finished { false };
    };

    static juce::String open (const OutputTarget& target, std::unique_ptr<OutputFile>& file)
    {
        if (! target.isSet())
            return {};

        file = OutputFile::forTarget (target);
        return file->getOpenError();
    }

    void runJobs (std::vector<InputSlot>& slots)
    {
        std::atomic<size_t> nextInput { 0 };
        std::atomic<int> runningJobs { (int) plugins.size() };
        std::vector<std::thread> workers;

        for (const auto& plugin : plugins)
        {
            workers.emplace_back ([this, &slots, &nextInput, &runningJobs, &instance = *plugin]
            {
                for (auto i = nextInput++; i < slots.size() && ! stopRequested(); i = nextInput++)
                    measureOnWorker (slots[i], instance);

                --runningJobs;
                messageThread.wake();
            });
        }

        for (size_t reported = 0; reported < slots.size() && ! stopRequested();)
        {
            messageThread.serve (100);
            showProgress (slots, reported);

            for (; reported < slots.size() && slots[reported].finished && ! stopRequested(); ++reported)
            {
                progress.clear();
                reportInput (slots[reported], (int) slots.size());
                release (slots[reported]);

                // Reported and written: its rows need not wait for the run's end.
                slots[reported].measurement = {};
            }
        }

        // Interrupted: each job gives up at its next stretch of audio, perhaps after asking for
        // the message thread once more, or stops holding its instance for a report.
        releaseAll (slots);

        while (runningJobs > 0)
            messageThread.serve (100);

        for (auto& worker : workers)
            worker.join();
    }

    /** On a job's thread: opens and measures one input with this job's own plug-in instance. For a
        report, the instance is then held as the input left it until the input is reported, when
        the message thread photographs its editor. */
    void measureOnWorker (InputSlot& slot, HostedPlugin& plugin)
    {
        auto& m = slot.measurement;
        const auto isDemo = slot.inputName.isEmpty();
        m.name = isDemo ? juce::String ("demo signal") : slot.inputName;

        auto input = isDemo ? AudioInput::openDemo()
                            : AudioInput::openNamed (slot.inputName, { options.channels, options.layout }, m.error, stopRequested);

        if (input == nullptr)
        {
            slot.finished = true;
            messageThread.wake();
            return;
        }

        slot.secondsOfAudio = (double) input->getLengthInSamples() / input->getSampleRate();
        slot.startedMs = juce::Time::getMillisecondCounter();
        slot.shareDone = 0.0;

        measure (plugin, *input, measureSettings, m, [&slot] (double share)
        {
            slot.shareDone = share;
            return ! stopRequested();
        }, messageThread);

        // The editor is photographed at the input's loudest moment, which takes the input read
        // again through the same instance.
        const auto holdForReport = options.reportFile != juce::File() && noEditorBecause.isEmpty() && m.wasMeasured();

        if (holdForReport)
        {
            slot.heldPlugin = &plugin;
            slot.heldInput = std::move (input);
        }

        slot.finished = true;
        messageThread.wake();

        if (holdForReport)
        {
            std::unique_lock lock (releaseMutex);
            released.wait (lock, [&slot] { return slot.reported; });
            slot.heldInput.reset();
        }
    }

    void release (InputSlot& slot)
    {
        const std::scoped_lock lock (releaseMutex);
        slot.reported = true;
        slot.heldPlugin = nullptr;
        released.notify_all();
    }

    void releaseAll (std::vector<InputSlot>& slots)
    {
        for (auto& slot : slots)
            release (slot);
    }

    void showProgress (const std::vector<InputSlot>& slots, size_t reported)
    {
        std::vector<ProgressBar::Input> running;
        int finished = 0;

        for (size_t i = reported; i < slots.size(); ++i)
        {
            const auto& slot = slots[i];

            if (slot.finished)
                ++finished;
            else if (slot.shareDone >= 0.0)
                running.push_back ({ slot.inputName.isEmpty() ? juce::String ("demo signal") : slot.inputName, slot.shareDone,
                                     slot.secondsOfAudio, (juce::Time::getMillisecondCounter() - slot.startedMs) / 1000.0 });
        }

        progress.update ((int) reported + finished, (int) slots.size(), running);
    }

    /** Here, in the command line's order: the gates, the text, and the outputs' share. */
    void reportInput (InputSlot& slot, int count)
    {
        auto& m = slot.measurement;

        if (! m.wasMeasured())
        {
            complain (m.name + ": " + m.error);
            ++failures;
        }
        else
        {
            applyGates (m, options);
            gateFailures += m.failedAnyGate() ? 1 : 0;
            report (slot, count);
        }

        if (csv != nullptr && m.wasMeasured())
            csv->add (m);

        if (summaryCsv != nullptr)
            summaryCsv->add (m);

        if (json != nullptr)
            json->add (m);
    }

    void report (const InputSlot& slot, int count)
    {
        const auto& m = slot.measurement;
        auto text = inputHeading (m);

        if (! options.summaryOnly)
            text << formatTable (m, settings);

        text << formatSummary (m, settings);
        print (text);
        flushText();

        if (m.failedOutOfPhaseGate)
        {
            // The share counts every block, the stretches only the rows' readings: a share made of
            // moments between rows has none.
            const auto stretches = findOutOfPhaseStretches (m);
            complain (m.name + ": out of phase for " + juce::String (m.summary.outOfPhasePercent, 1)
                        + " % of the time (correlation below " + juce::String (options.phaseThreshold)
                        + "), more than the " + juce::String (*options.failIfOutOfPhasePercent) + " % allowed"
                        + (stretches.found > 0 ? "; " + describeOutOfPhaseStretches (m, stretches) : juce::String()));
        }

        if (m.failedPeakGate)
            complain (m.name + ": a sample peaks at " + juce::String (toDecibelsExactly (m.samples.highestPeak()), 2)
                        + " dBFS, above the " + juce::String (*options.failIfPeakAboveDbfs) + " dBFS allowed");

        if (m.failedLoudnessGate)
            complain (m.name + ": " + describeLoudnessFailure (m, *options.failIfLoudnessOutside));

        if (const auto loudness = m.loudness.value_or (LoudnessFacts {}); m.failedTruePeakGate)
            complain (m.name + (loudness.measured ? ": true peak " + juce::String (toDecibelsExactly (loudness.highestTruePeak()), 2)
                                                      + " dBTP, above the " + juce::String (*options.failIfTruePeakAboveDbtp) + " dBTP allowed, at "
                                                      + filePlaceText (m, loudness.truePeakFrameOf (loudness.highestTruePeakChannel()),
                                                                       loudness.highestTruePeakChannel())
                                                  : ": true peak not measured: " + loudness.whyNot));

        for (const auto& line : describeDeliveryGateFailures (m, options))
            complain (m.name + ": " + line);

        // Loud either way: the meters read NaN as silence, and one NaN ruins any filter after it.
        if (m.failedNonFiniteGate)
            complain (m.name + ": holds " + describeNonFinite (m) + " (--allow-non-finite lets them pass)");
        else if (m.samples.nonFinite() > 0)
            warn (m.name + ": warning: holds " + describeNonFinite (m));

        if (options.reportFile != juce::File())
            writeReport (slot, count);
    }

    void writeReport (const InputSlot& slot, int count)
    {
        const auto& m = slot.measurement;
        const auto target = count == 1 ? options.reportFile : reportFileFor (options.reportFile, m.name, reportNames);

        EditorPicture editor;
        editor.problem = noEditorBecause;

        if (slot.heldPlugin != nullptr)
            editor = snapshotEditorAtLoudestMoment (*slot.heldPlugin, *slot.heldInput, measureSettings, m, stopRequested);

        // Interrupted while the editor was up: the run ends without this picture.
        if (stopRequested())
            return;

        if (! editor.image.isValid() && noEditorBecause.isEmpty())
            warn (m.name + ": the report shows no editor: " + editor.problem);

        if (editor.note.isNotEmpty())
            warn (m.name + ": report: " + editor.note);

        if (auto error = writePngAtomically (drawReport (m, settings, editor), target, stopRequested); error.isNotEmpty())
        {
            // Told to stop while a FIFO waited for its reader: the run's one interruption line says so.
            if (stopRequested())
                return;

            complain (error);
            ++failures;
            return;
        }

        print ("  report: " + target.getFullPathName() + "\n");
    }

    /** The CSVs first, so the JSON's exit status can include their fate. */
    int finishOutputs()
    {
        // Text lost on its way to standard output fails the run, and the JSON says so too.
        flushText();
        auto status = failures > 0 || textWriteError != 0 ? somethingFailed : gateFailures > 0 ? gateFailed : allPassed;

        juce::StringArray unwritten;

        // Told to stop here, as while a FIFO waits for its reader, the outputs not yet written
        // stay unwritten, as they would had the signal come while measuring.
        const auto commit = [&status, &unwritten] (OutputFile* file)
        {
            if (file == nullptr)
                return;

            const auto error = stopRequested() ? juce::String ("interrupted") : file->commit (stopRequested);

            if (error.isEmpty())
                return;

            if (stopRequested())
            {
                unwritten.add (file->getName());
                return;
            }

            complain (error);
            status = somethingFailed;
        };

        commit (csvFile.get());
        commit (summaryCsvFile.get());

        if (json != nullptr)
            json->finish (status);

        commit (jsonFile.get());

        // A signal after the last output was written leaves the run as it was.
        return unwritten.isEmpty() ? status : endInterrupted (unwritten);
    }

    const Options& options;
    const std::vector<std::unique_ptr<HostedPlugin>>& plugins;
    const MeasureSettings measureSettings;
    RunSettings settings;
    MessageThreadCalls messageThread;
    std::mutex releaseMutex;
    std::condition_variable released;
    ProgressBar progress { textOut != nullptr };
    std::unique_ptr<OutputFile> csvFile, summaryCsvFile, jsonFile;
    std::unique_ptr<CsvWriter> csv;
    std::unique_ptr<SummaryCsvWriter> summaryCsv;
    std::unique_ptr<JsonWriter> json;
    juce::StringArray reportNames;
    juce::String noEditorBecause;
    int failures = 0, gateFailures = 0;
};

/** Why the run would replace an existing file that none of the tool's outputs wrote, or nothing.
    A shell pattern that expands after an output option (--json *.wav) makes an input the output,
    so every file an output would write is judged before anything is measured. */
juce::String whyOutputsWouldDestroyAFile (const Options& options)
{
    const std::tuple<const OutputTarget&, OutputKind, const char*> outputs[] {
        { options.csvOutput, OutputKind::csv, "--csv" }, { options.summaryCsvOutput, OutputKind::csv, "--summary-csv" },
        { options.jsonOutput, OutputKind::json, "--json" } };

    for (const auto& [target, kind, option] : outputs)
        if (! target.standardOutput && target.file != juce::File())
            if (auto why = whyNotReplaceable (target.file, kind, option); why.isNotEmpty())
                return why;

    if (options.reportFile == juce::File())
        return {};

    // The pictures' names, as the run gives them: one input's is the name given, several take
    // each input's name in turn, the demo's first.
    auto names = options.inputs;

    if (options.demo)
        names.insert (0, "demo signal");

    juce::StringArray namesUsed;

    for (const auto& name : names)
    {
        const auto picture = names.size() == 1 ? options.reportFile : reportFileFor (options.reportFile, name, namesUsed);

        if (auto why = whyNotReplaceable (picture, OutputKind::png, "--report"); why.isNotEmpty())
            return why;
    }

    return {};
}

/** The jobs to run: as many as asked for or as the machine has processors to spare, never more
    than there are inputs. */
int numberOfJobs (const Options& options)
{
    const auto numInputs = options.inputs.size() + (options.demo ? 1 : 0);
    return juce::jlimit (1, juce::jmax (1, numInputs), options.jobs.value_or (defaultJobs()));
}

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

    // Each job its own instance, created here on the message thread as JUCE's VST3 hosting wants.
    std::vector<std::unique_ptr<HostedPlugin>> plugins;

    for (int i = numberOfJobs (options); --i >= 0;)
    {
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

        plugins.push_back (std::move (plugin));
    }

    Run session (options, plugins);

    if (display != nullptr && ! display->isAvailable())
    {
        warn ("the report will show no editor: " + juce::String (display->getProblem()));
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
    occupyClosedStandardDescriptors();

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
    {
        if (! isWellFormedUtf8 (argv[i]))
        {
            complain ("argument " + juce::String (i) + " is not UTF-8 text, which the tool cannot take as a name; "
                      "a file so named can be read as standard input: quorlen-meter [OPTION]... - < FILE");
            return cannotStart;
        }

        arguments.add (juce::CharPointer_UTF8 (argv[i]));
    }

    const auto parsed = parseCommandLine (arguments);

    if (parsed.options.showHelp)
    {
        print (usageText());
        return afterTextWritten (allPassed);
    }

    if (parsed.options.listPresets && parsed.error.isEmpty())
    {
        print (describeDeliveryPresets());
        return afterTextWritten (allPassed);
    }

    if (parsed.options.showVersion)
    {
        print ("quorlen-meter " QUORLEN_METER_VERSION "\n");
        return afterTextWritten (allPassed);
    }

    if (parsed.error.isNotEmpty())
    {
        complain (parsed.error);
        return cannotStart;
    }

    if (auto refusal = whyOutputsWouldDestroyAFile (parsed.options); refusal.isNotEmpty())
    {
        complain (refusal);
        return cannotStart;
    }

    const auto& o = parsed.options;

    if (o.quiet)
        textOut = nullptr;
    else if (o.csvOutput.standardOutput || o.summaryCsvOutput.standardOutput || o.jsonOutput.standardOutput)
        textOut = stderr;

    return afterTextWritten (run (parsed.options));
}
