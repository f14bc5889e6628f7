// What the meter tool's tests share: audio files written with JUCE's writers, the tool and sox
// run as child processes, and the tool's JSON read back.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quorlen::test::meter
{

//==============================================================================
/** A folder of its own for each test, removed afterwards. */
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();

    juce::File file (const juce::String& name) const   { return folder.getChildFile (name); }
    const juce::File& get() const noexcept              { return folder; }

    /** Every name in the folder, hidden ones included, sorted. */
    juce::StringArray listNames() const;

private:
    juce::File folder;
};

//==============================================================================
enum class Encoding { wav16, wav24, wavFloat, aiff16, aiff24, flac16, flac24, oggVorbis };

/** Writes `signal` with JUCE's writer for the encoding. Fails the test if it cannot. */
void writeAudio (const juce::File&, const juce::AudioBuffer<float>& signal, double sampleRate, Encoding);

/** A signal of `numChannels` channels and `numSamples` samples, each sample set by `sampleAt`. */
juce::AudioBuffer<float> makeSignal (int numChannels, int numSamples,
                                     const std::function<float (int channel, int sample)>& sampleAt);

//==============================================================================
struct ProcessResult
{
    int exitStatus = -1;        // the exit code, or 128 + the signal that ended the process
    juce::String out, err;

    juce::StringArray errLines() const;
};

/** How a child is started beyond its arguments. */
struct SpawnOptions
{
    bool ownProcessGroup = false;   // as a shell starts a job, so a signal can go to its whole group
    bool withoutDisplay = false;    // DISPLAY removed from its environment
};

/** A child process with its standard output and error caught in files. */
class ChildProcessRun
{
public:
    ChildProcessRun (const juce::String& program, const juce::StringArray& arguments, SpawnOptions = {});
    ~ChildProcessRun();

    bool started() const noexcept  { return pid > 0; }
    int processId() const noexcept { return pid; }
    void sendSignal (int signal) const;

    /** To every process in the child's group, as a terminal sends Ctrl-C to its foreground job. */
    void sendSignalToGroup (int signal) const;

    /** What the child has written to its standard output so far. */
    juce::String outputSoFar() const;
    ProcessResult waitForExit();

private:
    ScratchFolder captures;
    int pid = -1;
};

/** Runs quorlen-meter to its end. */
ProcessResult runMeter (const juce::StringArray& arguments);

/** The run ended with exitStatus, and its standard error was empty when complaint is null, or
    said complaint otherwise. */
void expectOutcome (const ProcessResult& result, int exitStatus, const char* complaint);

/** The tool's path, for tests that run it themselves. */
juce::String meterPath();

//==============================================================================
/** sox's "Pk lev dB" and "RMS lev dB" for one channel. */
struct SoxLevels
{
    double peakDb = 0.0, rmsDb = 0.0;
};

/** `sox FILE -n [remix A B] trim -Ns stats` over the last `numSamples` samples: one entry per
    channel of what sox measured (the two remixed channels when `remix` is given). */
std::vector<SoxLevels> soxStatsOfEnd (const juce::File&, juce::int64 numSamples,
                                      std::optional<std::pair<int, int>> remix = {});

//==============================================================================
/** ffmpeg's EBU R128 summary of a whole file (`-af ebur128=peak=true`). */
struct FfmpegLoudness
{
    double integratedLufs = 0.0, truePeakDbtp = 0.0;
    juce::String layout;     // the channel layout ffmpeg took the input for: "stereo", "5.1"
};

/** Whether ffmpeg can be run from PATH: tests that compare with it skip without it. */
bool hasFfmpeg();

/** Runs `ffmpeg -i FILE -af ebur128=peak=true -f null -` and reads its summary. */
std::optional<FfmpegLoudness> ffmpegLoudness (const juce::File&);

//==============================================================================
/** The tool's JSON output, read back. */
juce::var readJson (const juce::File&);

/** The input entry named `name`, or a void var. */
juce::var findInput (const juce::var& json, const juce::String& name);

/** The last row of an input: the readings at its end. */
juce::var lastRow (const juce::var& input);

/** The lines of a CSV text, each split into its fields; a quoted field may hold commas, quotes
    (doubled) and line breaks. */
std::vector<juce::StringArray> readCsv (const juce::String& text);

/** The plug-in's 50 ms window in samples at a rate, rounded as the plug-in rounds it. */
int windowLength (double sampleRate);

} // namespace quorlen::test::meter
