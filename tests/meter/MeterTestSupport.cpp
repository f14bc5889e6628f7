#include "MeterTestSupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace quorlen::test::meter
{

ScratchFolder::ScratchFolder()
{
    // Named by process and a random number, so tests running side by side never share one.
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);

    do
        folder = temp.getChildFile ("quorlen-meter-test-" + juce::String (::getpid()) + "-"
                                      + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    while (folder.exists());

    folder.createDirectory();
}

ScratchFolder::~ScratchFolder()
{
    folder.deleteRecursively();
}

juce::StringArray ScratchFolder::listNames() const
{
    // Hidden files included: a temporary output left behind is hidden.
    juce::StringArray names;

    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (f.getFileName());

    names.sort (false);
    return names;
}

//==============================================================================
void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& signal, double sampleRate, Encoding encoding)
{
    std::unique_ptr<juce::AudioFormat> format;
    int bits = 16;
    int quality = 0;

    switch (encoding)
    {
        case Encoding::wav16:     format = std::make_unique<juce::WavAudioFormat>();  bits = 16; break;
        case Encoding::wav24:     format = std::make_unique<juce::WavAudioFormat>();  bits = 24; break;
        case Encoding::wavFloat:  format = std::make_unique<juce::WavAudioFormat>();  bits = 32; break;
        case Encoding::aiff16:    format = std::make_unique<juce::AiffAudioFormat>(); bits = 16; break;
        case Encoding::aiff24:    format = std::make_unique<juce::AiffAudioFormat>(); bits = 24; break;
        case Encoding::flac16:    format = std::make_unique<juce::FlacAudioFormat>(); bits = 16; break;
        case Encoding::flac24:    format = std::make_unique<juce::FlacAudioFormat>(); bits = 24; break;
        case Encoding::oggVorbis: format = std::make_unique<juce::OggVorbisAudioFormat>(); bits = 16; quality = 8; break;
    }

    file.deleteFile();
    auto stream = file.createOutputStream();
    ASSERT_NE (stream, nullptr) << file.getFullPathName();

    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) signal.getNumChannels(),
                                                                              bits, {}, quality));
    ASSERT_NE (writer, nullptr) << "no writer for " << file.getFullPathName();
    stream.release();   // the writer owns it now

    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (signal, 0, signal.getNumSamples()));
}

juce::AudioBuffer<float> makeSignal (int numChannels, int numSamples,
                                     const std::function<float (int, int)>& sampleAt)
{
    juce::AudioBuffer<float> signal (numChannels, numSamples);

    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numSamples; ++i)
            signal.setSample (c, i, sampleAt (c, i));

    return signal;
}

//==============================================================================
juce::StringArray ProcessResult::errLines() const
{
    auto lines = juce::StringArray::fromLines (err);
    lines.removeEmptyStrings();
    return lines;
}

ChildProcessRun::ChildProcessRun (const juce::String& program, const juce::StringArray& arguments, SpawnOptions options)
{
    std::vector<std::string> words { program.toStdString() };

    for (const auto& a : arguments)
        words.push_back (a.toStdString());

    std::vector<char*> argv;

    for (auto& w : words)
        argv.push_back (w.data());

    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, captures.file ("out").getFullPathName().toRawUTF8(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, captures.file ("err").getFullPathName().toRawUTF8(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<char*> environment;

    for (auto** variable = environ; *variable != nullptr; ++variable)
        if (! (options.withoutDisplay && std::strncmp (*variable, "DISPLAY=", 8) == 0))
            environment.push_back (*variable);

    environment.push_back (nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);

    if (options.ownProcessGroup)
    {
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup (&attributes, 0);
    }

    pid_t child = -1;

    if (posix_spawnp (&child, argv[0], &actions, &attributes, argv.data(), environment.data()) == 0)
        pid = child;

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
}

ChildProcessRun::~ChildProcessRun()
{
    if (pid > 0)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }
}

void ChildProcessRun::sendSignal (int signal) const
{
    if (pid > 0)
        ::kill (pid, signal);
}

void ChildProcessRun::sendSignalToGroup (int signal) const
{
    if (pid > 0)
        ::kill (-pid, signal);
}

juce::String ChildProcessRun::outputSoFar() const
{
    return captures.file ("out").loadFileAsString();
}

ProcessResult ChildProcessRun::waitForExit()
{
    ProcessResult result;

    if (pid <= 0)
        return result;

    int status = 0;
    ::waitpid (pid, &status, 0);
    pid = -1;

    result.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    result.out = captures.file ("out").loadFileAsString();
    result.err = captures.file ("err").loadFileAsString();
    return result;
}

juce::String meterPath()
{
    return QUORLEN_METER_PATH;
}

ProcessResult runMeter (const juce::StringArray& arguments)
{
    ChildProcessRun run (meterPath(), arguments);
    EXPECT_TRUE (run.started()) << "cannot start " << meterPath();
    return run.waitForExit();
}

void expectOutcome (const ProcessResult& result, int exitStatus, const char* complaint)
{
    EXPECT_EQ (result.exitStatus, exitStatus) << result.err;

    if (complaint == nullptr)
        EXPECT_TRUE (result.err.isEmpty()) << result.err;
    else
        EXPECT_TRUE (result.err.contains (complaint)) << result.err;
}

//==============================================================================
bool hasFfmpeg()
{
    ChildProcessRun ffmpeg ("ffmpeg", { "-hide_banner", "-version" });
    return ffmpeg.started() && ffmpeg.waitForExit().exitStatus == 0;
}

std::optional<FfmpegLoudness> ffmpegLoudness (const juce::File& file)
{
    ChildProcessRun ffmpeg ("ffmpeg", { "-hide_banner", "-nostats", "-i", file.getFullPathName(),
                                        "-af", "ebur128=peak=true", "-f", "null", "-" });
    const auto result = ffmpeg.waitForExit();
    EXPECT_EQ (result.exitStatus, 0) << result.err;

    // The summary comes last: "I:  -23.0 LUFS" under "Integrated loudness:", "Peak: -6.0 dBFS"
    // under "True peak:".
    const auto summary = result.err.fromLastOccurrenceOf ("Summary:", false, false);
    const auto figureAfter = [&summary] (const char* label) -> std::optional<double>
    {
        if (! summary.contains (label))
            return {};

        return summary.fromFirstOccurrenceOf (label, false, false).trimStart().getDoubleValue();
    };

    const auto integrated = figureAfter ("I:");
    const auto peak = figureAfter ("Peak:");

    if (! integrated || ! peak)
        return {};

    // "Stream #0:0: Audio: pcm_s24le ([1][0][0][0] / 0x0001), 48000 Hz, 5.1, s32, 6912 kb/s":
    // the layout follows the rate.
    const auto stream = result.err.fromFirstOccurrenceOf ("Audio:", false, false).upToFirstOccurrenceOf ("\n", false, false);
    const auto layout = stream.fromFirstOccurrenceOf (" Hz, ", false, false).upToFirstOccurrenceOf (",", false, false).trim();

    return FfmpegLoudness { *integrated, *peak, layout };
}

//==============================================================================
std::vector<SoxLevels> soxStatsOfEnd (const juce::File& file, juce::int64 numSamples,
                                      std::optional<std::pair<int, int>> remix)
{
    juce::StringArray arguments { file.getFullPathName(), "-n" };

    if (remix)
        arguments.addArray ({ "remix", juce::String (remix->first), juce::String (remix->second) });

    arguments.addArray ({ "trim", "-" + juce::String (numSamples) + "s", "stats" });

    ChildProcessRun sox ("sox", arguments);
    EXPECT_TRUE (sox.started()) << "sox is missing (Debian package sox)";
    const auto result = sox.waitForExit();
    EXPECT_EQ (result.exitStatus, 0) << result.err;

    // sox prints an "Overall" column before the per-channel columns when there are two or more.
    std::vector<double> peaks, rmsLevels;

    for (const auto& line : juce::StringArray::fromLines (result.err))
    {
        const auto pick = [&line] (const char* label, std::vector<double>& into)
        {
            if (! line.startsWith (label))
                return;

            auto values = juce::StringArray::fromTokens (line.fromFirstOccurrenceOf (label, false, false), true);
            values.removeEmptyStrings();

            for (const auto& v : values)
                into.push_back (v.getDoubleValue());
        };

        pick ("Pk lev dB", peaks);
        pick ("RMS lev dB", rmsLevels);
    }

    std::vector<SoxLevels> channels;
    const size_t first = peaks.size() > 1 ? 1 : 0;

    for (size_t i = first; i < peaks.size() && i < rmsLevels.size(); ++i)
        channels.push_back ({ peaks[i], rmsLevels[i] });

    return channels;
}

//==============================================================================
juce::var readJson (const juce::File& file)
{
    juce::var parsed;
    const auto result = juce::JSON::parse (file.loadFileAsString(), parsed);
    EXPECT_TRUE (result.wasOk()) << file.getFullPathName() << ": " << result.getErrorMessage();
    return parsed;
}

juce::var findInput (const juce::var& json, const juce::String& name)
{
    if (const auto* inputs = json["inputs"].getArray())
        for (const auto& input : *inputs)
            if (input["input"].toString() == name)
                return input;

    return {};
}

juce::var lastRow (const juce::var& input)
{
    const auto* rows = input["rows"].getArray();
    return rows != nullptr && ! rows->isEmpty() ? rows->getLast() : juce::var();
}

std::vector<juce::StringArray> readCsv (const juce::String& text)
{
    std::vector<juce::StringArray> lines;
    juce::StringArray fields;
    juce::String field;
    bool quoted = false, lineStarted = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        lineStarted = true;

        if (quoted)
        {
            if (c == '"' && *(p + 1) == '"')
            {
                field << '"';
                ++p;
            }
            else if (c == '"')
                quoted = false;
            else
                field << c;
        }
        else if (c == '"')
            quoted = true;
        else if (c == ',')
            fields.add (std::exchange (field, {}));
        else if (c == '\n')
        {
            fields.add (std::exchange (field, {}));
            lines.push_back (std::exchange (fields, {}));
            lineStarted = false;
        }
        else if (c != '\r')
            field << c;
    }

    if (lineStarted)
    {
        fields.add (field);
        lines.push_back (fields);
    }

    return lines;
}

int windowLength (double sampleRate)
{
    return juce::jmax (1, juce::roundToInt (sampleRate * 0.05));
}

} // namespace quorlen::test::meter
