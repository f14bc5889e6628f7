// The built bundle under the abuse that real hosts hand out: calls out of order, absurd
// process set-ups, odd block sizes, precision switches, endless activation cycles, garbage
// state, automation at the edge of the parameter range, Bypass flipped mid-stream, the editor
// opened and closed while audio runs, and state restored from another thread during
// processing. A plug-in lives inside the host's process, so none of this may crash it, stop
// its audio or leave a meter outside its range.
//
// Every process call here checks that the audio left exactly as it came and that every
// output parameter change is a finite value in [0, 1]. After each sequence the instance must
// still be healthy: it keeps passing audio in whatever state the sequence left it, every
// meter the host shows through the controller is in [0, 1], and after a fresh preparation it
// measures a known signal to the exact expected values.
//
// Two kinds of host fault corrupt memory inside the framework's VST3 client rather than in the
// plug-in's own code: blocks larger than announced, and a stored state whose private-data
// length is damaged. Those run in a child process each (HostileHostChildProcess), so that a
// crash fails one test instead of ending the program.

#include "HostTestSupport.h"
#include "PluginFacts.h"
#include "Signals.h"
#include "Vst3Host.h"

#include "pluginterfaces/gui/iplugview.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace quorlen::test::vst3;
using namespace quorlen::test::host;
using namespace quorlen::test;
namespace Vst = Steinberg::Vst;
using Steinberg::kResultOk;
using Steinberg::kResultTrue;
using Steinberg::kResultFalse;


//==============================================================================
bool inUnitRange (double v) { return std::isfinite (v) && v >= 0.0 && v <= 1.0; }

std::string describeValue (double v)
{
    std::ostringstream text;
    text.precision (9);
    text << v;
    return text.str();
}


//==============================================================================
/** A host around one plug-in instance that checks every process call it makes: the audio
    leaves bit for bit as it came (through separate output buffers or in place, at random),
    and each output parameter change is one point holding a finite value in [0, 1]. It keeps
    the latest value received for each parameter, as a DAW does, and hands every value to the
    controller, which is how a DAW's own display of the meters is fed. */
class CheckingHost
{
public:
    explicit CheckingHost (unsigned seed)
        : rng (seed)
    {
        std::string error;
        instance = Plugin::create (theModule(), error);
        EXPECT_NE (instance, nullptr) << error;

        for (auto id : meterIds)
            received[id] = restingValueOf (id);
    }

    bool isValid() const noexcept { return instance != nullptr; }
    Plugin& plugin() { return *instance; }
    int32 sampleSize() const noexcept { return size; }
    int32 announcedMaximum() const noexcept { return maxBlock; }
    std::mt19937& random() noexcept { return rng; }

    bool prepare (int32 sampleSizeToUse, double sampleRate, int32 maximumBlock)
    {
        size = sampleSizeToUse;
        maxBlock = maximumBlock;
        const bool prepared = instance->prepare (sampleSizeToUse, sampleRate, maximumBlock);
        takeMeterEdits();
        return prepared;
    }

    tresult setupOnly (int32 sampleSizeToUse, double sampleRate, int32 maximumBlock)
    {
        size = sampleSizeToUse;
        maxBlock = maximumBlock;
        return instance->setupProcessing (sampleSizeToUse, sampleRate, maximumBlock);
    }

    /** What a process call must do with the audio. Before its buses are activated, the
        instance leaves the output alone: only the input must come back untouched. */
    enum class Audio { passesThrough, inputUntouched };

    /** One process call on n random samples at the current sample size, checked. `unchecked`
        makes the call whatever the instance's state and announced block size. */
    tresult process (int32 n, Vst::IParameterChanges* inputChanges = nullptr, bool unchecked = false,
                     Audio expected = Audio::passesThrough)
    {
        return size == Vst::kSample64 ? processAs<double> (n, inputChanges, unchecked, expected, doubleBuffers)
                                      : processAs<float>  (n, inputChanges, unchecked, expected, floatBuffers);
    }

    /** Whether each output change is also handed to the controller, as a DAW's UI thread does.
        Off when the calls come from an audio thread of their own. */
    void setFeedsController (bool shouldFeed) noexcept { feedsController = shouldFeed; }

    /** Forgets the edits and gestures recorded so far, so that a test sees only what follows. */
    void clearHandlerEvents()
    {
        instance->handler().clear();
        eventsSeen = 0;
    }

    /** Process calls of random sizes up to the announced maximum (capped at 1024). */
    void processSome (int blocks)
    {
        const auto largest = std::min<int32> (std::max<int32> (maxBlock, 0), 1024);

        for (int b = 0; b < blocks; ++b)
        {
            const auto n = std::uniform_int_distribution<int32> (0, largest) (rng);
            EXPECT_EQ (process (n), kResultOk) << "block of " << n;
        }
    }

    /** The output changes of the last process call. */
    const ParameterChanges& lastOutputChanges() const noexcept { return outputChanges; }

    double receivedValue (Vst::ParamID id) const
    {
        const auto found = received.find (id);
        return found != received.end() ? found->second : std::numeric_limits<double>::quiet_NaN();
    }

    /** A constant stereo block of n samples, checked like every other call. */
    template <typename Sample>
    tresult processConstant (int32 n, Sample value, Vst::IParameterChanges* inputChanges = nullptr)
    {
        auto& buffers = bufferSet<Sample>();
        buffers.resize (n);
        std::fill (buffers.inL.begin(), buffers.inL.end(), value);
        std::fill (buffers.inR.begin(), buffers.inR.end(), value);
        return processPrepared<Sample> (n, inputChanges, false, Audio::passesThrough, buffers);
    }

private:
    template <typename Sample>
    struct Buffers
    {
        std::vector<Sample> inL, inR, outL, outR, copyL, copyR;

        void resize (int32 n)
        {
            for (auto* v : { &inL, &inR, &outL, &outR, &copyL, &copyR })
                v->resize ((size_t) std::max<int32> (n, 1));
        }
    };

    template <typename Sample>
    Buffers<Sample>& bufferSet()
    {
        if constexpr (std::is_same_v<Sample, double>)
            return doubleBuffers;
        else
            return floatBuffers;
    }

    template <typename Sample>
    tresult processAs (int32 n, Vst::IParameterChanges* inputChanges, bool unchecked, Audio expected, Buffers<Sample>& buffers)
    {
        buffers.resize (n);
        fillAwkward (rng, buffers.inL);
        fillAwkward (rng, buffers.inR);
        return processPrepared<Sample> (n, inputChanges, unchecked, expected, buffers);
    }

    template <typename Sample>
    tresult processPrepared (int32 n, Vst::IParameterChanges* inputChanges, bool unchecked, Audio expected,
                             Buffers<Sample>& buffers)
    {
        const auto count = (size_t) n;
        buffers.copyL = buffers.inL;
        buffers.copyR = buffers.inR;
        fillAwkward (rng, buffers.outL);
        fillAwkward (rng, buffers.outR);

        const bool inPlace = (rng() & 1) != 0;
        const Sample* inputs[2] = { buffers.inL.data(), buffers.inR.data() };
        Sample* separate[2] = { buffers.outL.data(), buffers.outR.data() };
        Sample* sameAsInput[2] = { buffers.inL.data(), buffers.inR.data() };
        Sample* const* outputs = inPlace ? sameAsInput : separate;

        const auto result = unchecked ? instance->processUnchecked (inputs, outputs, n, inputChanges, &outputChanges)
                                      : instance->process (inputs, outputs, n, inputChanges, &outputChanges);

        const auto& outL = inPlace ? buffers.inL : buffers.outL;
        const auto& outR = inPlace ? buffers.inR : buffers.outR;

        if (expected == Audio::passesThrough)
            EXPECT_TRUE (bitIdentical (outL, buffers.copyL, count) && bitIdentical (outR, buffers.copyR, count))
                << "the audio of a " << n << "-sample block did not pass bit for bit ("
                << (inPlace ? "in place" : "separate buffers") << ")";

        if (! inPlace)
            EXPECT_TRUE (bitIdentical (buffers.inL, buffers.copyL, count) && bitIdentical (buffers.inR, buffers.copyR, count))
                << "the plug-in wrote into its input buffers";

        collectOutputChanges();
        return result;
    }

    /** The meter defaults an activation publishes reach the host through performEdit where
        the host activates on the framework's message thread (see hostThreadIsTheMessageThread):
        a DAW takes a value reported that way as the parameter's latest, like an output change. */
    void takeMeterEdits()
    {
        const auto events = instance->handler().events();
        std::vector<ComponentHandler::Event> unseen (events.begin() + (long) std::min (eventsSeen, events.size()), events.end());
        eventsSeen = events.size();

        for (const auto& [id, value] : editedValues (unseen))
            if (slotOf (id) >= 0)
                received[id] = value;
    }

    void collectOutputChanges()
    {
        for (int32 i = 0; i < outputChanges.size(); ++i)
        {
            const auto& queue = outputChanges[i];
            EXPECT_EQ (std::distance (queue.begin(), queue.end()), 1) << "parameter " << queue.id();

            for (auto& point : queue)
            {
                EXPECT_TRUE (inUnitRange (point.value))
                    << "output change of parameter " << queue.id() << " to " << describeValue (point.value);
                received[queue.id()] = point.value;

                if (feedsController)
                    instance->controller().setParamNormalized (queue.id(), point.value);
            }
        }
    }

    std::unique_ptr<Plugin> instance;
    std::mt19937 rng;
    int32 size = Vst::kSample32;
    int32 maxBlock = 0;
    bool feedsController = true;
    Buffers<float> floatBuffers;
    Buffers<double> doubleBuffers;
    ParameterChanges outputChanges { 32, 4 };
    std::map<Vst::ParamID, double> received;
    size_t eventsSeen = 0; // of the handler's recorded events, those takeMeterEdits has read
};

//==============================================================================
/** Every meter as the host's controller shows it is a finite value in [0, 1]. The controller
    holds what the host handed it from the output changes, as a DAW's meter display does. */
void expectControllerMetersInRange (CheckingHost& host)
{
    for (auto id : meterIds)
    {
        const auto value = host.plugin().controller().getParamNormalized (id);
        EXPECT_TRUE (inUnitRange (value)) << "the controller shows meter " << id << " at " << describeValue (value);
    }
}

/** The health check after a sequence: audio keeps passing in the state the sequence left,
    the controller's meters are in range, and a fresh preparation measures a constant 0.5 on
    both channels to the exact published values, at 32 and at 64 bits. */
void expectStillHealthy (CheckingHost& host)
{
    SCOPED_TRACE ("health check after the sequence");

    if (host.plugin().isPrepared())
        host.processSome (12);

    expectControllerMetersInRange (host);

    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        SCOPED_TRACE (sampleSize == Vst::kSample64 ? "64-bit" : "32-bit");
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 480));

        // 2880 samples: more than the 2400-sample window at 48 kHz.
        for (int b = 0; b < 6; ++b)
        {
            if (sampleSize == Vst::kSample64)
                EXPECT_EQ (host.processConstant (480, 0.5), kResultOk);
            else
                EXPECT_EQ (host.processConstant (480, 0.5f), kResultOk);
        }

        const double half = meterScale (0.5);

        for (auto id : { ParamId::peakL, ParamId::peakR, ParamId::rmsL, ParamId::rmsR, ParamId::midRms,
                         ParamId::holdL, ParamId::holdR })
        {
            EXPECT_EQ (host.receivedValue (id), half) << "meter " << id;
            EXPECT_EQ (host.plugin().controller().getParamNormalized (id), half) << "meter " << id << " in the controller";
        }

        EXPECT_EQ (host.receivedValue (ParamId::correlation), 1.0);
        EXPECT_EQ (host.receivedValue (ParamId::sideRms), 0.0);
        expectControllerMetersInRange (host);
    }
}

//==============================================================================
// State helpers: the stored state is the settings chunk, eight zero bytes, the framework's
// private value tree, its 64-bit length and the 15 bytes "JUCEPrivateData".
std::string settingsXml (const std::string& hold, const std::string& decay)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds=")" + hold
         + R"(" decayDbPerSecond=")" + decay + R"("/>)";
}

/** The framework's private part of a stored state: everything after the settings chunk. */
Bytes privatePartOf (const Bytes& state)
{
    const auto chunkSize = state.size() >= 8 ? 9 + ((size_t) state[4] | (size_t) state[5] << 8
                                                    | (size_t) state[6] << 16 | (size_t) state[7] << 24)
                                             : state.size();
    return chunkSize < state.size() ? Bytes (state.begin() + (long) chunkSize, state.end()) : Bytes();
}

/** A state with the given settings chunk and the framework's private part of `model`. */
Bytes withTrailerOf (const Bytes& model, Bytes chunk)
{
    const auto trailer = privatePartOf (model);
    chunk.insert (chunk.end(), trailer.begin(), trailer.end());
    return chunk;
}

/** A state whose 64-bit private-data length field, just before the 15 magic bytes, is `length`. */
Bytes withPrivateLength (Bytes state, std::uint64_t length)
{
    const auto at = state.size() - trailerMagic.size() - 8;

    for (int i = 0; i < 8; ++i)
        state[at + (size_t) i] = (std::uint8_t) (length >> (8 * i));

    return state;
}

Bytes settingsPartOf (const Bytes& state)
{
    const auto trailer = privatePartOf (state);
    return Bytes (state.begin(), state.end() - (long) trailer.size());
}

std::string nestedXml (int depth, bool insideSettings)
{
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?> )";

    if (insideSettings)
        xml += R"(<QuorlenSettings holdSeconds="0.5" decayDbPerSecond="12.0">)";

    for (int i = 0; i < depth; ++i)
        xml += "<a>";

    for (int i = 0; i < depth; ++i)
        xml += "</a>";

    if (insideSettings)
        xml += "</QuorlenSettings>";

    return xml;
}

struct GarbageState
{
    std::string what;
    Bytes data;
};

/** States a corrupted project, a buggy host or another plug-in's data can hand over. `model`
    is a real stored state of this plug-in. */
std::vector<GarbageState> garbageStates (const Bytes& model, std::mt19937& rng)
{
    std::vector<GarbageState> states;
    std::uniform_int_distribution<int> byte (0, 255);

    const auto randomBytes = [&] (size_t n)
    {
        Bytes b (n);

        for (auto& x : b)
            x = (std::uint8_t) byte (rng);

        return b;
    };

    states.push_back ({ "empty", {} });

    for (size_t n : { 1u, 8u, 9u, 23u, 64u, 108u, 4096u })
        states.push_back ({ std::to_string (n) + " random bytes", randomBytes (n) });

    // Too short to hold the framework's private-data length in front of its magic.
    for (size_t n : { 0u, 1u, 7u })
    {
        auto b = randomBytes (n);
        b.insert (b.end(), trailerMagic.begin(), trailerMagic.end());
        states.push_back ({ std::to_string (n) + " random bytes and the private-data magic", b });
    }

    // The stored state cut short at many points, and with bits flipped. A corrupted
    // private-data length field has a test of its own (CorruptedPrivateDataLength).
    for (size_t n = 0; n < model.size(); n += 7)
        states.push_back ({ "state cut to " + std::to_string (n) + " bytes", Bytes (model.begin(), model.begin() + (long) n) });

    const auto lengthFieldAt = model.size() - trailerMagic.size() - 8;

    for (int i = 0; i < 40; ++i)
    {
        auto b = model;
        auto at = (size_t) rng() % b.size();

        if (at >= lengthFieldAt && at < lengthFieldAt + 8)
            at -= 8;

        b[at] ^= (std::uint8_t) (1u << (rng() % 8));
        states.push_back ({ "state with bit flipped at byte " + std::to_string (at), b });
    }

    // The settings chunk's 32-bit length field claiming far more text than there is.
    const auto xml = settingsXml ("2.0", "30.0");

    for (std::uint32_t length : { 0x7fffffffu, 0x80000000u, 0xffffffffu, 100000u, (std::uint32_t) xml.size() + 1 })
    {
        states.push_back ({ "chunk length field " + std::to_string (length), settingsChunk (xml, length) });
        states.push_back ({ "chunk length field " + std::to_string (length) + " with the private data",
                            withTrailerOf (model, settingsChunk (xml, length)) });
    }

    // XML nested deeper than any real settings element.
    for (int depth : { 200, 100000 })
    {
        states.push_back ({ "XML nested " + std::to_string (depth) + " deep inside the settings",
                            withTrailerOf (model, settingsChunk (nestedXml (depth, true))) });
        states.push_back ({ "XML nested " + std::to_string (depth) + " deep instead of the settings",
                            settingsChunk (nestedXml (depth, false)) });
    }

    // Settings that parse but hold absurd numbers or none at all.
    for (auto& [hold, decay] : std::vector<std::pair<std::string, std::string>> {
             { "nan", "nan" }, { "inf", "-inf" }, { "1e309", "-1e309" }, { "-0", "1e-320" }, { "", "" },
             { "4.9406564584124654e-324", "1.7976931348623157e308" } })
        states.push_back ({ "settings " + hold + " and " + decay, withTrailerOf (model, settingsChunk (settingsXml (hold, decay))) });

    return states;
}

/** A clean state with Peak Hold h and Decay Speed d, in the form this instance stores. */
Bytes goodState (const Bytes& model, const std::string& hold, const std::string& decay)
{
    return withTrailerOf (model, settingsChunk (settingsXml (hold, decay)));
}

/** Whether the settings in the instance's stored state are exactly `expected`'s. */
::testing::AssertionResult storesSettings (Plugin& plugin, const Bytes& expected)
{
    const auto stored = settingsPartOf (plugin.getState());
    const auto wanted = settingsPartOf (expected);

    if (stored == wanted)
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << "stored settings: " << std::string (stored.begin(), stored.end())
                                         << "\nexpected: " << std::string (wanted.begin(), wanted.end());
}

//==============================================================================
// The sequences. Each leaves the instance in whatever state it ends in; the health check
// follows.

void processBeforeSetUpAndActivation (CheckingHost& host)
{
    // A host that processes straight after creation: the framework's defaults apply (32-bit,
    // 1024 samples at most), and with no bus activated yet the output is not the plug-in's.
    for (int32 n : { 0, 1, 64, 512, 1024 })
        EXPECT_EQ (host.process (n, nullptr, true, CheckingHost::Audio::inputUntouched), kResultTrue);

    // Set up with the buses activated, but the instance not.
    ASSERT_EQ (host.setupOnly (Vst::kSample32, 44100.0, 512), kResultOk);

    for (int32 n : { 0, 1, 300, 512 })
        EXPECT_EQ (host.process (n, nullptr, true), kResultTrue);

    ASSERT_EQ (host.setupOnly (Vst::kSample64, 96000.0, 256), kResultOk);

    for (int32 n : { 0, 1, 256 })
        EXPECT_EQ (host.process (n, nullptr, true), kResultTrue);
}

void processAfterDeactivation (CheckingHost& host)
{
    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 512));
        host.processSome (8);
        host.plugin().release();

        for (int32 n : { 0, 1, 256, 512 })
            EXPECT_EQ (host.process (n, nullptr, true), kResultTrue);

        // setProcessing (false) alone, the instance still active.
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 512));
        host.plugin().processor().setProcessing (false);

        for (int32 n : { 0, 100, 512 })
            EXPECT_EQ (host.process (n, nullptr, true), kResultTrue);
    }
}

void absurdSampleRates (CheckingHost& host)
{
    // Rates far above any converter's would need a window of gigabytes: the plug-in does not
    // measure at them, and its preparation must not throw into the host.
    const double rates[] = { 0.0, std::numeric_limits<double>::quiet_NaN(), 8.0, 768000.0, -44100.0,
                             std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                             1.0e10, 1.0e300, std::numeric_limits<double>::max(), 1.0, 44100.0 };

    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        for (auto rate : rates)
        {
            SCOPED_TRACE ("sample rate " + describeValue (rate));
            ASSERT_TRUE (host.prepare (sampleSize, rate, 512));
            host.processSome (10);

            // Full blocks too; at 8 Hz and below the window is a single cell that every sample wraps.
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ (host.process (host.announcedMaximum()), kResultOk);
        }
    }
}

void maximumBlockOfZero (CheckingHost& host)
{
    // A host that announces no block at all may still flush parameters and send empty blocks.
    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 0));
        ParameterChanges edits;

        for (int b = 0; b < 20; ++b)
        {
            edits.clear();
            edits.add (ParamId::peakHold, 0, (double) b / 20.0);
            edits.add (ParamId::reset, 0, 1.0);
            EXPECT_EQ (host.process (0, &edits), kResultOk);
        }

        Vst::ProcessData flush;
        flush.symbolicSampleSize = sampleSize;
        EXPECT_EQ (host.plugin().processor().process (flush), kResultTrue);
    }
}

void blocksOfZeroAndOneSample (CheckingHost& host)
{
    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 1));

        // 5000 calls: twice round the 2400-cell window, one or no sample at a time.
        for (int b = 0; b < 5000; ++b)
            ASSERT_EQ (host.process ((host.random()() % 3) == 0 ? 0 : 1), kResultOk) << "call " << b;
    }
}

void switchingPrecision (CheckingHost& host)
{
    const double rates[] = { 44100.0, 48000.0, 96000.0 };

    for (int round = 0; round < 30; ++round)
    {
        const auto sampleSize = (round % 2) == 0 ? Vst::kSample64 : Vst::kSample32;
        ASSERT_TRUE (host.prepare (sampleSize, rates[round % 3], 256 << (round % 3)));
        host.processSome (4);
    }
}

void activationCycles (CheckingHost& host)
{
    auto& component = host.plugin().component();
    auto& processor = host.plugin().processor();
    ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 256));

    for (int cycle = 0; cycle < 300; ++cycle)
    {
        // Off and on again, as hosts do when a track is switched or the audio device changes;
        // some hosts repeat a call, and audio follows only some of the cycles.
        processor.setProcessing (false);
        EXPECT_EQ (component.setActive (false), kResultOk);

        if (cycle % 5 == 0)
            EXPECT_EQ (component.setActive (false), kResultOk);

        EXPECT_EQ (component.setActive (true), kResultOk);

        if (cycle % 7 == 0)
            EXPECT_EQ (component.setActive (true), kResultOk);

        processor.setProcessing (true);

        if (cycle % 3 == 0)
            EXPECT_EQ (host.process ((int32) (host.random()() % 257)), kResultOk);
    }
}

void garbageStateWhileProcessing (CheckingHost& host)
{
    ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
    host.processSome (4);

    const auto model = host.plugin().getState();
    ASSERT_GT (model.size(), 108u);

    const Bytes goods[] = { goodState (model, "2.5", "48.0"), goodState (model, "0.0", "6.0"),
                            goodState (model, "5.0", "72.0"), goodState (model, "1.0", "24.0") };
    int next = 0;

    for (auto& garbage : garbageStates (model, host.random()))
    {
        SCOPED_TRACE (garbage.what);

        for (bool sizeable : { true, false })
        {
            host.plugin().setState (garbage.data, sizeable);
            host.processSome (1);
            expectControllerMetersInRange (host);

            // Clean settings still restore exactly after the garbage.
            const auto& good = goods[next++ % 4];
            EXPECT_EQ (host.plugin().setState (good, sizeable), kResultTrue);
            EXPECT_TRUE (storesSettings (host.plugin(), good));
            host.processSome (1);
        }
    }
}

void bypassToggledWhileProcessing (CheckingHost& host)
{
    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 512));
        ParameterChanges edits (4, 64);

        for (int b = 0; b < 400; ++b)
        {
            edits.clear();
            const auto n = (int32) (host.random()() % 513);

            if (b % 3 == 0)
            {
                // Several flips within one block, ending either way.
                const auto flips = 1 + (int32) (host.random()() % 8);

                for (int32 f = 0; f < flips; ++f)
                    edits.add (ParamId::bypass, n > 0 ? (int32) (host.random()() % (std::uint32_t) n) : 0, (double) (f % 2));
            }
            else if (b % 3 == 1)
            {
                edits.add (ParamId::bypass, 0, (host.random()() & 1) ? 1.0 : 0.0);
            }

            // The controller's side too, as a generic editor's Bypass button does.
            if (b % 11 == 0)
                host.plugin().controller().setParamNormalized (ParamId::bypass, (b / 11) % 2);

            EXPECT_EQ (host.process (n, &edits), kResultOk);
        }

        // Leave it switched on again.
        edits.clear();
        edits.add (ParamId::bypass, 0, 0.0);
        host.plugin().controller().setParamNormalized (ParamId::bypass, 0.0);
        EXPECT_EQ (host.process (64, &edits), kResultOk);
    }
}

void automationAtTheEdges (CheckingHost& host)
{
    const double edges[] = { -1.0, 2.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             0.0, 1.0, 0.5, -0.0, 1.0e-300, 1.0 + 1.0e-15, std::numeric_limits<double>::max() };

    for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
    {
        ASSERT_TRUE (host.prepare (sampleSize, 48000.0, 512));
        ParameterChanges edits ((int32) allParameterIds.size(), 512);

        for (int b = 0; b < 200; ++b)
        {
            // While the transport plays, the controller's edits reach the processor only
            // through the input changes; while it is stopped, at once.
            host.plugin().setTransportPlaying ((b / 10) % 2 == 0);
            edits.clear();
            const auto n = (int32) (host.random()() % 513);

            // Every parameter, meters and Bypass included, with up to 512 points a block.
            for (auto id : allParameterIds)
            {
                const auto points = 1 + (int32) (host.random()() % 512);

                for (int32 p = 0; p < points; ++p)
                {
                    const auto offset = n > 0 ? (int32) (host.random()() % (std::uint32_t) n) : 0;
                    const auto value = (host.random()() % 3) == 0 ? edges[host.random()() % std::size (edges)]
                                                                  : std::uniform_real_distribution<double> (0.0, 1.0) (host.random());
                    edits.add (id, offset, id == ParamId::bypass ? std::min (value, 0.4) : value);
                }
            }

            EXPECT_EQ (host.process (n, &edits), kResultOk);

            // The same values through the controller, as a host's own automation lanes do. The
            // controller's meters are left to the output changes: they are what is checked.
            for (auto id : { ParamId::peakHold, ParamId::decaySpeed, ParamId::reset })
                host.plugin().controller().setParamNormalized (id, edges[host.random()() % std::size (edges)]);
        }

        host.plugin().setTransportPlaying (false);
    }
}

void editorOpenedAndClosedWhileProcessing (CheckingHost& host)
{
    ASSERT_TRUE (host.prepare (Vst::kSample64, 48000.0, 512));
    auto& controller = host.plugin().controller();

    for (int round = 0; round < 25; ++round)
    {
        host.processSome (2);
        Steinberg::IPtr<Steinberg::IPlugView> view = Steinberg::owned (controller.createView (Vst::ViewType::kEditor));
        ASSERT_NE (view, nullptr) << "round " << round;
        host.processSome (2);

        Steinberg::ViewRect size;
        EXPECT_EQ (view->getSize (&size), kResultTrue);

        // A second view while the first is open is refused, and processing goes on.
        EXPECT_EQ (Steinberg::owned (controller.createView (Vst::ViewType::kEditor)), nullptr);
        host.processSome (2);

        view = nullptr; // released: the editor goes
        host.processSome (1);
    }
}

struct Scenario
{
    const char* name;
    std::function<void (CheckingHost&)> run;
};

void PrintTo (const Scenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

const Scenario scenarios[] = {
    { "ProcessBeforeSetUpAndActivation",     processBeforeSetUpAndActivation },
    { "ProcessAfterDeactivation",            processAfterDeactivation },
    { "AbsurdSampleRates",                   absurdSampleRates },
    { "MaximumBlockOfZero",                  maximumBlockOfZero },
    { "BlocksOfZeroAndOneSample",            blocksOfZeroAndOneSample },
    { "SwitchingBetween32And64Bit",          switchingPrecision },
    { "ThreeHundredActivationCycles",        activationCycles },
    { "GarbageStateWhileProcessing",         garbageStateWhileProcessing },
    { "BypassToggledWhileProcessing",        bypassToggledWhileProcessing },
    { "AutomationAtTheEdgesOfTheRange",      automationAtTheEdges },
    { "EditorOpenedAndClosedWhileProcessing", editorOpenedAndClosedWhileProcessing },
};

/** A fixed seed per sequence, so each one plays the same way on every run. */
unsigned seedFor (const std::string& name)
{
    unsigned h = 2166136261u;

    for (char c : name)
        h = (h ^ (std::uint8_t) c) * 16777619u;

    return h;
}

class HostileHost : public ::testing::TestWithParam<Scenario>
{
};

TEST_P (HostileHost, SurvivesWithAudioIntactAndMetersInRange)
{
    CheckingHost host (seedFor (GetParam().name));
    ASSERT_TRUE (host.isValid());

    GetParam().run (host);
    expectStillHealthy (host);
}

INSTANTIATE_TEST_SUITE_P (Sequences, HostileHost, ::testing::ValuesIn (scenarios),
                          [] (const ::testing::TestParamInfo<Scenario>& info) { return std::string (info.param.name); });

//==============================================================================
// Automation edge values one at a time, so that a failure names the parameter and value.

TEST (HostileAutomation, EachOutOfRangeValueLeavesTheMetersInRangeAndMeasuringResumes)
{
    const double values[] = { -1.0, 2.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() };
    const struct { Vst::ParamID id; double validValue; } parameters[] = {
        { ParamId::peakHold, 0.2 }, { ParamId::decaySpeed, 18.0 / 66.0 }, { ParamId::reset, 0.0 },
        { ParamId::bypass, 0.0 }, { ParamId::peakL, 0.0 }, { ParamId::correlation, 0.5 }, { ParamId::holdR, 0.0 },
    };

    for (auto& parameter : parameters)
    {
        for (auto value : values)
        {
            SCOPED_TRACE ("parameter " + std::to_string (parameter.id) + " set to " + describeValue (value));
            CheckingHost host (seedFor ("edge"));
            ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 480));
            ParameterChanges edits;

            // 0.5 before and with the edit, then 1.2 s of silence, longer than the default
            // 1 s hold, so that the held peaks fall at whatever Decay Speed is in force. Then
            // the value is made valid again and two windows of 0.5 follow: whatever happened
            // before, every level reading must now be exactly that of 0.5.
            for (int b = 0; b < 3; ++b)
                EXPECT_EQ (host.processConstant (480, 0.5f), kResultOk);

            edits.add (parameter.id, 0, value);
            host.plugin().controller().setParamNormalized (parameter.id, value);
            EXPECT_EQ (host.processConstant (480, 0.5f, &edits), kResultOk);
            edits.clear();

            for (int b = 0; b < 120; ++b)
                EXPECT_EQ (host.processConstant (480, 0.0f), kResultOk);

            edits.add (parameter.id, 0, parameter.validValue);
            host.plugin().controller().setParamNormalized (parameter.id, parameter.validValue);

            for (int b = 0; b < 10; ++b)
            {
                EXPECT_EQ (host.processConstant (480, 0.5f, &edits), kResultOk);
                edits.clear();
            }

            expectControllerMetersInRange (host);

            for (auto id : { ParamId::peakL, ParamId::peakR, ParamId::rmsL, ParamId::rmsR, ParamId::midRms,
                             ParamId::holdL, ParamId::holdR })
                EXPECT_EQ (host.receivedValue (id), (double) meterScale (0.5)) << "meter " << id;
        }
    }
}

//==============================================================================
// Host faults that corrupt memory inside the framework's VST3 client if it trusts them. Each
// runs in a child process (the test program started again), so that a crash fails that one
// test and leaves the others running. The child exits with 0 only if its own checks held.

/** In a child process: ends it with a failure if it still runs after `seconds`, so that a hang
    fails its test instead of reaching the suite's time limit. */
void endTheChildIfItHangsFor (unsigned seconds)
{
   #if defined (_WIN32)
    // Windows has no alarm(): a detached thread ends the child instead.
    std::thread ([seconds]
    {
        std::this_thread::sleep_for (std::chrono::seconds (seconds));
        std::fputs ("the child still ran after its time limit\n", stderr);
        std::_Exit (3);
    }).detach();
   #else
    alarm (seconds);
   #endif
}

template <typename Body>
void runSurvivingInChildProcess (Body&& body)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    EXPECT_EXIT (
        {
            body();
            const bool failed = ::testing::Test::HasFailure();

            if (failed)
                std::fputs ("the child's checks of the audio and the meters failed\n", stderr);

            std::fflush (stdout);
            std::_Exit (failed ? 1 : 0);
        },
        ::testing::ExitedWithCode (0), "");
}

//==============================================================================
// Two host faults that JUCE 8.0.6's VST3 client did not survive, mended by the project's patches
// to it (patches/juce/): a block larger than announced was copied into buffers sized by the
// announcement, and a stored state's private-data size was trusted as it stood. The plug-in's
// own code has no say in either; the crash would still be the plug-in's in the user's eyes.

/** Sets Bypass through the process call, as a host's automation does, and in the controller. */
void setBypass (CheckingHost& host, bool on)
{
    ParameterChanges edits;
    edits.add (ParamId::bypass, 0, on ? 1.0 : 0.0);
    host.plugin().controller().setParamNormalized (ParamId::bypass, on ? 1.0 : 0.0);
    EXPECT_EQ (host.process (64, &edits), kResultOk);
}

TEST (HostileHostChildProcess, DamagedPrivateDataSizeIsRefusedAndChangesNothing)
{
    // The framework's private data ends a stored state: eight zero bytes, its value tree, the
    // tree's size as 64 bits, and the 15 bytes "JUCEPrivateData". A project damaged in that size
    // field, by one flipped bit say, must not take the session down, nor restore anything from
    // the wrong bytes: the whole state is refused, and the settings and Bypass stay as they were.
    Bytes model;

    {
        CheckingHost host (seedFor ("length"));
        ASSERT_TRUE (host.isValid());
        ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
        ASSERT_EQ (host.plugin().setState (goodState (host.plugin().getState(), "2.5", "48.0")), kResultTrue);
        model = host.plugin().getState();
    }

    const auto realSize = (std::uint64_t) privatePartOf (model).size() - 8 - 8 - trailerMagic.size();
    std::vector<std::uint64_t> sizes;

    for (int bit = 0; bit < 64; ++bit)
        sizes.push_back (realSize ^ (std::uint64_t { 1 } << bit));

    for (auto size : { std::uint64_t { 0 }, (std::uint64_t) model.size(),
                       (std::uint64_t) model.size() - trailerMagic.size() - 8 + 1, // one byte more than there is
                       std::uint64_t { 1 } << 63, ~std::uint64_t { 0 } })
        sizes.push_back (size);

    for (auto size : sizes)
    {
        SCOPED_TRACE ("private-data size field " + std::to_string (size) + " (intact: " + std::to_string (realSize) + ")");
        const auto damaged = withPrivateLength (model, size);

        runSurvivingInChildProcess ([&]
        {
            CheckingHost host (seedFor ("length"));
            ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
            ASSERT_EQ (host.plugin().setState (goodState (model, "0.5", "12.0")), kResultTrue);
            setBypass (host, true);

            const auto before = host.plugin().getState();
            const auto controllerHold = host.plugin().controller().getParamNormalized (ParamId::peakHold);
            const auto controllerDecay = host.plugin().controller().getParamNormalized (ParamId::decaySpeed);

            for (bool sizeable : { true, false })
            {
                EXPECT_EQ (host.plugin().setState (damaged, sizeable), kResultFalse)
                    << (sizeable ? "sizeable" : "plain") << " stream: a damaged state reported as restored";
                host.processSome (4);
            }

            EXPECT_EQ (host.plugin().getState(), before) << "the settings or Bypass changed";
            EXPECT_EQ (host.plugin().controller().getParamNormalized (ParamId::peakHold), controllerHold);
            EXPECT_EQ (host.plugin().controller().getParamNormalized (ParamId::decaySpeed), controllerDecay);
            EXPECT_EQ (host.plugin().controller().getParamNormalized (ParamId::bypass), 1.0);

            setBypass (host, false);
            expectStillHealthy (host);
        });
    }
}

/** The framework's compressed integer: a byte count (with the sign in its top bit), then the
    magnitude's bytes, low first. */
void appendCompressedInt (Bytes& b, std::int32_t value)
{
    auto magnitude = (std::uint32_t) (value < 0 ? -(std::int64_t) value : value);
    Bytes digits;

    for (; magnitude != 0; magnitude >>= 8)
        digits.push_back ((std::uint8_t) magnitude);

    b.push_back ((std::uint8_t) (digits.size() | (value < 0 ? 0x80u : 0u)));
    b.insert (b.end(), digits.begin(), digits.end());
}

void appendString (Bytes& b, const std::string& text)
{
    b.insert (b.end(), text.begin(), text.end());
    b.push_back (0);
}

/** A state holding `model`'s settings and the given private data in the framework's framing. */
Bytes withPrivateData (const Bytes& model, const Bytes& privateData)
{
    auto state = settingsPartOf (model);
    state.insert (state.end(), 8, 0);
    state.insert (state.end(), privateData.begin(), privateData.end());

    for (int i = 0; i < 8; ++i)
        state.push_back ((std::uint8_t) ((std::uint64_t) privateData.size() >> (8 * i)));

    state.insert (state.end(), trailerMagic.begin(), trailerMagic.end());
    return state;
}

TEST (HostileHostChildProcess, CraftedPrivateDataIsRefusedWithoutHangingOrCrashing)
{
    // The framework's private data is a value tree, read by readers that trust the counts in
    // the data and recurse once per level. A crafted or damaged tree must not hang the host, ask
    // for gigabytes, overflow the restoring thread's stack or read past a string: the state is
    // refused instead.
    constexpr std::int32_t most = 0x7fffffff;
    const auto tree = [] { Bytes b; appendString (b, trailerMagic); return b; };

    std::vector<std::pair<std::string, Bytes>> cases;

    {
        auto b = tree();
        appendCompressedInt (b, most);                   // properties
        cases.push_back ({ "2^31 - 1 properties", b });
    }
    {
        auto b = tree();
        appendCompressedInt (b, 0);
        appendCompressedInt (b, most);                   // children
        cases.push_back ({ "2^31 - 1 children", b });
    }
    {
        auto b = tree();
        appendCompressedInt (b, 1);
        appendString (b, "Bypass");
        appendCompressedInt (b, 6);                      // the var's size: marker and count
        b.push_back (7);                                 // an array
        appendCompressedInt (b, most);
        cases.push_back ({ "an array of 2^31 - 1 elements", b });
    }
    {
        auto b = tree();
        appendCompressedInt (b, 0);
        appendCompressedInt (b, 1);

        for (int level = 0; level < 100000; ++level)
        {
            appendString (b, "a");
            appendCompressedInt (b, 0);
            appendCompressedInt (b, 1);
        }

        cases.push_back ({ "children nested 100000 deep", b });
    }
    {
        auto b = tree();
        appendCompressedInt (b, 1);
        appendString (b, "Bypass");

        for (int level = 0; level < 100000; ++level)
        {
            appendCompressedInt (b, (std::int32_t) (5 * (100000 - level)));   // fits in what follows
            b.push_back (7);
            appendCompressedInt (b, 1);
        }

        cases.push_back ({ "arrays nested 100000 deep", b });
    }
    // Names and strings become juce::Strings, which trust their bytes to be UTF-8: a lead byte
    // claiming more bytes than follow steps over the terminator and reads past the string.
    {
        auto b = tree();
        appendCompressedInt (b, 1);
        appendString (b, "Bypass");
        appendCompressedInt (b, 2);                      // the var's size: marker and one byte
        b.push_back (5);                                 // a string
        b.push_back (0xfd);                              // a lead byte of six, and nothing after it
        appendCompressedInt (b, 0);
        cases.push_back ({ "a string value that is not UTF-8", b });
    }
    {
        auto b = tree();
        appendCompressedInt (b, 1);
        appendString (b, "Bypass\xfd");
        appendCompressedInt (b, 1);
        b.push_back (2);                                 // true
        appendCompressedInt (b, 0);
        cases.push_back ({ "a property name that is not UTF-8", b });
    }
    // Counts that fit in the data but are read in quadratic time: the reader looks up each
    // property among those read so far, and pools each distinct name in a sorted array. A
    // million distinct names take the unguarded reader many minutes.
    constexpr int manyEntries = 1000000;
    {
        auto b = tree();
        appendCompressedInt (b, manyEntries);

        for (int i = 0; i < manyEntries; ++i)
        {
            appendString (b, "p" + std::to_string (i));
            appendCompressedInt (b, 1);
            b.push_back (2);                             // true
        }

        appendCompressedInt (b, 0);
        cases.push_back ({ "a million distinct property names", b });
    }
    {
        auto b = tree();
        appendCompressedInt (b, 0);
        appendCompressedInt (b, manyEntries);

        for (int i = 0; i < manyEntries; ++i)
        {
            appendString (b, "c" + std::to_string (i));
            appendCompressedInt (b, 0);
            appendCompressedInt (b, 0);
        }

        cases.push_back ({ "a million children of distinct types", b });
    }
    // Read byte by byte, and pooled after the restore for as long as the module is loaded.
    {
        auto b = tree();
        appendCompressedInt (b, 1);
        appendString (b, std::string (2 << 20, 'n'));
        appendCompressedInt (b, 1);
        b.push_back (2);
        appendCompressedInt (b, 0);
        cases.push_back ({ "a property name of 2 MB", b });
    }

    Bytes model;

    {
        CheckingHost host (seedFor ("crafted"));
        ASSERT_TRUE (host.isValid());
        model = host.plugin().getState();
    }

    for (const auto& [what, privateData] : cases)
    {
        SCOPED_TRACE (what);
        const auto crafted = withPrivateData (model, privateData);

        runSurvivingInChildProcess ([&]
        {
            endTheChildIfItHangsFor (60);

            CheckingHost host (seedFor ("crafted"));
            ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
            ASSERT_EQ (host.plugin().setState (goodState (model, "0.5", "12.0")), kResultTrue);
            setBypass (host, true);
            const auto before = host.plugin().getState();

            // A host's project load waits for this answer. The bound is generous: what it guards
            // against takes minutes, a refusal takes milliseconds.
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ (host.plugin().setState (crafted), kResultFalse);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            EXPECT_LT (took.count(), 5.0) << "the restore held the host for " << took.count() << " s";
            EXPECT_EQ (host.plugin().getState(), before) << "the settings or Bypass changed";

            setBypass (host, false);
            expectStillHealthy (host);
        });
    }
}

TEST (HostileHostChildProcess, SettingsTheXmlReaderIsSlowOnAreRefusedQuickly)
{
    // The framework's XML reader pools every distinct element and attribute name in one sorted
    // array for the whole process, inserting each new one, and builds an attribute value with
    // references in it a piece at a time. A project that holds such settings must not hold the
    // host's project load for seconds, the more the more often it is loaded: such settings are
    // refused, changing nothing, however often they are restored, and what is small enough to
    // read quickly is read.
    Bytes model;

    {
        CheckingHost host (seedFor ("slow xml"));
        ASSERT_TRUE (host.isValid());
        model = host.plugin().getState();
    }

    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds="4.0" decayDbPerSecond="60.0")";

    // Distinct names of five letters, each sorting before those already pooled; each batch
    // starts where the one before ended.
    const auto distinctName = [] (int index)
    {
        std::string name (5, 'z');

        for (int i = 4; i >= 0; --i, index /= 26)
            name[(size_t) i] = (char) ('z' - index % 26);

        return name;
    };

    // A chunk of `size` bytes at most: the head, as many pieces as fit, and the close.
    const auto filled = [&] (size_t size, int batch, const std::function<std::string (int)>& piece, const std::string& close)
    {
        std::string xml = head;

        for (int i = batch * 200000;; ++i)
        {
            const auto next = piece (i);

            if (9 + xml.size() + next.size() + close.size() > size)
                break;

            xml += next;
        }

        return withTrailerOf (model, settingsChunk (xml + close));
    };

    const std::pair<const char*, std::function<Bytes (size_t, int)>> shapes[] {
        { "distinct element names", [&] (size_t size, int batch)
          { return filled (size, batch, [&] (int i) { return (i == batch * 200000 ? "><" : "<") + distinctName (i) + "/>"; },
                           "</QuorlenSettings>"); } },
        { "distinct attribute names", [&] (size_t size, int batch)
          { return filled (size, batch, [&] (int i) { return " " + distinctName (i) + "=\"\""; }, "/>"); } },
        { "an attribute value of references", [&] (size_t size, int batch)
          { return filled (size, batch, [&] (int i) { return i == batch * 200000 ? std::string (" x=\"x&lt;") : std::string ("x&lt;"); },
                           "\"/>"); } },
    };

    const auto expected = goodState (model, "4.0", "60.0");

    for (const auto& [what, make] : shapes)
    {
        for (size_t size : { size_t { 60000 }, size_t { 1 } << 20 })
        {
            SCOPED_TRACE (std::string (what) + ", " + std::to_string (size) + " bytes");
            const bool mayBeRead = size < 65536 && std::string (what) == "an attribute value of references";

            runSurvivingInChildProcess ([&]
            {
                endTheChildIfItHangsFor (60);
                CheckingHost host (seedFor ("slow xml"));
                ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
                ASSERT_EQ (host.plugin().setState (goodState (model, "0.5", "12.0")), kResultTrue);
                const auto before = host.plugin().getState();

                for (int batch = 0; batch < 6; ++batch)
                {
                    const auto state = make (size, batch);
                    const auto started = std::chrono::steady_clock::now();
                    host.plugin().setState (state);
                    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
                    EXPECT_LT (took.count(), 5.0) << "restore " << batch << " held the host for " << took.count() << " s";

                    if (mayBeRead)
                        EXPECT_TRUE (storesSettings (host.plugin(), expected)) << "restore " << batch;
                    else
                        EXPECT_EQ (host.plugin().getState(), before) << "restore " << batch << " changed the settings";
                }

                expectStillHealthy (host);
            });
        }
    }
}

/** A stream that never ends, as a broken host may hand over; with `size`, it also tells a size. */
class EndlessStream final : public Steinberg::IBStream, public Steinberg::ISizeableStream
{
public:
    explicit EndlessStream (std::optional<int64> sizeToTell) : toldSize (sizeToTell) {}

    std::uint64_t bytesHandedOut() const noexcept { return handedOut; }

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        const auto count = buffer != nullptr ? std::max<int32> (0, numBytes) : 0;

        if (count > 0)
            std::memset (buffer, 'x', (size_t) count);
        handedOut += (std::uint64_t) count;

        if (numBytesRead != nullptr)
            *numBytesRead = count;

        // A limit for the test's sake: far beyond any state, and still a few seconds of reading.
        return handedOut < giveUpAfter ? kResultTrue : kResultFalse;
    }

    tresult PLUGIN_API write (void*, int32, int32*) override               { return kResultFalse; }
    tresult PLUGIN_API seek (int64, int32, int64* result) override         { if (result != nullptr) *result = 0; return kResultTrue; }
    tresult PLUGIN_API tell (int64* pos) override                          { if (pos != nullptr) *pos = 0; return kResultTrue; }
    tresult PLUGIN_API getStreamSize (int64& size) override                { size = toldSize.value_or (0); return kResultTrue; }
    tresult PLUGIN_API setStreamSize (int64) override                      { return kResultFalse; }

    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::IBStream::iid)
            || Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::FUnknown::iid))
        {
            *obj = static_cast<Steinberg::IBStream*> (this);
            return kResultOk;
        }

        if (toldSize && Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::ISizeableStream::iid))
        {
            *obj = static_cast<Steinberg::ISizeableStream*> (this);
            return kResultOk;
        }

        *obj = nullptr;
        return Steinberg::kNoInterface;
    }

    Steinberg::uint32 PLUGIN_API addRef() override  { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    static constexpr std::uint64_t giveUpAfter = std::uint64_t { 256 } << 20;

private:
    std::optional<int64> toldSize;
    std::uint64_t handedOut = 0;
};

TEST (HostileHostChildProcess, AStreamThatNeverEndsIsRefusedAtTheLargestStateSize)
{
    // States of up to 100 MB are read whole; a stream that does not end there is no state, and
    // reading on would take every byte of memory the host has.
    constexpr std::uint64_t largestState = 100u << 20;

    for (const auto& size : { std::optional<int64>(), std::optional<int64> (int64 { 200 } << 20) })
    {
        SCOPED_TRACE (size ? "a stream that tells 200 MB" : "a stream without a size");

        runSurvivingInChildProcess ([&]
        {
            endTheChildIfItHangsFor (60);
            CheckingHost host (seedFor ("endless"));
            ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
            const auto before = host.plugin().getState();

            EndlessStream endless (size);
            EXPECT_EQ (host.plugin().component().setState (&endless), kResultFalse);
            EXPECT_LE (endless.bytesHandedOut(), largestState + 4096) << "read on past the largest state";
            EXPECT_EQ (host.plugin().getState(), before);
            expectStillHealthy (host);
        });
    }
}

TEST (HostileHostChildProcess, BlocksLargerThanAnnouncedPassUntouched)
{
    // A host that sends more samples than it announced in setupProcessing.
    const struct { int32 announced, sent; } cases[] = { { 256, 257 }, { 256, 512 }, { 64, 4096 }, { 0, 64 } };

    for (auto& c : cases)
    {
        for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
        {
            SCOPED_TRACE (std::to_string (c.sent) + " samples after announcing " + std::to_string (c.announced)
                          + (sampleSize == Vst::kSample64 ? ", 64-bit" : ", 32-bit"));

            runSurvivingInChildProcess ([&]
            {
                CheckingHost host (seedFor ("oversize"));
                ASSERT_TRUE (host.prepare (sampleSize, 48000.0, c.announced));

                for (int b = 0; b < 4; ++b)
                    EXPECT_EQ (host.process (c.sent, nullptr, true), kResultTrue);

                expectStillHealthy (host);
            });
        }
    }
}

TEST (HostileHostChildProcess, OversizedBlocksMeasureAsAnAnnouncedRunDoes)
{
    // 4096-sample blocks after announcing 512, 64, 1 and 0 leave every meter where a host that
    // announced 4096 finds it, block after block: the plug-in measures the whole block, in
    // whatever slices the framework hands it on. Both hosts play the same random audio.
    for (int32 announced : { 512, 64, 1, 0 })
    {
        for (auto sampleSize : { Vst::kSample32, Vst::kSample64 })
        {
            SCOPED_TRACE ("4096-sample blocks after announcing " + std::to_string (announced)
                          + (sampleSize == Vst::kSample64 ? ", 64-bit" : ", 32-bit"));

            runSurvivingInChildProcess ([&]
            {
                CheckingHost honest (seedFor ("sliced")), oversizing (seedFor ("sliced"));
                ASSERT_TRUE (honest.prepare (sampleSize, 48000.0, 4096));
                ASSERT_TRUE (oversizing.prepare (sampleSize, 48000.0, announced));

                for (int b = 0; b < 6; ++b)
                {
                    EXPECT_EQ (honest.process (4096), kResultTrue);
                    EXPECT_EQ (oversizing.process (4096, nullptr, true), kResultTrue);

                    for (auto id : meterIds)
                        EXPECT_EQ (oversizing.receivedValue (id), honest.receivedValue (id)) << "meter " << id << ", block " << b;
                }
            });
        }
    }
}

//==============================================================================
// Threads: the host restores state and opens and closes the editor on its own thread while
// its audio thread keeps processing, as every DAW does when a project is reloaded or a
// preset browsed during playback.

TEST (HostileHostThreads, StateRestoredAndEditorCycledWhileTheAudioThreadProcesses)
{
    CheckingHost host (seedFor ("threads"));
    ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 512));
    host.processSome (2);

    const auto model = host.plugin().getState();
    std::mt19937 hostRandom (seedFor ("host thread"));
    const auto garbage = garbageStates (model, hostRandom);
    const Bytes goods[] = { goodState (model, "2.5", "48.0"), goodState (model, "0.0", "6.0"),
                            goodState (model, "5.0", "72.0") };

    // The audio thread owns the checking host's buffers and output changes from here on; this
    // thread uses only the instance's state and controller calls.
    host.setFeedsController (false);
    std::atomic<bool> stop { false };
    std::atomic<int> blocksDone { 0 };

    std::thread audioThread ([&]
    {
        while (! stop.load())
        {
            host.process ((int32) (1 + host.random()() % 512));
            blocksDone.fetch_add (1);
        }
    });

    // Each step waits for the audio thread to finish one more block, so the two threads
    // overlap on every step however the scheduler runs them; the step count bounds the test.
    const auto waitForABlock = [&]
    {
        const auto before = blocksDone.load();

        while (blocksDone.load() == before)
            std::this_thread::yield();
    };

    auto& plugin = host.plugin();
    Steinberg::IPtr<Steinberg::IPlugView> view;
    const int steps = 3 * (int) garbage.size();

    for (int step = 0; step < steps; ++step)
    {
        const auto& good = goods[(size_t) step % std::size (goods)];

        switch (step % 3)
        {
            case 0:
                plugin.setState (garbage[(size_t) step % garbage.size()].data, (step & 1) != 0);
                break;
            case 1:
                EXPECT_EQ (plugin.setState (good), kResultTrue);
                EXPECT_TRUE (storesSettings (plugin, good)) << "step " << step;
                break;
            default:
                if (view == nullptr)
                    view = Steinberg::owned (plugin.controller().createView (Vst::ViewType::kEditor));
                else
                    view = nullptr;
                break;
        }

        waitForABlock();
    }

    view = nullptr;
    stop.store (true);
    audioThread.join();

    host.setFeedsController (true);
    expectStillHealthy (host);
}

TEST (HostileHostThreads, MeterChangesDuringARestoreReachTheHost)
{
    // A meter is published only when it changes. If a change that the audio thread makes while
    // a project or preset is loading were lost, the host would show a stale value for as long
    // as the signal then holds steady. The restore's own setting changes must still not come
    // back to the host as edits or output changes.
    CheckingHost host (seedFor ("restore meters"));
    ASSERT_TRUE (host.prepare (Vst::kSample32, 48000.0, 64));
    const auto model = host.plugin().getState();

    // Legal states that take the framework's XML reader a while: the settings with an ignored
    // attribute full of references, close to the largest chunk the plug-in reads.
    const auto slowState = [&] (const std::string& hold, const std::string& decay)
    {
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds=")" + hold
                        + R"(" decayDbPerSecond=")" + decay + R"(" note=")";

        while (xml.size() < 60000)
            xml += "x&lt;";

        return withTrailerOf (model, settingsChunk (xml + R"("/>)"));
    };
    const std::pair<Bytes, double> restores[] = { { slowState ("2.5", "48.0"), 0.5 },
                                                  { slowState ("0.5", "12.0"), 0.1 } };

    using Clock = std::chrono::steady_clock;
    struct Call { Clock::time_point start, end; bool peakChanged, settingChanged; };
    std::vector<Call> calls (1 << 20);
    std::atomic<size_t> numCalls { 0 };
    std::atomic<bool> stop { false };

    host.setFeedsController (false);
    host.clearHandlerEvents();

    // A level that rises in every block, so that every process call changes the peak meters.
    std::thread audioThread ([&]
    {
        for (float level = 1.0e-4f; ! stop.load() && numCalls.load() < calls.size(); level *= 1.00002f)
        {
            auto& call = calls[numCalls.load()];
            call.start = Clock::now();
            EXPECT_EQ (host.processConstant (64, std::min (level, 1.0f)), kResultOk);
            call.end = Clock::now();

            const auto& changes = host.lastOutputChanges();
            call.peakChanged = changes.find (ParamId::peakL) != nullptr;
            call.settingChanged = changes.find (ParamId::peakHold) != nullptr || changes.find (ParamId::decaySpeed) != nullptr;
            numCalls.fetch_add (1);
        }
    });

    std::vector<std::pair<Clock::time_point, Clock::time_point>> restoring;

    for (int r = 0; r < 8; ++r)
    {
        const auto& [state, peakHold] = restores[r % 2];

        for (const auto before = numCalls.load(); numCalls.load() < before + 4;)
            std::this_thread::yield();

        ByteStream forComponent (state), forController (state);
        const auto start = Clock::now();
        EXPECT_EQ (host.plugin().component().setState (&forComponent), kResultTrue);
        restoring.push_back ({ start, Clock::now() });
        host.plugin().controller().setComponentState (&forController);
        EXPECT_NEAR (host.plugin().controller().getParamNormalized (ParamId::peakHold), peakHold, 1.0e-6);
    }

    stop.store (true);
    audioThread.join();
    host.setFeedsController (true);

    int callsInsideRestores = 0, withoutMeterChanges = 0;

    for (size_t i = 0; i < numCalls.load(); ++i)
    {
        const auto& call = calls[i];
        EXPECT_FALSE (call.settingChanged) << "a restored setting came back as an output change";

        for (const auto& [start, end] : restoring)
        {
            if (call.start >= start && call.end <= end)
            {
                ++callsInsideRestores;
                withoutMeterChanges += call.peakChanged ? 0 : 1;
            }
        }
    }

    ASSERT_GE (callsInsideRestores, 8) << "the restores were too quick to overlap any process call";
    EXPECT_EQ (withoutMeterChanges, 0) << "of " << callsInsideRestores << " process calls made during a restore";

    for (const auto& e : host.plugin().handler().events())
        EXPECT_TRUE (e.kind == ComponentHandler::Event::Kind::restartComponent
                     || (e.id != ParamId::peakHold && e.id != ParamId::decaySpeed))
            << "a restored setting came back to the host as an edit of parameter " << e.id;

    expectStillHealthy (host);
}

} // namespace
