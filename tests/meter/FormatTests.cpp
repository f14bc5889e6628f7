// quorlen-meter's inputs: the formats people ship, each made by sox or ffmpeg from one signal and
// read back against the WAV it came from; damaged and cut files refused with a reason, never
// measured as silence; and standard input and FIFOs read as the file itself.
#include "MeterTestSupport.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace quorlen::test::meter
{
namespace
{

/** Runs a program that makes a test file; fails the test if it does not succeed. */
void make (const juce::String& program, const juce::StringArray& arguments)
{
    ChildProcessRun run (program, arguments);
    ASSERT_TRUE (run.started()) << program << " is missing";
    const auto result = run.waitForExit();
    ASSERT_EQ (result.exitStatus, 0) << program << " " << arguments.joinIntoString (" ") << "\n" << result.err;
}

/** Runs a shell command line; paths in it are quoted with single quotes. */
ProcessResult runShell (const juce::String& commandLine)
{
    ChildProcessRun run ("sh", { "-c", commandLine });
    EXPECT_TRUE (run.started());
    return run.waitForExit();
}

juce::String quoted (const juce::File& file)   { return "'" + file.getFullPathName() + "'"; }
juce::String quotedMeter()                      { return "'" + meterPath() + "'"; }

/** Two seconds at 48 kHz, 24-bit: 997 Hz at half scale on the left, 441 Hz at a quarter on the
    right, so a swapped or mixed channel shows. Every format below is made from this file. */
juce::File makeSource (const ScratchFolder& folder)
{
    const auto source = folder.file ("source.wav");
    make ("sox", { "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", source.getFullPathName(),
                   "synth", "2", "sine", "997", "sine", "441", "remix", "1v0.5", "2v0.25" });
    return source;
}

/** The figures compared between two readings of the same signal. */
struct Figures
{
    double peakL, peakR, maxRmsL, maxRmsR;
};

Figures figuresOf (const juce::var& input)
{
    const auto samples = input["toolSamples"];
    const auto summary = input["summary"];
    return { samples["peakLDbfs"], samples["peakRDbfs"], summary["maxRmsLDbfs"], summary["maxRmsRDbfs"] };
}

void expectFiguresNear (const Figures& actual, const Figures& expected, double peakTolerance, double rmsTolerance)
{
    EXPECT_NEAR (actual.peakL, expected.peakL, peakTolerance);
    EXPECT_NEAR (actual.peakR, expected.peakR, peakTolerance);
    EXPECT_NEAR (actual.maxRmsL, expected.maxRmsL, rmsTolerance);
    EXPECT_NEAR (actual.maxRmsR, expected.maxRmsR, rmsTolerance);
}

//==============================================================================
struct FormatCase
{
    const char* fileName;
    const char* program;                 // sox or ffmpeg, or sh for a command line
    juce::StringArray arguments;         // SOURCE and TARGET stand for the two paths
    const char* format;                  // how the tool describes it
    double peakTolerance, rmsTolerance;  // dB against the source WAV
    juce::int64 extraSamplesAllowed;     // beyond the source's length
    const char* note;                    // a note the tool must print, or nothing
};

// Lossless encodings of the 24-bit source read its very samples: the figures agree exactly.
// 16-bit: the dither sox adds moves a peak by up to 2 LSB (0.002 dB at a quarter of full scale),
// and the RMS over 50 ms by a few hundred-thousandths of a dB (3e-5 here).
// A-law and mu-law: 4 bits of mantissa put each sample within 1/32 of itself (0.27 dB), while
// the RMS over 50 ms averages that out (0.04 dB here).
// The lossy codecs change a sine's level by a few tenths of a dB: LAME at 192 kbit/s lowers this
// one by 0.26 dB, as ffmpeg's own decoder reads it too; Vorbis q6 raises it by 0.1 dB, Opus at
// 128 kbit/s by 0.02; their quantisation noise moves the peaks by up to 0.27 dB here.
constexpr double exact = 0.0, sixteenBitPeak = 0.003, sixteenBitRms = 0.0002, companded = 0.3, compandedRms = 0.1, lossyPeak = 0.5, lossyRms = 0.4;

std::vector<FormatCase> formatCases()
{
    return {
        { "wav16.wav",   "sox", { "-R", "SOURCE", "-b", "16", "TARGET" }, "WAV, 16-bit, 48000 Hz, stereo, 0:02.000", sixteenBitPeak, sixteenBitRms, 0, nullptr },
        { "float32.wav", "sox", { "SOURCE", "-e", "floating-point", "-b", "32", "TARGET" }, "WAV, 32-bit float, 48000 Hz, stereo, 0:02.000", exact, exact, 0, nullptr },
        { "float64.wav", "sox", { "SOURCE", "-e", "floating-point", "-b", "64", "TARGET" }, "WAV, 64-bit float, 48000 Hz, stereo, 0:02.000", exact, exact, 0, nullptr },
        { "a-law.wav",   "sox", { "-R", "SOURCE", "-e", "a-law", "TARGET" }, "WAV, A-law, 48000 Hz, stereo, 0:02.000", companded, compandedRms, 0, nullptr },
        { "mu-law.wav",  "sox", { "-R", "SOURCE", "-e", "u-law", "TARGET" }, "WAV, mu-law, 48000 Hz, stereo, 0:02.000", companded, compandedRms, 0, nullptr },
        // ffmpeg writing to a pipe cannot go back to fill in the sizes: the header says 0xFFFFFFFF.
        { "streamed.wav", "sh", { "-c", "ffmpeg -v error -i SOURCE -c:a pcm_s24le -f wav - | cat > TARGET" },
          "WAV, 24-bit, 48000 Hz, stereo, 0:02.000", exact, exact, 0, "its header gives no length" },
        { "rf64.wav",    "ffmpeg", { "-v", "error", "-i", "SOURCE", "-c:a", "pcm_s24le", "-rf64", "always", "TARGET" },
          "RF64, 24-bit, 48000 Hz, stereo, 0:02.000", exact, exact, 0, nullptr },
        { "wave64.w64",  "sox", { "SOURCE", "TARGET" }, "W64, 24-bit, 48000 Hz, stereo, 0:02.000", exact, exact, 0, nullptr },
        { "aiff.aiff",   "sox", { "SOURCE", "TARGET" }, "AIFF, 24-bit, 48000 Hz, stereo, 0:02.000", exact, exact, 0, nullptr },
        { "flac.flac",   "sox", { "SOURCE", "TARGET" }, "FLAC, 24-bit, 48000 Hz, stereo, 0:02.000", exact, exact, 0, nullptr },
        { "vorbis.ogg",  "ffmpeg", { "-v", "error", "-i", "SOURCE", "-c:a", "libvorbis", "-q:a", "6", "TARGET" },
          "Ogg Vorbis, 48000 Hz, stereo, 0:02.000", lossyPeak, lossyRms, 0, nullptr },
        { "opus.opus",   "ffmpeg", { "-v", "error", "-i", "SOURCE", "-c:a", "libopus", "-b:a", "128k", "TARGET" },
          "Ogg Opus, 48000 Hz, stereo, 0:02.000", lossyPeak, lossyRms, 0, nullptr },
        { "mp3.mp3",     "ffmpeg", { "-v", "error", "-i", "SOURCE", "-c:a", "libmp3lame", "-b:a", "192k", "TARGET" },
          "MP3, 48000 Hz, stereo, 0:02.000", lossyPeak, lossyRms, 0, nullptr },
        // Variable bit rate without the Xing header that gives the length: the decoder must read
        // every frame (libsndfile alone estimated the length from the first frame and stopped
        // there). With no LAME tag to trim the encoder's delay and padding, up to three frames of
        // 1152 samples come on top.
        { "vbr-no-header.mp3", "ffmpeg", { "-v", "error", "-i", "SOURCE", "-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0", "TARGET" },
          "MP3, 48000 Hz, stereo, 0:02.", lossyPeak, lossyRms, 3 * 1152, nullptr },
    };
}

juce::StringArray withPaths (const juce::StringArray& arguments, const juce::File& source, const juce::File& target)
{
    juce::StringArray result;

    for (const auto& a : arguments)
        result.add (a.replace ("SOURCE", source.getFullPathName()).replace ("TARGET", target.getFullPathName()));

    return result;
}

TEST (Formats, EachFormatPeopleShipReadsTheSameSignalAsTheWavItWasMadeFrom)
{
    ScratchFolder folder;
    const auto source = makeSource (folder);
    const auto cases = formatCases();
    juce::StringArray arguments { "--summary", "--json", folder.file ("out.json").getFullPathName(), source.getFullPathName() };

    for (const auto& c : cases)
    {
        const auto target = folder.file (c.fileName);
        make (c.program, withPaths (c.arguments, source, target));
        arguments.add (target.getFullPathName());
    }

    const auto result = runMeter (arguments);
    expectOutcome (result, 0, nullptr);

    const auto json = readJson (folder.file ("out.json"));
    const auto reference = findInput (json, source.getFullPathName());
    ASSERT_TRUE (reference.isObject());
    ASSERT_EQ ((juce::int64) reference["lengthInSamples"], (juce::int64) 96000);
    const auto expected = figuresOf (reference);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName);
        const auto input = findInput (json, folder.file (c.fileName).getFullPathName());
        ASSERT_TRUE (input.isObject());
        EXPECT_TRUE (input["error"].isVoid()) << input["error"].toString();
        EXPECT_TRUE (input["format"].toString().startsWith (c.format)) << input["format"].toString();
        EXPECT_EQ ((int) input["sampleRateHz"], 48000);

        const auto length = (juce::int64) input["lengthInSamples"];
        EXPECT_GE (length, (juce::int64) 96000);
        EXPECT_LE (length, (juce::int64) 96000 + c.extraSamplesAllowed);
        EXPECT_EQ ((juce::int64) lastRow (input)["sample"], length) << "read to the end";

        expectFiguresNear (figuresOf (input), expected, c.peakTolerance, c.rmsTolerance);

        if (c.note != nullptr)
        {
            EXPECT_TRUE (juce::JSON::toString (input["notes"]).contains (c.note)) << juce::JSON::toString (input["notes"]);
        }
    }
}

//==============================================================================
// Damage: each file is refused with exit status 2 and one line giving the reason, and nothing of
// it is measured, so none of it can pass as silence.

void cutToShare (const juce::File& file, double share)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    bytes.setSize ((size_t) ((double) bytes.getSize() * share));
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

void flipBitAtShare (const juce::File& file, double share)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    static_cast<char*> (bytes.getData())[(size_t) ((double) bytes.getSize() * share)] ^= 0x10;
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

/** Overwrites `count` bytes from a share of the file with zeros, as a dropout on a disc or a
    network copy leaves them. */
void zeroBytesAtShare (const juce::File& file, double share, size_t count)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto from = (size_t) ((double) bytes.getSize() * share);
    ASSERT_LT (from + count, bytes.getSize());
    std::memset (static_cast<char*> (bytes.getData()) + from, 0, count);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

struct DamageCase
{
    const char* fileName;
    const char* madeFrom;                // a file of the format table, or nothing for bytes of its own
    std::function<void (const juce::File&)> damage;
    const char* reason;
};

TEST (Formats, DamagedOrCutFilesOfEveryContainerAreRefusedWithTheirReasonAndNeverMeasured)
{
    ScratchFolder folder;
    const auto source = makeSource (folder);
    const auto cut = [] (const juce::File& f) { cutToShare (f, 0.6); };

    const DamageCase cases[]
    {
        // libsndfile shortens these to what the file holds; the promise is read from the header.
        { "cut.wav",  "wav16.wav",  cut, "truncated: the header promises 0:02.000 of audio but the file ends at 0:01.2" },
        { "cut.rf64", "rf64.wav",   cut, "truncated: the header promises 0:02.000 of audio but the file ends at 0:01.2" },
        { "cut.w64",  "wave64.w64", cut, "truncated: the header promises 0:02.000 of audio but the file ends at 0:01.2" },
        { "cut.aiff", "aiff.aiff",  cut, "truncated: the header promises 0:02.000 of audio but the file ends at 0:01.2" },
        // The decoders stop where the data does: a cut frame, a frame failing its checksum, a
        // lost Ogg page. libsndfile's FLAC reader cannot tell a cut from damage; a cut Ogg
        // stream has no last page, so one that stops decoding before it is damaged.
        { "cut.flac",     "flac.flac",  cut, "damaged or truncated: decoding stops at 0:01." },
        { "flipped.flac", "flac.flac",  [] (const juce::File& f) { flipBitAtShare (f, 0.5); }, "damaged or truncated: decoding stops at 0:0" },
        { "flipped.opus", "opus.opus",  [] (const juce::File& f) { flipBitAtShare (f, 0.5); }, "damaged: decoding stops at 0:0" },
        { "cut.opus",     "opus.opus",  cut, "truncated: the Ogg stream stops before its last page" },
        { "cut.ogg",      "vorbis.ogg", cut, "truncated: the Ogg stream stops before its last page" },
        // A WAV header with garbage where its chunks should be.
        { "garbage-after-header.wav", nullptr, [] (const juce::File& f)
          {
              juce::MemoryOutputStream out;
              out.write ("RIFF", 4);  out.writeInt (4092);  out.write ("WAVE", 4);
              juce::Random random (11);

              for (int i = 0; i < 4084; ++i)
                  out.writeByte ((char) random.nextInt (256));

              ASSERT_TRUE (f.replaceWithData (out.getData(), out.getDataSize()));
          }, "damaged or unsupported: Error in WAV file" },
        { "zero-length.flac", nullptr, [] (const juce::File& f) { ASSERT_TRUE (f.create()); }, "is empty" },
    };

    // The format table's recipes make the files the damage starts from.
    const auto recipes = formatCases();
    const auto makeDamaged = [&] (const DamageCase& c)
    {
        const auto file = folder.file (c.fileName);

        if (c.madeFrom != nullptr)
        {
            const auto recipe = std::find_if (recipes.begin(), recipes.end(), [&] (const FormatCase& f)
            {
                return juce::String (f.fileName) == c.madeFrom;
            });
            EXPECT_NE (recipe, recipes.end()) << c.madeFrom;

            if (recipe == recipes.end())
                return file.getFullPathName();

            const auto made = folder.file (recipe->fileName);

            if (! made.existsAsFile())
                make (recipe->program, withPaths (recipe->arguments, source, made));

            EXPECT_TRUE (made.copyFileTo (file));
        }

        c.damage (file);
        return file.getFullPathName();
    };

    juce::StringArray arguments { "--summary", "--json", folder.file ("out.json").getFullPathName() };

    for (const auto& c : cases)
        arguments.add (makeDamaged (c));

    const auto result = runMeter (arguments);
    EXPECT_EQ (result.exitStatus, 2) << result.err;
    EXPECT_EQ (result.errLines().size(), (int) std::size (cases)) << result.err;

    const auto json = readJson (folder.file ("out.json"));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fileName);
        const auto path = folder.file (c.fileName).getFullPathName();
        EXPECT_TRUE (result.err.contains ("quorlen-meter: " + path + ": " + c.reason)) << result.err;

        const auto input = findInput (json, path);
        EXPECT_TRUE (input["error"].toString().startsWith (juce::String (c.reason).upToFirstOccurrenceOf (":", false, false)));
        EXPECT_TRUE (input["summary"].isVoid() && input["rows"].size() == 0) << "no reading of a file that could not be read whole";
    }

    // libmpg123 counts the frames there are; the encoder's Info header says how many there were.
    // In a run of its own: LeakSanitizer's tracer crashes at the exit of a run of ten or more
    // inputs that decodes MP3 and writes JSON (a SIGSEGV while it scans the main thread's
    // thread-local storage), with nothing found by AddressSanitizer. A cut within the last frame
    // ends before the promise too, though libmpg123's own length of it reaches past it.
    const auto cutMp3 = makeDamaged ({ "cut.mp3", "mp3.mp3", cut, nullptr });
    const auto lastFrameCut = makeDamaged ({ "last-frame-cut.mp3", "mp3.mp3", [] (const juce::File& f) { cutToShare (f, 0.998); }, nullptr });
    // libmpg123's scan stops at damage as at a cut's end: frames resuming after it are damage,
    // wherever it lies, and with no Info header to promise more too (the scan alone would have
    // read such a file as a shorter one).
    const auto zeroBytes = [] (double share) { return [share] (const juce::File& f) { zeroBytesAtShare (f, share, 3000); }; };
    const auto zeroedMp3 = makeDamaged ({ "zeroed.mp3", "mp3.mp3", zeroBytes (0.4), nullptr });
    const auto zeroedNearEnd = makeDamaged ({ "zeroed-near-end.mp3", "mp3.mp3", zeroBytes (0.9), nullptr });
    const auto zeroedWithoutHeader = makeDamaged ({ "zeroed-no-header.mp3", "vbr-no-header.mp3", zeroBytes (0.5), nullptr });
    const auto alone = runMeter ({ "--summary", cutMp3, lastFrameCut, zeroedMp3, zeroedNearEnd, zeroedWithoutHeader });
    EXPECT_EQ (alone.exitStatus, 2) << alone.err;
    const auto lines = alone.errLines();
    ASSERT_EQ (lines.size(), 5) << alone.err;
    EXPECT_EQ (lines[0], "quorlen-meter: " + cutMp3 + ": truncated: the header promises 0:02.000 of audio but the file ends at 0:01.176");
    EXPECT_EQ (lines[1], "quorlen-meter: " + lastFrameCut + ": truncated: the header promises 0:02.000 of audio but the file ends at 0:01.976");
    EXPECT_TRUE (lines[2].startsWith ("quorlen-meter: " + zeroedMp3 + ": damaged MPEG audio: its frames break off at 0:00.")) << lines[2];
    EXPECT_TRUE (lines[3].startsWith ("quorlen-meter: " + zeroedNearEnd + ": damaged MPEG audio: its frames break off at 0:01.")) << lines[3];
    EXPECT_TRUE (lines[4].startsWith ("quorlen-meter: " + zeroedWithoutHeader + ": damaged MPEG audio: its frames break off at 0:0")) << lines[4];

    for (const auto& line : { lines[2], lines[3], lines[4] })
        EXPECT_TRUE (line.contains (" and resume ") && line.endsWith (" bytes into the file")) << line;
}

//==============================================================================
// Standard input and FIFOs: copied to an unnamed file first, then read as that file, so every
// format reads from a pipe (libsndfile alone cannot read FLAC from one) and a stream cut short is
// found as a file cut short is.

struct StreamCase
{
    const char* description;
    const char* commandLine;    // METER, OUT, SOURCE, FLAC and FIFO stand for their quoted paths
    const char* inputName;      // as the JSON names it; FIFO for the FIFO's path
};

TEST (StandardInput, APipeARedirectAFifoAndAStreamedWavReadAsTheFileItself)
{
    ScratchFolder folder;
    const auto source = makeSource (folder);
    const auto flac = folder.file ("flac.flac");
    make ("sox", { source.getFullPathName(), flac.getFullPathName() });
    const auto fifo = folder.file ("fifo");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto out = folder.file ("out.json");
    const auto fill = [&] (juce::String line)
    {
        return line.replace ("METER", quotedMeter() + " --summary").replace ("OUT", quoted (out))
                   .replace ("SOURCE", quoted (source)).replace ("FLAC", quoted (flac)).replace ("FIFO", quoted (fifo));
    };

    // The 24-bit source and the FLAC made from it hold the same samples: every reading must match.
    const auto measureFile = runMeter ({ "--summary", "--json", out.getFullPathName(), flac.getFullPathName() });
    expectOutcome (measureFile, 0, nullptr);
    const auto reference = findInput (readJson (out), flac.getFullPathName());
    ASSERT_TRUE (reference.isObject());

    const StreamCase cases[]
    {
        { "FLAC through a pipe",                 "cat FLAC | METER --json OUT -",      "-" },
        { "a file redirected to standard input", "METER --json OUT - < FLAC",          "-" },
        { "a FIFO named on the command line",    "cat FLAC > FIFO & METER --json OUT FIFO", "FIFO" },
        // Unknown length in the header: ffmpeg cannot seek back in a pipe to fill it in.
        { "a WAV streamed by ffmpeg",            "ffmpeg -v error -i SOURCE -c:a pcm_s24le -f wav - | METER --json OUT -", "-" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        out.deleteFile();
        const auto result = runShell (fill (c.commandLine));
        expectOutcome (result, 0, nullptr);

        const auto name = juce::String (c.inputName) == "FIFO" ? fifo.getFullPathName() : juce::String (c.inputName);
        const auto input = findInput (readJson (out), name);
        ASSERT_TRUE (input.isObject()) << result.out;
        EXPECT_EQ ((juce::int64) input["lengthInSamples"], (juce::int64) 96000);

        for (const auto* field : { "sampleRate", "summary", "toolSamples", "rows" })
            EXPECT_EQ (juce::JSON::toString (input[field]), juce::JSON::toString (reference[field])) << field;
    }
}

TEST (StandardInput, AStreamCutShortNothingOrNoAudioIsRefusedAndStandardInputIsReadOnce)
{
    ScratchFolder folder;
    const auto source = makeSource (folder);

    const struct
    {
        const char* description;
        juce::String commandLine;
        int exitStatus;
        const char* complaint;
    } cases[]
    {
        // 300,000 of the 576,080 bytes: the header promises two seconds.
        { "a WAV cut short in the pipe", "head -c 300000 " + quoted (source) + " | " + quotedMeter() + " -",
          2, "quorlen-meter: -: truncated: the header promises 0:02.000 of audio but the file ends at 0:01.04" },
        { "nothing on standard input", quotedMeter() + " - < /dev/null", 2, "quorlen-meter: -: is empty" },
        // Without a limit on what is copied before the format is recognised, this never ends.
        { "an endless device that is not audio", quotedMeter() + " /dev/zero", 2,
          "quorlen-meter: /dev/zero: not a recognised audio format" },
        { "standard input named twice", quotedMeter() + " - - < " + quoted (source), 3,
          "standard input (-) can be read only once" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const auto result = runShell (c.commandLine);
        expectOutcome (result, c.exitStatus, c.complaint);
        EXPECT_EQ (result.errLines().size(), 1) << result.err;
    }
}

} // namespace
} // namespace quorlen::test::meter
