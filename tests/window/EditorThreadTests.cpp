// The editor shares the processor with two other threads: the audio thread publishes the meters
// while paint reads them, and a host thread automates Peak Hold and Decay Speed and presses Reset
// while the sliders are attached to the same parameters. The first test runs all three at once for a
// bounded time; the second adds a state thread saving and restoring, editors opened and closed over
// and over, and preparations at other sample rates, once at each sample precision. Under
// ThreadSanitizer (tools/tsan-tests.sh) they prove the sharing race-free; in every build they check
// that the editor and the processor come out of it consistent.
//
// The run time comes from QUORLEN_EDITOR_STRESS_MS (2000 ms by default); a long soak is e.g.
//     QUORLEN_EDITOR_STRESS_MS=600000 tools/tsan-tests.sh
#include "EditorAccess.h"
#include "JuceTestMain.h"
#include "MessagePump.h"
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorlen::test;

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
/** Two seconds; a sanitizer run, where every paint is many times slower, may ask for longer. */
int stressMilliseconds()
{
    const auto requested = juce::SystemStats::getEnvironmentVariable ("QUORLEN_EDITOR_STRESS_MS", {}).getIntValue();
    return requested > 0 ? requested : 2000;
}

/** Audio that keeps every readout moving: level swells, phase turns, bursts and silent gaps. */
void fillBlock (juce::AudioBuffer<float>& buffer, int blockIndex)
{
    const bool silentGap = blockIndex % 23 == 0;
    const double level = 0.5 + 0.5 * std::sin (blockIndex * 0.07);
    const double phaseShift = blockIndex * 0.05;

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const double t = (blockIndex * buffer.getNumSamples() + i) / sampleRate;
        const double angle = juce::MathConstants<double>::twoPi * 440.0 * t;
        const float left  = silentGap ? 0.0f : (float) (level * std::sin (angle));
        const float right = silentGap ? 0.0f : (float) (0.7 * level * std::sin (angle + phaseShift));
        buffer.setSample (0, i, left);
        buffer.setSample (1, i, right);
    }
}

void pressResetLikeAHost (juce::AudioProcessorParameter& reset)
{
    reset.beginChangeGesture();
    reset.setValueNotifyingHost (1.0f);
    reset.setValueNotifyingHost (0.0f);
    reset.endChangeGesture();
}

} // namespace

TEST (EditorThreads, PaintsWhileAudioAndHostThreadsChangeMetersAndParameters)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (sampleRate, blockSize);

    quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);

    auto* peakHoldSlider = findControl<juce::Slider> (*editor, "Peak Hold");
    auto* decaySpeedSlider = findControl<juce::Slider> (*editor, "Decay Speed");
    auto* resetButton = findControl<juce::Button> (*editor, "Reset");
    ASSERT_NE (peakHoldSlider, nullptr);
    ASSERT_NE (decaySpeedSlider, nullptr);
    ASSERT_NE (resetButton, nullptr);

    std::atomic<bool> running { true };
    std::atomic<int> blocksProcessed { 0 }, hostEdits { 0 };

    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; running.load(); ++block)
        {
            fillBlock (buffer, block);
            processor->processBlock (buffer, midi);
            ++blocksProcessed;
        }
    });

    std::thread hostThread ([&]
    {
        juce::Random random (7);

        while (running.load())
        {
            setPlain (*processor, peakHoldIndex, random.nextFloat() * 5.0f);
            setPlain (*processor, decaySpeedIndex, 6.0f + random.nextFloat() * 66.0f);
            pressResetLikeAHost (parameter (*processor, resetIndex));
            ++hostEdits;
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    // The message thread does what a user and the window system would: full repaints, slider
    // moves, Reset clicks, and the editor's own timer and the attachments' async updates.
    juce::Random random (11);
    int paints = 0;
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) stressMilliseconds();

    while (juce::Time::getMillisecondCounter() < end)
    {
        const auto picture = renderEditor (*editor);
        ++paints;

        peakHoldSlider->setValue (random.nextFloat() * 5.0, juce::sendNotificationSync);
        decaySpeedSlider->setValue (6.0 + random.nextFloat() * 66.0, juce::sendNotificationSync);

        if (paints % 5 == 0)
            resetButton->triggerClick();

        quorlen::hosting::pumpMessagesFor (2);
    }

    running.store (false);
    audioThread.join();
    hostThread.join();

    std::cout << "      " << paints << " paints, " << blocksProcessed.load() << " audio blocks, "
              << hostEdits.load() << " host edit rounds" << std::endl;
    EXPECT_GT (paints, 0);
    EXPECT_GT (blocksProcessed.load(), 0);
    EXPECT_GT (hostEdits.load(), 0);

    // Once the other threads are gone, the attachments' pending updates bring both sliders to the
    // parameters' final values, whichever thread wrote them last.
    const auto plainValue = [&] (int index)
    {
        return (double) rangedParameter (*processor, index).convertFrom0to1 (parameter (*processor, index).getValue());
    };
    const auto slidersMatchParameters = [&]
    {
        // The slider snaps in double precision, the parameter in float: compare to well within a step.
        return std::abs (peakHoldSlider->getValue() - plainValue (peakHoldIndex)) < 1.0e-4
            && std::abs (decaySpeedSlider->getValue() - plainValue (decaySpeedIndex)) < 1.0e-4;
    };
    EXPECT_TRUE (quorlen::hosting::pumpMessagesUntil (slidersMatchParameters, 2000))
        << "Peak Hold slider " << peakHoldSlider->getValue() << ", Decay Speed slider " << decaySpeedSlider->getValue();

    for (int index = peakLIndex; index <= holdRIndex; ++index)
    {
        const auto value = parameter (*processor, index).getValue();
        EXPECT_TRUE (value >= 0.0f && value <= 1.0f) << "meter " << index << " reads " << value;
    }

    // The trigger never stays pressed, however many presses came from both sides.
    EXPECT_EQ (parameter (*processor, resetIndex).getValue(), 0.0f);

    editor.reset();
}

//==============================================================================
// Everything a host does to one instance, at once: the audio thread processes varied audio (and
// applies the host's incoming automation between blocks, as the VST3 client does), a host thread
// automates both settings in gestures and raises Reset, a state thread saves and restores chunks
// (the plug-in's own, other settings, garbage), and the message thread opens, paints and closes
// editors and now and then stops the audio to prepare at another sample rate. Every value any
// thread reads must be sound, the audio must pass bit for bit, and a watchdog ends the program
// rather than let a deadlock hang it.

namespace
{

using Clock = std::chrono::steady_clock;

/** Problems seen on the worker threads, asserted on by the main thread once they are joined.
    The lock is taken only when something is wrong: on the good path nothing here orders the
    threads, which would hide races from ThreadSanitizer. */
class Findings
{
public:
    void add (const juce::String& problem)
    {
        if (count.fetch_add (1) < maximumKept)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            kept.add (problem);
        }
    }

    int total() const noexcept    { return count.load(); }

    juce::String summary() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return kept.joinIntoString ("\n");
    }

private:
    static constexpr int maximumKept = 12;
    std::atomic<int> count { 0 };
    mutable std::mutex mutex;
    juce::StringArray kept;
};

//==============================================================================
/** One thread's sign of life for the watchdog: how often it has come round, and what it is doing. */
struct Heartbeat
{
    explicit Heartbeat (const char* threadName) noexcept : name (threadName) {}

    void beat (const char* activity) noexcept
    {
        doing.store (activity, std::memory_order_relaxed);
        beats.fetch_add (1, std::memory_order_relaxed);
    }

    /** A thread that has finished, or waits for others that the watchdog also watches. */
    void rest() noexcept    { resting.store (true, std::memory_order_relaxed); }

    const char* const name;
    std::atomic<std::uint64_t> beats { 0 };
    std::atomic<const char*> doing { "starting" };
    std::atomic<bool> resting { false };
};

/** Ends the program, saying which thread stalled and where, when a thread stops making progress:
    a deadlocked test fails instead of hanging. The limit is far beyond any single step, even under
    ThreadSanitizer on a loaded machine. */
class Watchdog
{
public:
    explicit Watchdog (std::vector<Heartbeat*> watched)
        : hearts (std::move (watched)), thread ([this] { watch(); })
    {
    }

    ~Watchdog()
    {
        finished.store (true);
        thread.join();
    }

private:
    static constexpr auto stallLimit = std::chrono::seconds (30);

    void watch()
    {
        std::vector<std::uint64_t> lastBeats (hearts.size(), 0);
        std::vector<Clock::time_point> lastChange (hearts.size(), Clock::now());

        while (! finished.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            const auto now = Clock::now();

            for (size_t i = 0; i < hearts.size(); ++i)
            {
                const auto beats = hearts[i]->beats.load (std::memory_order_relaxed);

                if (beats != lastBeats[i] || hearts[i]->resting.load (std::memory_order_relaxed))
                {
                    lastBeats[i] = beats;
                    lastChange[i] = now;
                }
                else if (now - lastChange[i] > stallLimit)
                {
                    report (*hearts[i]);
                }
            }
        }
    }

    [[noreturn]] void report (const Heartbeat& stalled) const
    {
        std::cerr << "\nWATCHDOG: the " << stalled.name << " made no progress for "
                  << std::chrono::duration_cast<std::chrono::seconds> (stallLimit).count()
                  << " s (deadlock?). Threads:\n";

        for (auto* heart : hearts)
            std::cerr << "  " << heart->name << ": " << heart->beats.load() << " rounds, last "
                      << heart->doing.load() << (heart->resting.load() ? " (resting)" : "") << '\n';

        std::cerr << std::flush;
        std::_Exit (EXIT_FAILURE);
    }

    std::vector<Heartbeat*> hearts;
    std::atomic<bool> finished { false };
    std::thread thread;
};

//==============================================================================
/** The plain values a setting may hold during a run: the steps that the run's edits can produce.

    They are measured beforehand on a processor of their own, one edit at a time, so a value that
    only concurrency could produce (torn, out of range, off its step or one nobody wrote) is caught.
*/
class LegalValues
{
public:
    explicit LegalValues (const juce::NormalisableRange<float>& parameterRange)
        : range (parameterRange),
          allowed ((size_t) juce::roundToInt ((range.end - range.start) / range.interval) + 1, false)
    {
    }

    void allow (float plain)
    {
        if (problemWith (plain, false) == nullptr)
            allowed[stepOf (plain)] = true;
    }

    /** Nullptr for an allowed value, otherwise what is wrong with it. */
    const char* problemWith (float plain, bool mustBeWritten = true) const noexcept
    {
        if (! std::isfinite (plain))
            return "not finite";

        if (plain < range.start || plain > range.end)
            return "out of range";

        const auto step = stepOf (plain);

        if (std::abs (plain - (range.start + (float) step * range.interval)) > range.interval * 1.0e-3f)
            return "off its step";

        if (mustBeWritten && ! allowed[step])
            return "a value no edit in this run produces";

        return nullptr;
    }

    int numAllowed() const    { return (int) std::count (allowed.begin(), allowed.end(), true); }
    int numSteps() const      { return (int) allowed.size(); }

private:
    size_t stepOf (float plain) const noexcept
    {
        return (size_t) juce::roundToInt ((plain - range.start) / range.interval);
    }

    const juce::NormalisableRange<float> range;
    std::vector<bool> allowed;
};

//==============================================================================
/** The host-facing surface of one processor: its parameters, looked up once before the threads start. */
struct Instance
{
    explicit Instance (juce::AudioProcessor& p)
        : processor (p),
          peakHold (dynamic_cast<juce::AudioParameterFloat*> (&parameter (p, peakHoldIndex))),
          decaySpeed (dynamic_cast<juce::AudioParameterFloat*> (&parameter (p, decaySpeedIndex))),
          reset (&parameter (p, resetIndex))
    {
        for (int slot = 0; slot < (int) meters.size(); ++slot)
            meters[(size_t) slot] = &parameter (p, peakLIndex + slot);
    }

    juce::AudioParameterFloat& setting (int index) const    { return index == peakHoldIndex ? *peakHold : *decaySpeed; }

    juce::AudioProcessor& processor;
    juce::AudioParameterFloat* const peakHold;
    juce::AudioParameterFloat* const decaySpeed;
    juce::AudioProcessorParameter* const reset;
    std::array<juce::AudioProcessorParameter*, holdRIndex - peakLIndex + 1> meters {};
};

/** What every thread verifies about what it reads: meters finite and on the display scale,
    settings on a step, in range, and among the values written. */
struct Checks
{
    Checks (const Instance& i, Findings& f)
        : instance (i), findings (f),
          peakHold (i.peakHold->getNormalisableRange()), decaySpeed (i.decaySpeed->getNormalisableRange())
    {
    }

    void meterValue (int slot, float value, const char* where) const
    {
        if (! (std::isfinite (value) && value >= 0.0f && value <= 1.0f))
            findings.add (juce::String (where) + ": meter " + juce::String (slot) + " reads " + juce::String (value, 9));
    }

    void meters (const char* where) const
    {
        for (size_t slot = 0; slot < instance.meters.size(); ++slot)
            meterValue ((int) slot, instance.meters[slot]->getValue(), where);
    }

    void settingValue (int index, float plain, const char* where) const
    {
        if (const auto* problem = legal (index).problemWith (plain))
            findings.add (juce::String (where) + ": " + instance.setting (index).getName (32) + " reads "
                          + juce::String (plain, 9) + ", " + problem);
    }

    void settings (const char* where) const
    {
        settingValue (peakHoldIndex, instance.peakHold->get(), where);
        settingValue (decaySpeedIndex, instance.decaySpeed->get(), where);
    }

    LegalValues& legal (int index)               { return index == peakHoldIndex ? peakHold : decaySpeed; }
    const LegalValues& legal (int index) const   { return index == peakHoldIndex ? peakHold : decaySpeed; }

    const Instance& instance;
    Findings& findings;
    LegalValues peakHold, decaySpeed;
};

//==============================================================================
/** Normalised values a host's automation sends, odd ones included: beyond both ends, infinite,
    denormal, negative zero and between two steps. */
const std::vector<float> peakHoldAutomation { 0.0f, 1.0f, 0.074f, 0.246f, 0.5f, 0.666f, 0.998f, 0.002f,
                                              -0.25f, 1.5f, std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity(), 1.0e-40f, -0.0f,
                                              77.3f / 500.0f, 300.7f / 500.0f, std::numeric_limits<float>::max() };
const std::vector<float> decaySpeedAutomation { 0.0f, 1.0f, 100.0f / 660.0f, 333.0f / 660.0f, 512.0f / 660.0f,
                                                -3.0f, 7.0f, std::numeric_limits<float>::infinity(),
                                                -std::numeric_limits<float>::infinity(), 1.0e-40f,
                                                250.3f / 660.0f, std::numeric_limits<float>::lowest() };

/** Plain values the user sets with the editor's sliders. */
const std::vector<double> peakHoldSliderMoves { 0.5, 3.75, 4.2 };
const std::vector<double> decaySpeedSliderMoves { 30.0, 60.0, 15.5 };

juce::MemoryBlock settingsChunk (const juce::String& tag, std::initializer_list<std::pair<const char*, const char*>> attributes)
{
    juce::XmlElement element (tag);

    for (const auto& [name, text] : attributes)
        element.setAttribute (juce::Identifier (name), juce::String (text));

    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (element, chunk);
    return chunk;
}

/** Chunks of other settings, as another project or preset holds them: clamped, snapped, unreadable
    and missing values, the tag in other letter cases, and a foreign element that changes nothing. */
std::vector<juce::MemoryBlock> otherSettingsChunks()
{
    return {
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "2.5" }, { "decayDbPerSecond", "48.0" } }),
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "9" }, { "decayDbPerSecond", "3" } }),
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "-1" }, { "decayDbPerSecond", "100" } }),
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "1.234" }, { "decayDbPerSecond", "24.06" } }),
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "nan" }, { "decayDbPerSecond", "12.5" } }),
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "abc" }, { "decayDbPerSecond", "-inf" } }),
        settingsChunk ("quorlensettings", { { "holdSeconds", "4.99" }, { "decayDbPerSecond", "71.9" } }),
        settingsChunk ("QUORLENSETTINGS", {}),
        settingsChunk ("QuorlenSettings", { { "HoldSeconds", "3.3" }, { "decayDbPerSecond", "inf" } }),
        settingsChunk ("QuorlenSettings", { { "holdSeconds", "0.05" }, { "decayDbPerSecond", "6.1" } }),
        settingsChunk ("OtherSettings",   { { "holdSeconds", "3.0" }, { "decayDbPerSecond", "33.0" } }),
    };
}

/** A chunk that must change nothing: bytes without the header, a damaged header, cut-off text, a
    foreign or missing element. Whatever it holds, no reading of it names a setting. */
juce::MemoryBlock garbageChunk (juce::Random& random, const juce::MemoryBlock& ownChunk)
{
    juce::MemoryBlock chunk;

    switch (random.nextInt (6))
    {
        case 0:     // random bytes
            chunk.setSize ((size_t) random.nextInt (160));
            random.fillBitsRandomly (chunk.getData(), chunk.getSize());
            break;

        case 1:     // the header, then random bytes
        {
            chunk.setSize (8 + (size_t) random.nextInt (120));
            random.fillBitsRandomly (chunk.getData(), chunk.getSize());
            const juce::uint32 magic = 0x21324356;
            chunk.copyFrom (&magic, 0, 4);
            break;
        }

        case 2:     // the plug-in's own chunk, cut inside its text
            chunk = ownChunk;
            chunk.setSize ((size_t) random.nextInt (juce::Range<int> (0, (int) ownChunk.getSize() - 4)));
            break;

        case 3:     // the plug-in's own chunk with its magic number or length field damaged
        {
            chunk = ownChunk;
            const juce::int32 damage[] = { 0, -1, (juce::int32) 0x80000000, 0x21324357 };
            const int which = random.nextInt (4);
            chunk.copyFrom (&damage[which], which == 3 ? 0 : 4, 4);
            break;
        }

        case 4:     // the settings text without the header
        {
            const juce::String text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"33.0\"/>");
            chunk.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
            break;
        }

        default:    // a well-formed document whose element is not the settings
            chunk = settingsChunk ("QuorlenSettingsBackup", { { "holdSeconds", "3.0" }, { "decayDbPerSecond", "33.0" } });
            break;
    }

    return chunk;
}

//==============================================================================
// The edits each thread makes, shared with the measurement of the legal values.

void automate (juce::AudioProcessorParameter& setting, float first, float second)
{
    setting.beginChangeGesture();
    setting.setValueNotifyingHost (first);
    setting.setValueNotifyingHost (second);
    setting.endChangeGesture();
}

/** An edit that arrives with a process call: the VST3 client applies it only when it differs. */
void applyIncomingEdit (juce::AudioProcessorParameter& target, float normalised)
{
    if (! juce::approximatelyEqual (target.getValue(), normalised))
        target.setValueNotifyingHost (normalised);
}

/** What the editor's slider attachment does with a slider moved to `plain`. */
void moveSetting (juce::AudioParameterFloat& setting, double plain)
{
    setting.beginChangeGesture();
    setting.setValueNotifyingHost (setting.convertTo0to1 ((float) plain));
    setting.endChangeGesture();
}

/** Every setting the run's edits can produce, found by making each edit alone on a processor of
    its own; the defaults are legal too, since the run starts from them. */
void measureLegalValues (Checks& checks, const std::vector<juce::MemoryBlock>& otherChunks)
{
    auto scratchProcessor = makeProcessor();
    const Instance scratch (*scratchProcessor);

    const auto record = [&]
    {
        checks.legal (peakHoldIndex).allow (scratch.peakHold->get());
        checks.legal (decaySpeedIndex).allow (scratch.decaySpeed->get());
    };

    record();

    for (auto value : peakHoldAutomation)      { automate (*scratch.peakHold, value, value); record(); }
    for (auto value : decaySpeedAutomation)    { automate (*scratch.decaySpeed, value, value); record(); }
    for (auto value : peakHoldSliderMoves)     { moveSetting (*scratch.peakHold, value); record(); }
    for (auto value : decaySpeedSliderMoves)   { moveSetting (*scratch.decaySpeed, value); record(); }

    for (const auto& chunk : otherChunks)
    {
        scratchProcessor->setStateInformation (chunk.getData(), (int) chunk.getSize());
        record();
    }
}

//==============================================================================
/** Lets the message thread stop the audio between two blocks, as a host stops its audio device
    to prepare the plug-in again, and start it afterwards. */
class Transport
{
public:
    /** Message thread: returns once the audio thread is parked between blocks. */
    void stop()
    {
        std::unique_lock<std::mutex> lock (mutex);
        stopRequested = true;
        stopPending.store (true);
        condition.wait (lock, [this] { return parked; });
    }

    void start()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            stopRequested = false;
            stopPending.store (false);
        }
        condition.notify_all();
    }

    /** Audio thread, between blocks: parks while the transport is stopped. Only a pending stop
        takes the lock, so the blocks themselves stay unordered against the other threads. */
    void parkWhileStopped()
    {
        if (! stopPending.load (std::memory_order_relaxed))
            return;

        std::unique_lock<std::mutex> lock (mutex);
        parked = true;
        condition.notify_all();
        condition.wait (lock, [this] { return ! stopRequested; });
        parked = false;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool stopRequested = false, parked = false;
    std::atomic<bool> stopPending { false };
};

struct Preparation
{
    double sampleRate;
    int maximumBlockSize;
};

/** The sample rates and block sizes a host prepares with, a rate of 0 among them. */
constexpr Preparation preparations[] { { 48000.0, 512 }, { 44100.0, 256 }, { 96000.0, 1024 }, { 22050.0, 61 },
                                       { 192000.0, 2048 }, { 0.0, 128 }, { 88200.0, 1 } };
constexpr int largestBlock = 2048;

//==============================================================================
/** A host's parameter listener on every parameter, as the VST3 client has: every notified meter
    value must be on the display scale, every notified setting sound, every gesture closed. */
class HostListener final : public juce::AudioProcessorParameter::Listener
{
public:
    HostListener (const Instance& i, const Checks& c) : instance (i), checks (c)
    {
        for (auto* p : instance.processor.getParameters())
            p->addListener (this);
    }

    ~HostListener() override
    {
        for (auto* p : instance.processor.getParameters())
            p->removeListener (this);
    }

    void parameterValueChanged (int index, float newValue) override
    {
        notifications.fetch_add (1, std::memory_order_relaxed);

        if (index >= peakLIndex && index <= holdRIndex)
            checks.meterValue (index - peakLIndex, newValue, "host listener");
        else if (index == peakHoldIndex || index == decaySpeedIndex)
            checks.settingValue (index, instance.setting (index).get(), "host listener");
    }

    void parameterGestureChanged (int index, bool starting) override
    {
        (starting ? gestureStarts : gestureEnds)[(size_t) index].fetch_add (1, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> notifications { 0 };
    std::array<std::atomic<int>, numParameters> gestureStarts {}, gestureEnds {};

private:
    const Instance& instance;
    const Checks& checks;
};

//==============================================================================
enum class SignalKind { sine, noise, silence, hostile, numKinds };

/** A stretch of a few blocks of one kind of signal, so the meters go through steady tones, noise,
    decays into silence, and non-finite or huge samples. */
struct SignalRun
{
    static SignalRun next (juce::Random& random)
    {
        return { (SignalKind) random.nextInt ((int) SignalKind::numKinds), random.nextDouble(),
                 20.0 + random.nextDouble() * 18000.0, random.nextDouble() * juce::MathConstants<double>::twoPi };
    }

    SignalKind kind;
    double amplitude, frequency, phaseShift;
};

/** Fills `length` samples of both channels with the next part of a run. */
template <typename SampleType>
void fillVaried (SampleType* const* channels, int length, const SignalRun& run, juce::Random& random, std::uint64_t& position)
{
    const auto [kind, amplitude, frequency, phaseShift] = run;
    const SampleType hostileSamples[] { std::numeric_limits<SampleType>::quiet_NaN(), std::numeric_limits<SampleType>::infinity(),
                                        -std::numeric_limits<SampleType>::infinity(), std::numeric_limits<SampleType>::denorm_min(),
                                        (SampleType) -0.0, std::numeric_limits<SampleType>::max(), std::numeric_limits<SampleType>::lowest(),
                                        (SampleType) 1.0e30, (SampleType) -4.0, (SampleType) 1.0 };

    for (int i = 0; i < length; ++i, ++position)
    {
        const double angle = juce::MathConstants<double>::twoPi * frequency * (double) position / 48000.0;

        switch (kind)
        {
            case SignalKind::sine:
                channels[0][i] = (SampleType) (amplitude * std::sin (angle));
                channels[1][i] = (SampleType) (amplitude * std::sin (angle + phaseShift));
                break;

            case SignalKind::noise:
                channels[0][i] = (SampleType) (amplitude * (random.nextDouble() * 2.0 - 1.0));
                channels[1][i] = (SampleType) (amplitude * (random.nextDouble() * 2.0 - 1.0));
                break;

            case SignalKind::silence:
                channels[0][i] = (SampleType) 0;
                channels[1][i] = (i % 2 == 0) ? (SampleType) 0 : (SampleType) -0.0;
                break;

            case SignalKind::hostile:
            case SignalKind::numKinds:
                channels[0][i] = hostileSamples[random.nextInt ((int) std::size (hostileSamples))];
                channels[1][i] = hostileSamples[random.nextInt ((int) std::size (hostileSamples))];
                break;
        }
    }
}

/** What the threads did in one run. */
struct Figures
{
    std::atomic<std::uint64_t> blocks { 0 }, samples { 0 }, incomingEdits { 0 };
    std::atomic<std::uint64_t> automationRounds { 0 }, resetPresses { 0 };
    std::atomic<std::uint64_t> saves { 0 }, ownRestores { 0 }, otherRestores { 0 }, garbageRestores { 0 };
    int editorsOpened = 0, paints = 0, preparations = 0, sliderMoves = 0, resetClicks = 0;
};

//==============================================================================
class WholeHost
{
public:
    WholeHost (juce::AudioProcessor& p, bool doublePrecision)
        : instance (p), checks (instance, findings), usesDoublePrecision (doublePrecision)
    {
    }

    template <typename SampleType>
    void run (int milliseconds)
    {
        measureLegalValues (checks, otherChunks);

        instance.processor.setProcessingPrecision (usesDoublePrecision ? juce::AudioProcessor::doublePrecision
                                                                       : juce::AudioProcessor::singlePrecision);
        prepare (preparations[0]);

        HostListener listener (instance, checks);
        std::atomic<bool> running { true };

        Heartbeat audioHeart ("audio thread"), hostHeart ("host thread"), stateHeart ("state thread"), messageHeart ("message thread");
        const Watchdog watchdog ({ &audioHeart, &hostHeart, &stateHeart, &messageHeart });

        std::thread audioThread ([&] { processAudio<SampleType> (running, audioHeart); });
        std::thread hostThread ([&] { automateSettings (running, hostHeart); });
        std::thread stateThread ([&] { saveAndRestore (running, stateHeart); });

        openPaintAndCloseEditors (milliseconds, messageHeart);

        messageHeart.beat ("joining the other threads");
        messageHeart.rest();
        running.store (false);
        audioThread.join();
        hostThread.join();
        stateThread.join();

        gestureStarts = snapshot (listener.gestureStarts);
        gestureEnds = snapshot (listener.gestureEnds);
        notifications = listener.notifications.load();
    }

    Instance instance;
    Findings findings;
    Checks checks;
    Figures figures;
    std::array<int, numParameters> gestureStarts {}, gestureEnds {};
    std::uint64_t notifications = 0;

private:
    //==============================================================================
    template <typename SampleType>
    void processAudio (const std::atomic<bool>& running, Heartbeat& heart)
    {
        std::vector<SampleType> storage ((size_t) largestBlock * 4);
        SampleType* channels[] { storage.data(), storage.data() + largestBlock };
        SampleType* sent[] { storage.data() + 2 * largestBlock, storage.data() + 3 * largestBlock };
        juce::MidiBuffer midi;
        juce::Random random (3);
        std::uint64_t position = 0;
        auto run = SignalRun::next (random);

        for (std::uint64_t block = 0; running.load(); ++block)
        {
            heart.beat ("between blocks");
            transport.parkWhileStopped();

            if (block % 6 == 0)
                run = SignalRun::next (random);

            if (block % 16 == 0)
            {
                applyIncomingEdit (*instance.peakHold, pick (peakHoldAutomation, random));
                applyIncomingEdit (*instance.decaySpeed, pick (decaySpeedAutomation, random));
                applyIncomingEdit (*instance.reset, random.nextBool() ? 1.0f : 0.0f);
                figures.incomingEdits.fetch_add (1, std::memory_order_relaxed);
            }

            const int maximum = maximumBlockSize.load (std::memory_order_relaxed);
            const int length = random.nextInt (8) == 0 ? maximum : random.nextInt (maximum + 1);

            fillVaried (channels, length, run, random, position);
            std::copy (channels[0], channels[0] + length, sent[0]);
            std::copy (channels[1], channels[1] + length, sent[1]);

            heart.beat ("processBlock");
            juce::AudioBuffer<SampleType> buffer (channels, 2, length);
            instance.processor.processBlock (buffer, midi);

            for (int channel = 0; channel < 2; ++channel)
                if (std::memcmp (channels[channel], sent[channel], sizeof (SampleType) * (size_t) length) != 0)
                    findings.add ("audio thread: block " + juce::String ((juce::int64) block) + " changed the audio of channel "
                                  + juce::String (channel));

            if (! midi.isEmpty())
                findings.add ("audio thread: the MIDI buffer came back with events");

            checks.meters ("audio thread");
            checks.settings ("audio thread");
            figures.blocks.fetch_add (1, std::memory_order_relaxed);
            figures.samples.fetch_add ((std::uint64_t) length, std::memory_order_relaxed);
            std::this_thread::yield();
        }

        heart.rest();
    }

    //==============================================================================
    void automateSettings (const std::atomic<bool>& running, Heartbeat& heart)
    {
        juce::Random random (5);

        for (std::uint64_t round = 0; running.load(); ++round)
        {
            heart.beat ("automating Peak Hold");
            automate (*instance.peakHold, pick (peakHoldAutomation, random), pick (peakHoldAutomation, random));
            checks.settingValue (peakHoldIndex, instance.peakHold->get(), "host thread");

            heart.beat ("automating Decay Speed");
            automate (*instance.decaySpeed, pick (decaySpeedAutomation, random), pick (decaySpeedAutomation, random));
            checks.settingValue (decaySpeedIndex, instance.decaySpeed->get(), "host thread");

            if (round % 3 == 0)
            {
                heart.beat ("pressing Reset");
                pressResetLikeAHost (*instance.reset);
                figures.resetPresses.fetch_add (1, std::memory_order_relaxed);
            }

            if (! juce::exactlyEqual (instance.reset->getValue(), 0.0f))
                findings.add ("host thread: the Reset trigger stays pressed");

            // A host shows the current values as text beside its own controls.
            heart.beat ("reading value texts");
            if (instance.meters[round % instance.meters.size()]->getCurrentValueAsText().isEmpty()
                || instance.setting (round % 2 == 0 ? peakHoldIndex : decaySpeedIndex).getCurrentValueAsText().isEmpty())
                findings.add ("host thread: a parameter shows an empty value text");

            checks.meters ("host thread");
            figures.automationRounds.fetch_add (1, std::memory_order_relaxed);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }

        heart.rest();
    }

    //==============================================================================
    void saveAndRestore (const std::atomic<bool>& running, Heartbeat& heart)
    {
        juce::Random random (9);
        juce::MemoryBlock ownChunk;

        for (std::uint64_t round = 0; running.load(); ++round)
        {
            heart.beat ("getStateInformation");
            instance.processor.getStateInformation (ownChunk);
            figures.saves.fetch_add (1, std::memory_order_relaxed);
            checkSavedChunk (ownChunk);

            heart.beat ("setStateInformation, own chunk");
            restore (ownChunk, "state thread, after restoring its own chunk");
            figures.ownRestores.fetch_add (1, std::memory_order_relaxed);

            heart.beat ("setStateInformation, other settings");
            restore (otherChunks[(size_t) random.nextInt ((int) otherChunks.size())], "state thread, after restoring other settings");
            figures.otherRestores.fetch_add (1, std::memory_order_relaxed);

            heart.beat ("setStateInformation, garbage");
            restore (garbageChunk (random, ownChunk), "state thread, after restoring garbage");

            if (random.nextInt (16) == 0)
                instance.processor.setStateInformation (nullptr, 0);

            figures.garbageRestores.fetch_add (1, std::memory_order_relaxed);
            checks.meters ("state thread");
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }

        heart.rest();
    }

    void restore (const juce::MemoryBlock& chunk, const char* where)
    {
        instance.processor.setStateInformation (chunk.getData(), (int) chunk.getSize());
        checks.settings (where);
    }

    /** A saved chunk holds two settings that were written, whatever happened during the save. */
    void checkSavedChunk (const juce::MemoryBlock& chunk)
    {
        const auto settings = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), (int) chunk.getSize());

        if (settings == nullptr || ! settings->hasTagName ("QuorlenSettings")
            || ! settings->hasAttribute ("holdSeconds") || ! settings->hasAttribute ("decayDbPerSecond"))
        {
            findings.add ("state thread: a saved chunk does not hold the settings: " + chunk.toString());
            return;
        }

        checks.settingValue (peakHoldIndex, (float) settings->getDoubleAttribute ("holdSeconds"), "state thread, a saved chunk");
        checks.settingValue (decaySpeedIndex, (float) settings->getDoubleAttribute ("decayDbPerSecond"), "state thread, a saved chunk");
    }

    //==============================================================================
    void openPaintAndCloseEditors (int milliseconds, Heartbeat& heart)
    {
        juce::Random random (13);
        const auto end = Clock::now() + std::chrono::milliseconds (milliseconds);

        // However slow the machine, each kind of work happens more than once before the end.
        const auto enoughDone = [&]
        {
            return figures.editorsOpened >= 3 && figures.preparations >= 2 && figures.blocks.load() >= 200
                && figures.automationRounds.load() >= 20 && figures.garbageRestores.load() >= 20;
        };

        for (int cycle = 0; Clock::now() < end || ! enoughDone(); ++cycle)
        {
            if (cycle % 3 == 2)
            {
                heart.beat ("preparing again");
                prepareWhileStopped (preparations[(size_t) (figures.preparations + 1) % std::size (preparations)]);
            }

            heart.beat ("opening an editor");
            showEditorOnce (random, heart);

            heart.beat ("dispatching messages");
            quorlen::hosting::pumpMessagesFor (1);
        }
    }

    void showEditorOnce (juce::Random& random, Heartbeat& heart)
    {
        quorlen::test::OwnedEditor editor (instance.processor.createEditorIfNeeded());
        ++figures.editorsOpened;

        if (editor == nullptr || instance.processor.getActiveEditor() != editor.get())
        {
            findings.add ("message thread: createEditorIfNeeded gave no active editor");
            return;
        }

        auto* peakHoldSlider = findControl<juce::Slider> (*editor, "Peak Hold");
        auto* decaySpeedSlider = findControl<juce::Slider> (*editor, "Decay Speed");
        auto* resetButton = findControl<juce::Button> (*editor, "Reset");

        if (peakHoldSlider == nullptr || decaySpeedSlider == nullptr || resetButton == nullptr)
        {
            findings.add ("message thread: the editor's controls are missing");
            return;
        }

        const auto checkSliders = [&] (const char* where)
        {
            checks.settingValue (peakHoldIndex, (float) peakHoldSlider->getValue(), where);
            checks.settingValue (decaySpeedIndex, (float) decaySpeedSlider->getValue(), where);
        };

        checkSliders ("message thread, a new editor's sliders");

        for (int paint = random.nextInt ({ 1, 4 }); --paint >= 0;)
        {
            heart.beat ("painting");
            const auto picture = renderEditor (*editor);
            ++figures.paints;

            if (picture.getWidth() != 760 || picture.getHeight() != 636)
                findings.add ("message thread: the editor painted at " + juce::String (picture.getWidth()) + " x "
                              + juce::String (picture.getHeight()));

            checks.meters ("message thread");
            checks.settings ("message thread");

            heart.beat ("dispatching messages");
            quorlen::hosting::pumpMessagesFor (1);
            checkSliders ("message thread, the sliders after dispatching");
        }

        heart.beat ("using the controls");

        if (random.nextBool())
        {
            peakHoldSlider->setValue (pick (peakHoldSliderMoves, random), juce::sendNotificationSync);
            decaySpeedSlider->setValue (pick (decaySpeedSliderMoves, random), juce::sendNotificationSync);
            ++figures.sliderMoves;
        }
        else
        {
            resetButton->triggerClick();
            ++figures.resetClicks;
        }

        heart.beat ("dispatching messages");
        quorlen::hosting::pumpMessagesFor (1);

        heart.beat ("closing the editor");
        editor.reset();

        if (instance.processor.getActiveEditor() != nullptr)
            findings.add ("message thread: the processor still names a deleted editor");
    }

    //==============================================================================
    void prepare (const Preparation& preparation)
    {
        instance.processor.setRateAndBufferSizeDetails (preparation.sampleRate, preparation.maximumBlockSize);
        instance.processor.prepareToPlay (preparation.sampleRate, preparation.maximumBlockSize);
        maximumBlockSize.store (preparation.maximumBlockSize, std::memory_order_relaxed);
    }

    /** The host stops its audio, prepares at another rate and block size, and starts again. With
        the audio stopped, nothing but the preparation writes the meters, so they hold their
        defaults exactly, whatever the other threads do meanwhile. */
    void prepareWhileStopped (const Preparation& preparation)
    {
        transport.stop();
        prepare (preparation);
        ++figures.preparations;

        for (size_t slot = 0; slot < instance.meters.size(); ++slot)
        {
            const auto value = instance.meters[slot]->getValue();

            if (! juce::exactlyEqual (value, instance.meters[slot]->getDefaultValue()))
                findings.add ("message thread: after prepareToPlay, meter " + juce::String ((int) slot) + " reads "
                              + juce::String (value, 9) + " instead of its default");
        }

        transport.start();
    }

    template <typename Value>
    static Value pick (const std::vector<Value>& values, juce::Random& random)
    {
        return values[(size_t) random.nextInt ((int) values.size())];
    }

    template <size_t size>
    static std::array<int, size> snapshot (const std::array<std::atomic<int>, size>& counters)
    {
        std::array<int, size> values {};
        for (size_t i = 0; i < size; ++i)
            values[i] = counters[i].load();
        return values;
    }

    const bool usesDoublePrecision;
    const std::vector<juce::MemoryBlock> otherChunks = otherSettingsChunks();
    Transport transport;
    std::atomic<int> maximumBlockSize { 1 };
};

struct PrecisionCase
{
    const char* name;
    bool doublePrecision;
};

void PrintTo (const PrecisionCase& precision, std::ostream* stream)    { *stream << precision.name; }

class WholeHostThreads : public testing::TestWithParam<PrecisionCase> {};

} // namespace

TEST_P (WholeHostThreads, AudioAutomationStateAndEditorsAtOnceStaySoundAndPassAudioUntouched)
{
    auto processor = makeProcessor();
    ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (&parameter (*processor, peakHoldIndex)), nullptr);
    ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (&parameter (*processor, decaySpeedIndex)), nullptr);

    WholeHost host (*processor, GetParam().doublePrecision);

    // The two precisions share the run time of one stress test.
    if (GetParam().doublePrecision)
        host.run<double> (stressMilliseconds() / 2);
    else
        host.run<float> (stressMilliseconds() / 2);

    const auto& f = host.figures;
    std::cout << "      " << GetParam().name << ": " << f.editorsOpened << " editors opened and closed, " << f.paints << " paints, "
              << f.preparations << " re-preparations, " << f.sliderMoves << " slider moves, " << f.resetClicks << " Reset clicks; "
              << f.blocks.load() << " audio blocks (" << f.samples.load() << " samples), " << f.incomingEdits.load()
              << " incoming edit rounds; " << f.automationRounds.load() << " automation rounds, " << f.resetPresses.load()
              << " host Reset presses; " << f.saves.load() << " saves, " << f.ownRestores.load() << " own, "
              << f.otherRestores.load() << " other and " << f.garbageRestores.load() << " garbage restores; "
              << host.notifications << " listener notifications; legal values: Peak Hold "
              << host.checks.peakHold.numAllowed() << " of " << host.checks.peakHold.numSteps() << ", Decay Speed "
              << host.checks.decaySpeed.numAllowed() << " of " << host.checks.decaySpeed.numSteps() << std::endl;

    EXPECT_EQ (host.findings.total(), 0) << host.findings.summary();

    // The run ends only once every kind of work has happened, so these hold on any machine.
    EXPECT_GE (f.editorsOpened, 3);
    EXPECT_GE (f.preparations, 2);
    EXPECT_GE (f.blocks.load(), 200u);
    EXPECT_GE (f.automationRounds.load(), 20u);
    EXPECT_GE (f.garbageRestores.load(), 20u);

    // Only a sound set of legal values makes the checks above mean anything.
    EXPECT_LT (host.checks.peakHold.numAllowed(), host.checks.peakHold.numSteps() / 10);
    EXPECT_LT (host.checks.decaySpeed.numAllowed(), host.checks.decaySpeed.numSteps() / 10);

    // Every gesture that began, from whichever thread, also ended.
    for (int index = 0; index < numParameters; ++index)
        EXPECT_EQ (host.gestureStarts[(size_t) index], host.gestureEnds[(size_t) index]) << "parameter " << index;

    EXPECT_GT (host.gestureStarts[peakHoldIndex], 0);
    EXPECT_GT (host.gestureStarts[resetIndex], 0);
    EXPECT_EQ (parameter (*processor, resetIndex).getValue(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Precisions, WholeHostThreads,
                          testing::Values (PrecisionCase { "Float", false }, PrecisionCase { "Double", true }),
                          [] (const testing::TestParamInfo<PrecisionCase>& precision) { return std::string (precision.param.name); });

int main (int argc, char** argv)
{
    return quorlen::test::runAllTestsWithJuceGui (argc, argv);
}
