// The built bundle as a VST3 host sees it: its factory and classes, buses, parameters,
// units, the process call with parameter changes in both directions, and the stored state.
// It is loaded through the VST3 SDK's own hosting code (hosting/vst3-host), with the
// component and the edit controller created, initialised and connected as a DAW does.
//
// One thing a host sees comes from the framework rather than from the plug-in's own settings:
// the SDK version text of JUCE 8.0.6's bundled VST3 SDK 3.7.12. The test holds the bundle to
// the SDK it was built with, and prints the value next to the intended one as
// "[ FRAMEWORK DIFFERENCE ]".

#include "HostTestSupport.h"
#include "PluginFacts.h"
#include "Signals.h"
#include "StraightforwardEngine.h"
#include "Vst3Host.h"

#include "pluginterfaces/base/iplugincompatibility.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include "pluginterfaces/vst/vsttypes.h"
#include "public.sdk/source/vst/utility/stringconvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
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

void noteFrameworkDifference (const std::string& what)
{
    std::cout << "[ FRAMEWORK DIFFERENCE ] " << what << std::endl;
    ::testing::Test::RecordProperty ("frameworkDifference", what);
}

std::unique_ptr<Plugin> makePlugin()
{
    std::string error;
    auto plugin = Plugin::create (theModule(), error);
    EXPECT_NE (plugin, nullptr) << error;
    return plugin;
}

//==============================================================================
// The module's identity.
constexpr const char* pluginName = "Quorlen 7c41e2d0";
constexpr const char* vendorName = "Tembrik";
const VST3::UID componentClassId  = uidFromWords (0xABCDEF01, 0x9182FAEB, fourCC ("Temb"), fourCC ("VqoN"));
const VST3::UID controllerClassId = uidFromWords (0xABCDEF01, 0x1234ABCD, fourCC ("Temb"), fourCC ("VqoN"));

/** The VST3 ID of a parameter ID text: h = 31·h + c over the code points, 32-bit wrapping,
    top bit cleared. */
std::uint32_t hashOf (const std::string& asciiId)
{
    std::uint32_t h = 0;

    for (char c : asciiId)
        h = 31u * h + (std::uint8_t) c;

    return h;
}

//==============================================================================
// Audio helpers.
template <typename Sample>
struct StereoBlock
{
    std::vector<Sample> left, right;

    explicit StereoBlock (size_t n = 0, Sample value = 0) : left (n, value), right (n, value) {}
    int32 size() const { return (int32) left.size(); }
};

/** One process call with separate output buffers; returns the output audio. */
template <typename Sample>
StereoBlock<Sample> processBlock (Plugin& plugin, const StereoBlock<Sample>& in,
                                  Vst::IParameterChanges* inputChanges, ParameterChanges* outputChanges,
                                  tresult* result = nullptr)
{
    StereoBlock<Sample> out (in.left.size());

    // A host hands over real channel pointers even for a block of no samples (a parameter
    // flush); an empty vector has none, and the client would take that for a broken layout.
    Sample spareInput[2][1] {}, spareOutput[2][1] {};
    const bool empty = in.left.empty();
    const Sample* inputs[2] = { empty ? spareInput[0] : in.left.data(), empty ? spareInput[1] : in.right.data() };
    Sample* outputs[2] = { empty ? spareOutput[0] : out.left.data(), empty ? spareOutput[1] : out.right.data() };
    const auto r = plugin.process (inputs, outputs, in.size(), inputChanges, outputChanges);

    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ (r, kResultOk);

    return out;
}

/** The output changes of one call as id -> value, checking the VST3 shape on the way:
    one queue per parameter, one point each, at sample offset 0. */
std::map<Vst::ParamID, double> pointsOf (const ParameterChanges& changes)
{
    std::map<Vst::ParamID, double> result;

    for (int32 i = 0; i < changes.size(); ++i)
    {
        const auto& queue = changes[i];
        EXPECT_EQ (std::distance (queue.begin(), queue.end()), 1) << "parameter " << queue.id();

        if (queue.begin() != queue.end())
        {
            EXPECT_EQ (queue.begin()->offset, 0) << "parameter " << queue.id();
            EXPECT_TRUE (result.emplace (queue.id(), queue.begin()->value).second) << "two queues for " << queue.id();
        }
    }

    return result;
}

std::string describe (const std::map<Vst::ParamID, double>& points)
{
    std::string text;

    for (auto& [id, value] : points)
    {
        char number[40];
        std::snprintf (number, sizeof (number), "%.9g", value);
        text += " " + std::to_string (id) + "=" + number;
    }

    return text.empty() ? " (none)" : text;
}

//==============================================================================
// State helpers.
const std::string defaultXml = R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds="1.0" decayDbPerSecond="24.0"/>)";

struct SplitState
{
    std::vector<std::uint8_t> chunk, zeros, privateData;
    std::uint64_t lengthField = 0;
    bool hasTrailer = false;
};

/** Splits a stored state into its five items: settings chunk, eight zero bytes, the
    framework's private value tree, its 64-bit length and the 15-byte magic text. */
SplitState splitState (const std::vector<std::uint8_t>& state)
{
    SplitState s;
    const auto magicSize = trailerMagic.size();

    if (state.size() < magicSize + 8 + 8
        || std::string (state.end() - (long) magicSize, state.end()) != trailerMagic)
    {
        s.chunk = state;
        return s;
    }

    const auto lengthAt = state.size() - magicSize - 8;

    for (int i = 0; i < 8; ++i)
        s.lengthField |= (std::uint64_t) state[lengthAt + (size_t) i] << (8 * i);

    if (s.lengthField + 8 > lengthAt)
        return s;

    const auto privateAt = lengthAt - (size_t) s.lengthField;
    s.privateData.assign (state.begin() + (long) privateAt, state.begin() + (long) lengthAt);
    s.zeros.assign (state.begin() + (long) privateAt - 8, state.begin() + (long) privateAt);
    s.chunk.assign (state.begin(), state.begin() + (long) privateAt - 8);
    s.hasTrailer = true;
    return s;
}

std::string xmlOf (const std::vector<std::uint8_t>& chunk)
{
    if (chunk.size() < 9)
        return {};

    return std::string (chunk.begin() + 8, chunk.end() - 1);
}

/** An attribute of the settings element in a stored state, as a double. */
std::optional<double> settingOf (const std::vector<std::uint8_t>& state, const std::string& attribute)
{
    const auto xml = xmlOf (splitState (state).chunk);
    const auto key = " " + attribute + "=\"";
    const auto at = xml.find (key);

    if (at == std::string::npos)
        return std::nullopt;

    return std::strtod (xml.c_str() + at + key.size(), nullptr);
}

/** A host edit as a DAW makes it: the controller's value, and the same value as an input
    parameter change of the next process call. */
void hostEdit (Plugin& plugin, ParameterChanges& nextInputChanges, Vst::ParamID id, double value)
{
    plugin.controller().setParamNormalized (id, value);
    nextInputChanges.add (id, 0, value);
}

//==============================================================================
//==============================================================================
// The factory.

TEST (HostFactory, TwoCallsOfGetPluginFactoryGiveTwoDistinctFactories)
{
    auto first = theModule()->callGetPluginFactory();
    auto second = theModule()->callGetPluginFactory();

    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first.get(), second.get());
    EXPECT_NE (first.get(), theModule()->factory().get().get());

    // Each is a new object with a reference count of 1: one addRef gives 2, one release 1.
    EXPECT_EQ (first->addRef(), 2u);
    EXPECT_EQ (first->release(), 1u);
    EXPECT_EQ (second->addRef(), 2u);
    EXPECT_EQ (second->release(), 1u);

    for (auto* factory : { first.get(), second.get() })
    {
        VST3::Hosting::PluginFactory hostFactory { Steinberg::IPtr<Steinberg::IPluginFactory> (factory) };
        const auto classes = hostFactory.classInfos();
        ASSERT_EQ (classes.size(), 2u);
        EXPECT_EQ (classes[0].ID(), componentClassId);
        EXPECT_EQ (classes[1].ID(), controllerClassId);
    }
}

/** A new factory as a host sees it through each of the three factory interfaces. */
struct FactoryInterfaces
{
    Steinberg::IPtr<Steinberg::IPluginFactory> plain = theModule()->callGetPluginFactory();
    Steinberg::IPtr<Steinberg::IPluginFactory2> extended = Steinberg::U::cast<Steinberg::IPluginFactory2> (plain);
    Steinberg::IPtr<Steinberg::IPluginFactory3> unicode = Steinberg::U::cast<Steinberg::IPluginFactory3> (plain);
};

TEST (HostFactory, ListsExactlyTheComponentAndControllerClasses)
{
    // The framework lists a "Plugin Compatibility Class" unless told that the plug-in replaces
    // no older class; Quorlen replaces none, so its factory has its two classes and no other,
    // and the compatibility class's ID creates nothing.
    auto factory = theModule()->callGetPluginFactory();
    ASSERT_NE (factory, nullptr);
    EXPECT_EQ (factory->countClasses(), 2);

    for (const auto& info : theModule()->factory().classInfos())
        EXPECT_NE (info.category(), kPluginCompatibilityClass);

    const auto compatibilityClassId = uidFromWords (0xABCDEF01, 0xC0DEF00D, fourCC ("Temb"), fourCC ("VqoN"));
    EXPECT_FALSE (theModule()->compatibilityJson (compatibilityClassId));
}

TEST (HostFactory, ClassInformationOutOfRangeIsRefused)
{
    // A host's index is checked against the number of classes before anything is read, so a
    // wrong one is refused instead of answered from whatever lies past the factory's table.
    const FactoryInterfaces factories;
    ASSERT_NE (factories.extended, nullptr);
    ASSERT_NE (factories.unicode, nullptr);
    const auto count = factories.plain->countClasses();

    for (const int32 index : { -1, count, count + 1, std::numeric_limits<int32>::min(), std::numeric_limits<int32>::max() })
    {
        SCOPED_TRACE ("index " + std::to_string (index));

        Steinberg::PClassInfo plain {};
        plain.cardinality = 42;
        EXPECT_EQ (factories.plain->getClassInfo (index, &plain), Steinberg::kInvalidArgument);
        EXPECT_EQ (plain.cardinality, 42) << "a refused call leaves the host's structure as it was";

        Steinberg::PClassInfo2 extended {};
        EXPECT_EQ (factories.extended->getClassInfo2 (index, &extended), Steinberg::kInvalidArgument);

        Steinberg::PClassInfoW unicode {};
        EXPECT_EQ (factories.unicode->getClassInfoUnicode (index, &unicode), Steinberg::kInvalidArgument);
    }
}

TEST (HostFactory, FactoryInformation)
{
    auto factory = theModule()->callGetPluginFactory();
    ASSERT_NE (factory, nullptr);

    Steinberg::PFactoryInfo info {};
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);
    EXPECT_STREQ (info.vendor, vendorName);
    EXPECT_STREQ (info.url, "");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, Steinberg::PFactoryInfo::kUnicode);
    EXPECT_EQ (info.flags, 16);

    // The factory answers all three factory interfaces.
    EXPECT_NE (Steinberg::U::cast<Steinberg::IPluginFactory2> (factory), nullptr);
    EXPECT_NE (Steinberg::U::cast<Steinberg::IPluginFactory3> (factory), nullptr);
}

TEST (HostFactory, ClassInformationIsTheSameThroughAllThreeCalls)
{
    const FactoryInterfaces factories;
    auto& factory = factories.plain;
    auto& factory2 = factories.extended;
    auto& factory3 = factories.unicode;
    ASSERT_NE (factory2, nullptr);
    ASSERT_NE (factory3, nullptr);

    const struct { VST3::UID id; const char* category; } expected[] = {
        { componentClassId,  "Audio Module Class" },
        { controllerClassId, "Component Controller Class" },
    };

    for (int32 index = 0; index < 2; ++index)
    {
        SCOPED_TRACE ("class " + std::to_string (index));
        const auto& e = expected[index];

        Steinberg::PClassInfo plain {};
        ASSERT_EQ (factory->getClassInfo (index, &plain), kResultOk);
        EXPECT_EQ (VST3::UID::fromTUID (plain.cid), e.id);
        EXPECT_EQ (plain.cardinality, Steinberg::PClassInfo::kManyInstances);
        EXPECT_EQ (plain.cardinality, 0x7fffffff);
        EXPECT_STREQ (plain.category, e.category);
        EXPECT_STREQ (plain.name, pluginName);

        Steinberg::PClassInfo2 extended {};
        ASSERT_EQ (factory2->getClassInfo2 (index, &extended), kResultOk);
        EXPECT_EQ (VST3::UID::fromTUID (extended.cid), e.id);
        EXPECT_EQ (extended.cardinality, 0x7fffffff);
        EXPECT_STREQ (extended.category, e.category);
        EXPECT_STREQ (extended.name, pluginName);
        EXPECT_EQ (extended.classFlags, 0u);
        EXPECT_STREQ (extended.subCategories, "Fx");
        EXPECT_STREQ (extended.vendor, vendorName);
        EXPECT_STREQ (extended.version, "1.0.0");
        EXPECT_STREQ (extended.sdkVersion, kVstVersionString);

        Steinberg::PClassInfoW unicode {};
        ASSERT_EQ (factory3->getClassInfoUnicode (index, &unicode), kResultOk);
        EXPECT_EQ (VST3::UID::fromTUID (unicode.cid), e.id);
        EXPECT_EQ (unicode.cardinality, 0x7fffffff);
        EXPECT_STREQ (unicode.category, e.category);
        EXPECT_EQ (toUtf8 (unicode.name), pluginName);
        EXPECT_EQ (unicode.classFlags, 0u);
        EXPECT_STREQ (unicode.subCategories, "Fx");
        EXPECT_EQ (toUtf8 (unicode.vendor), vendorName);
        EXPECT_EQ (toUtf8 (unicode.version), "1.0.0");
        EXPECT_EQ (toUtf8 (unicode.sdkVersion), kVstVersionString);
    }
}

TEST (HostFactory, ClassIdsInTheirSixteenByteForm)
{
    // The words are ABCDEF01 9182FAEB 'Temb' 'VqoN'. Off Windows the SDK stores all four
    // words most significant byte first; on Windows the first three are COM-ordered.
#if SMTG_OS_WINDOWS
    EXPECT_EQ (uidToString (componentClassId.data()), "01EFCDAB8291EBFA54656D6256716F4E");
#else
    EXPECT_EQ (uidToString (componentClassId.data()),  "ABCDEF019182FAEB54656D6256716F4E");
    EXPECT_EQ (uidToString (controllerClassId.data()), "ABCDEF011234ABCD54656D6256716F4E");
#endif
    EXPECT_EQ (fourCC ("Temb"), 0x54656D62u);
    EXPECT_EQ (fourCC ("VqoN"), 0x56716F4Eu);
}

TEST (HostFactory, SdkVersionTextIsTheBundledSdksOwn)
{
    // FRAMEWORK DIFFERENCE: the intended text is "VST 3.8.0"; JUCE 8.0.6 bundles VST3 SDK
    // 3.7.12, and its VST3 client writes that SDK's kVstVersionString. The test holds the
    // bundle to the SDK it was built with and prints the value.
    auto factory2 = Steinberg::U::cast<Steinberg::IPluginFactory2> (theModule()->callGetPluginFactory());
    ASSERT_NE (factory2, nullptr);

    Steinberg::PClassInfo2 info {};
    ASSERT_EQ (factory2->getClassInfo2 (0, &info), kResultOk);
    EXPECT_STREQ (info.sdkVersion, kVstVersionString);

    std::cout << "[ SDK VERSION ] the component class reports \"" << info.sdkVersion
              << "\"; the bundled SDK's kVstVersionString is \"" << kVstVersionString << "\"" << std::endl;
    RecordProperty ("sdkVersion", info.sdkVersion);

    if (std::string (info.sdkVersion) != "VST 3.8.0")
        noteFrameworkDifference (std::string ("SDK version text is \"") + info.sdkVersion + "\", intended \"VST 3.8.0\"");
}

TEST (HostFactory, CreatesTheComponentAndTheControllerByClassIdAndNothingElse)
{
    const auto& factory = theModule()->factory();

    auto component = factory.createInstance<Vst::IComponent> (componentClassId);
    ASSERT_NE (component, nullptr);
    EXPECT_NE (Steinberg::U::cast<Vst::IAudioProcessor> (component), nullptr);

    Steinberg::TUID named {};
    ASSERT_EQ (component->getControllerClassId (named), kResultTrue);
    EXPECT_EQ (VST3::UID::fromTUID (named), controllerClassId);

    auto controller = factory.createInstance<Vst::IEditController> (controllerClassId);
    EXPECT_NE (controller, nullptr);

    // The component is not a controller, and an unknown class ID gives nothing.
    EXPECT_EQ (Steinberg::U::cast<Vst::IEditController> (component), nullptr);

    const auto unknown = uidFromWords (0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF);
    void* object = reinterpret_cast<void*> (1);
    EXPECT_NE (factory.get()->createInstance (unknown.data(), Vst::IComponent::iid, &object), kResultOk);
    EXPECT_EQ (object, nullptr);
    EXPECT_EQ (factory.createInstance<Vst::IComponent> (controllerClassId), nullptr);
}

//==============================================================================
// The component: buses, arrangements, sample sizes.

TEST (HostComponent, OneStereoMainInputAndOutputAndNoEventBuses)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    auto& component = plugin->component();

    EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kInput), 1);
    EXPECT_EQ (component.getBusCount (Vst::kAudio, Vst::kOutput), 1);
    EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kInput), 0);
    EXPECT_EQ (component.getBusCount (Vst::kEvent, Vst::kOutput), 0);

    const struct { Vst::BusDirection direction; const char* name; } buses[] = { { Vst::kInput, "Input" },
                                                                                 { Vst::kOutput, "Output" } };

    for (auto& bus : buses)
    {
        Vst::BusInfo info {};
        ASSERT_EQ (component.getBusInfo (Vst::kAudio, bus.direction, 0, info), kResultTrue);
        EXPECT_EQ (toUtf8 (info.name), bus.name);
        EXPECT_EQ (info.mediaType, Vst::kAudio);
        EXPECT_EQ (info.direction, bus.direction);
        EXPECT_EQ (info.channelCount, 2);
        EXPECT_EQ (info.busType, Vst::kMain);
        EXPECT_EQ (info.flags & Vst::BusInfo::kDefaultActive, (Steinberg::uint32) Vst::BusInfo::kDefaultActive);

        Vst::SpeakerArrangement arrangement = 0;
        ASSERT_EQ (plugin->processor().getBusArrangement (bus.direction, 0, arrangement), kResultTrue);
        EXPECT_EQ (arrangement, Vst::SpeakerArr::kStereo);
    }

    Vst::BusInfo none {};
    EXPECT_NE (component.getBusInfo (Vst::kEvent, Vst::kInput, 0, none), kResultTrue);
    EXPECT_NE (component.getBusInfo (Vst::kAudio, Vst::kInput, 1, none), kResultTrue);
}

TEST (HostComponent, OnlyStereoInStereoOutIsAccepted)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);

    using namespace Vst::SpeakerArr;
    EXPECT_EQ (plugin->setBusArrangements (kStereo, kStereo), kResultTrue);

    const struct { Vst::SpeakerArrangement in, out; const char* what; } refused[] = {
        { kMono, kMono, "mono" },
        { k51, k51, "5.1" },
        { kMono, kStereo, "mono to stereo" },
        { kStereo, kMono, "stereo to mono" },
        { k51, kStereo, "5.1 to stereo" },
        { kEmpty, kStereo, "no input channels" },
    };

    for (auto& r : refused)
    {
        EXPECT_EQ (plugin->setBusArrangements (r.in, r.out), kResultFalse) << r.what;

        Vst::SpeakerArrangement in = 0, out = 0;
        plugin->processor().getBusArrangement (Vst::kInput, 0, in);
        plugin->processor().getBusArrangement (Vst::kOutput, 0, out);
        EXPECT_EQ (in, kStereo) << "after refusing " << r.what;
        EXPECT_EQ (out, kStereo) << "after refusing " << r.what;
    }

    // Two buses where there is one is refused too.
    Vst::SpeakerArrangement two[] = { kStereo, kStereo }, one[] = { kStereo };
    EXPECT_EQ (plugin->processor().setBusArrangements (two, 2, one, 1), kResultFalse);

    EXPECT_EQ (plugin->setBusArrangements (kStereo, kStereo), kResultTrue);
    EXPECT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 256));
}

TEST (HostComponent, SampleSizesLatencyAndTail)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->processor().canProcessSampleSize (Vst::kSample32), kResultTrue);
    EXPECT_EQ (plugin->processor().canProcessSampleSize (Vst::kSample64), kResultTrue);

    for (auto size : { Vst::kSample32, Vst::kSample64 })
    {
        ASSERT_TRUE (plugin->prepare (size, 48000.0, 512));
        EXPECT_EQ (plugin->processor().getLatencySamples(), 0u);
        EXPECT_EQ (plugin->processor().getTailSamples(), Vst::kNoTail);
        EXPECT_EQ (Vst::kNoTail, 0u);
        plugin->release();
    }
}

//==============================================================================
// Parameters and units.

struct ExpectedParameter
{
    const char* textId;
    Vst::ParamID id;
    const char* title;
    const char* shortTitle;
    const char* units;
    Steinberg::int32 flags;
    Steinberg::int32 stepCount;
    double defaultValue;
    const char* defaultText;
};

constexpr auto automate = Vst::ParameterInfo::kCanAutomate;
constexpr auto readOnly = Vst::ParameterInfo::kIsReadOnly;
constexpr auto bypassFlag = Vst::ParameterInfo::kIsBypass;

const ExpectedParameter expectedParameters[] = {
    // ID text        VST3 ID                 title          short       units   flags                  steps default       text
    { "gain",        ParamId::peakHold,      "Peak Hold",   "Peak Hol", "s",    automate,              0,    0.2,          "1.00" },
    { "decaySpeed",  ParamId::decaySpeed,    "Decay Speed", "Decay Sp", "dB/s", automate,              0,    18.0 / 66.0,  "24.0" },
    { "reset",       ParamId::reset,         "Reset",       "Reset",    "",     0,                     1,    0.0,          "Ready" },
    { "peakL",       ParamId::peakL,         "Peak L",      "Peak L",   "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "peakR",       ParamId::peakR,         "Peak R",      "Peak R",   "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "rmsL",        ParamId::rmsL,          "RMS L",       "RMS L",    "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "rmsR",        ParamId::rmsR,          "RMS R",       "RMS R",    "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "correlation", ParamId::correlation,   "Correlation", "Correlat", "",     readOnly,              0,    0.5,          "0.00" },
    { "midRms",      ParamId::midRms,        "Mid RMS",     "Mid RMS",  "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "sideRms",     ParamId::sideRms,       "Side RMS",    "Side RMS", "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "holdL",       ParamId::holdL,         "Hold L",      "Hold L",   "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "holdR",       ParamId::holdR,         "Hold R",      "Hold R",   "dBFS", readOnly,              0,    0.0,          "-120.0 dBFS" },
    { "byps",        ParamId::bypass,        "Bypass",      "Bypass",   "",     automate | bypassFlag, 1,    0.0,          "Off" },
};

TEST (HostParameters, ThirteenParametersAsTheHostSeesThem)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);

    const auto parameters = plugin->parameters();
    ASSERT_EQ (parameters.size(), std::size (expectedParameters));
    ASSERT_EQ (plugin->controller().getParameterCount(), 13);

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        const auto& p = parameters[i];
        const auto& e = expectedParameters[i];
        SCOPED_TRACE (std::string ("parameter ") + std::to_string (i) + " \"" + e.textId + "\"");

        EXPECT_EQ (p.id, e.id);
        EXPECT_EQ (toUtf8 (p.title), e.title);
        EXPECT_EQ (toUtf8 (p.shortTitle), e.shortTitle);
        EXPECT_EQ (toUtf8 (p.units), e.units);
        EXPECT_EQ (p.flags, e.flags);
        EXPECT_EQ (p.stepCount, e.stepCount);
        EXPECT_NEAR (p.defaultNormalizedValue, e.defaultValue, 1.0e-7);
        EXPECT_EQ (p.unitId, Vst::kRootUnitId);

        // A fresh instance stands at its defaults, and the host shows the default text.
        EXPECT_NEAR (plugin->controller().getParamNormalized (p.id), e.defaultValue, 1.0e-7);
        EXPECT_EQ (plugin->valueText (p.id, plugin->controller().getParamNormalized (p.id)), e.defaultText);

        Vst::ParameterInfo byId {};
        EXPECT_EQ (plugin->controller().getParameterInfo ((int32) i, byId), kResultOk);
    }

    // The program list is not a parameter: there is one program only.
    for (auto& p : parameters)
        EXPECT_EQ (p.flags & Vst::ParameterInfo::kIsProgramChange, 0);
}

TEST (HostParameters, VstIdsAreTheHashOfTheIdText)
{
    EXPECT_EQ (hashOf ("decaySpeed"), 0xf6413cadu);
    EXPECT_EQ (hashOf ("midRms"), 0xbff69630u);

    for (auto& e : expectedParameters)
    {
        if (std::string (e.textId) == "byps")
            EXPECT_EQ (e.id, fourCC ("byps")) << "Bypass has the fixed ID 'byps'";
        else
            EXPECT_EQ (e.id, hashOf (e.textId) & 0x7fffffffu) << e.textId;
    }
}

TEST (HostParameters, ValueTextsAsTheHostShowsThem)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->valueText (ParamId::peakL, 0.5), "-60.0 dBFS");
    EXPECT_EQ (plugin->valueText (ParamId::holdR, 1.0), "0.0 dBFS");
    EXPECT_EQ (plugin->valueText (ParamId::rmsL, 0.9), "-12.0 dBFS");
    EXPECT_EQ (plugin->valueText (ParamId::correlation, 1.0), "+1.00");
    EXPECT_EQ (plugin->valueText (ParamId::correlation, 0.25), "-0.50");
    EXPECT_EQ (plugin->valueText (ParamId::reset, 1.0), "Reset");
    EXPECT_EQ (plugin->valueText (ParamId::reset, 0.0), "Ready");
    EXPECT_EQ (plugin->valueText (ParamId::peakHold, 0.5), "2.50");
    EXPECT_EQ (plugin->valueText (ParamId::decaySpeed, 1.0), "72.0");
    EXPECT_EQ (plugin->valueText (ParamId::bypass, 1.0), "On");

    Vst::ParamValue value = -1;
    Vst::String128 text {};
    Steinberg::Vst::StringConvert::convert ("-6 dBFS", text);
    ASSERT_EQ (plugin->controller().getParamValueByString (ParamId::peakL, text, value), kResultTrue);
    EXPECT_NEAR (value, 0.95, 1.0e-6);
}

TEST (HostParameters, MetersCannotBeMovedFromOutside)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));

    // The host writes a meter, both through the controller and as an input change.
    ParameterChanges in, out;
    hostEdit (*plugin, in, ParamId::rmsL, 0.7);
    hostEdit (*plugin, in, ParamId::correlation, 0.1);
    processBlock (*plugin, StereoBlock<float> (480), &in, &out);

    // Silence keeps every meter at its default: nothing is published, so nothing comes back.
    EXPECT_EQ (out.size(), 0) << describe (pointsOf (out));
}

TEST (HostUnits, RootUnitAndTheFactoryPresetsProgramList)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    auto* units = plugin->unitInfo();
    ASSERT_NE (units, nullptr);

    ASSERT_EQ (units->getUnitCount(), 1);
    Vst::UnitInfo unit {};
    ASSERT_EQ (units->getUnitInfo (0, unit), kResultTrue);
    EXPECT_EQ (unit.id, Vst::kRootUnitId);
    EXPECT_EQ (unit.id, 0);
    EXPECT_EQ (unit.parentUnitId, Vst::kNoParentUnitId);
    EXPECT_EQ (unit.parentUnitId, -1);
    EXPECT_EQ (unit.programListId, 1886548852);
    EXPECT_EQ (unit.programListId, (Vst::ProgramListID) fourCC ("prst"));
    EXPECT_EQ (toUtf8 (unit.name), "Root Unit");

    ASSERT_EQ (units->getProgramListCount(), 1);
    Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), kResultTrue);
    EXPECT_EQ (list.id, 1886548852);
    EXPECT_EQ (toUtf8 (list.name), "Factory Presets");
    EXPECT_EQ (list.programCount, 1);

    Vst::String128 name;
    std::fill (std::begin (name), std::end (name), (Vst::TChar) 'x');
    ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultTrue);
    EXPECT_EQ (toUtf8 (name), "");

    // The component answers the same.
    auto componentUnits = Steinberg::U::cast<Vst::IUnitInfo> (&plugin->componentUnknown());
    ASSERT_NE (componentUnits, nullptr);
    EXPECT_EQ (componentUnits->getUnitCount(), 1);
    EXPECT_EQ (componentUnits->getProgramListCount(), 1);
}

//==============================================================================
// Processing: the audio leaves as it came.

template <typename Sample>
void checkBitIdentity (int32 sampleSize)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (sampleSize, 48000.0, 1024));

    std::mt19937 rng (sampleSize == Vst::kSample64 ? 64 : 32);
    std::uniform_int_distribution<int> blockSize (0, 1024);
    ParameterChanges in, out;

    for (int pass = 0; pass < 3; ++pass)
    {
        // Pass 0: normal processing; pass 1: bypassed by the host; pass 2: back on.
        in.clear();

        if (pass > 0)
            in.add (ParamId::bypass, 0, pass == 1 ? 1.0 : 0.0);

        for (int b = 0; b < 60; ++b)
        {
            SCOPED_TRACE ("pass " + std::to_string (pass) + ", block " + std::to_string (b));
            StereoBlock<Sample> block;
            const auto n = (size_t) blockSize (rng);
            block.left = awkwardSamples<Sample> (rng, n);
            block.right = awkwardSamples<Sample> (rng, n);

            // Separate output buffers, as most hosts use, pre-filled with garbage.
            const auto inputCopy = block;
            StereoBlock<Sample> output;
            output.left = awkwardSamples<Sample> (rng, n);
            output.right = awkwardSamples<Sample> (rng, n);
            const Sample* inputs[2] = { block.left.data(), block.right.data() };
            Sample* outputs[2] = { output.left.data(), output.right.data() };
            ASSERT_EQ (plugin->process (inputs, outputs, (int32) n, &in, &out), kResultOk);
            in.clear();

            EXPECT_TRUE (bitIdentical (output.left, block.left));
            EXPECT_TRUE (bitIdentical (output.right, block.right));
            EXPECT_TRUE (bitIdentical (inputCopy.left, block.left)) << "the input was written";

            // In place: the output buffers are the input buffers.
            Sample* inPlace[2] = { block.left.data(), block.right.data() };
            ASSERT_EQ (plugin->process (inPlace, inPlace, (int32) n, nullptr, &out), kResultOk);
            EXPECT_TRUE (bitIdentical (inputCopy.left, block.left));
            EXPECT_TRUE (bitIdentical (inputCopy.right, block.right));
        }
    }
}

TEST (HostProcessing, AudioIsBitIdenticalAt32Bit)
{
    checkBitIdentity<float> (Vst::kSample32);
}

TEST (HostProcessing, AudioIsBitIdenticalAt64Bit)
{
    checkBitIdentity<double> (Vst::kSample64);
}

//==============================================================================
// Meters as output parameter changes, as the host receives them.

TEST (HostMeters, SilenceAfterPreparationCarriesNoOutputChanges)
{
    for (auto size : { Vst::kSample32, Vst::kSample64 })
    {
        auto plugin = makePlugin();
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (plugin->prepare (size, 48000.0, 512));
        ParameterChanges out;

        for (int b = 0; b < 20; ++b)
        {
            if (size == Vst::kSample32)
                processBlock (*plugin, StereoBlock<float> (512), nullptr, &out);
            else
                processBlock (*plugin, StereoBlock<double> (512), nullptr, &out);

            EXPECT_EQ (out.size(), 0) << "block " << b << ":" << describe (pointsOf (out));
        }

        // A process call without audio (a parameter flush) carries none either.
        Vst::ProcessData flush;
        flush.symbolicSampleSize = size;
        flush.outputParameterChanges = &out;
        out.clear();
        EXPECT_EQ (plugin->processor().process (flush), kResultOk);
        EXPECT_EQ (out.size(), 0);
    }
}

TEST (HostMeters, ConstantHalfOnBothChannelsPublishesMinusSixDecibels)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));

    ParameterChanges out;
    std::map<Vst::ParamID, double> latest;

    // 2400 samples fill the 50 ms window; run two windows.
    for (int b = 0; b < 10; ++b)
    {
        processBlock (*plugin, StereoBlock<float> (480, 0.5f), nullptr, &out);
        const auto points = pointsOf (out);

        for (auto& [id, value] : points)
        {
            ASSERT_GE (slotOf (id), 0) << "output change for a parameter that is not a meter: " << id;
            if (latest.count (id) != 0)
            {
                EXPECT_NE (latest[id], value) << "unchanged meter reported: " << id;
            }
            latest[id] = value;
        }

        if (b == 0)
        {
            // The first block moves every meter but side RMS (0) and correlation (0.5 -> 1).
            std::set<Vst::ParamID> ids;

            for (auto& p : points)
                ids.insert (p.first);

            EXPECT_EQ (ids, (std::set<Vst::ParamID> { ParamId::peakL, ParamId::peakR, ParamId::rmsL, ParamId::rmsR,
                                                      ParamId::correlation, ParamId::midRms, ParamId::holdL,
                                                      ParamId::holdR }));
            EXPECT_NEAR (points.at (ParamId::peakL), 0.949828, 1.0e-6);
            EXPECT_EQ (points.at (ParamId::holdR), (double) meterScale (0.5));
            EXPECT_EQ (points.at (ParamId::correlation), 1.0);
        }

        if (b >= 5)
        {
            // Window full, envelopes and held peaks steady: nothing changes, nothing is sent.
            EXPECT_EQ (out.size(), 0) << "block " << b << ":" << describe (points);
        }
    }

    // What the host last received is the steady state: -6.02 dBFS everywhere but side.
    const float half = meterScale (0.5);
    EXPECT_NEAR (half, 0.949828f, 1.0e-6f);

    for (auto slot : { peakL, peakR, rmsL, rmsR, midRms, holdL, holdR })
        EXPECT_EQ (latest[meterIds[(size_t) slot]], (double) half) << "slot " << slot;

    EXPECT_EQ (latest[ParamId::correlation], 1.0);
    EXPECT_EQ (latest.count (ParamId::sideRms), 0u) << "side RMS stays 0 and is never sent";

    // A host that hands the values to its controller (as DAWs do) reads them back there.
    for (auto& [id, value] : latest)
        plugin->controller().setParamNormalized (id, value);

    EXPECT_EQ (plugin->controller().getParamNormalized (ParamId::rmsL), (double) half);
    EXPECT_EQ (plugin->valueText (ParamId::rmsL, plugin->controller().getParamNormalized (ParamId::rmsL)), "-6.0 dBFS");
}

TEST (HostMeters, WindowFillingIsReportedBlockByBlock)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample64, 48000.0, 1200));

    ParameterChanges out;
    processBlock (*plugin, StereoBlock<double> (1200, 0.5), nullptr, &out);
    auto points = pointsOf (out);
    EXPECT_EQ (points.at (ParamId::rmsL), (double) meterScale (std::sqrt (0.25 * 1200.0 / 2400.0)));
    EXPECT_NEAR (points.at (ParamId::rmsL), 0.924743, 1.0e-6);

    processBlock (*plugin, StereoBlock<double> (1200, 0.5), nullptr, &out);
    points = pointsOf (out);
    EXPECT_NEAR (points.at (ParamId::rmsR), 0.949828, 1.0e-6);
    EXPECT_EQ (points.count (ParamId::peakL), 0u) << "the peak did not change";
    EXPECT_EQ (points.count (ParamId::correlation), 0u) << "the correlation did not change";
}

template <typename Sample>
void checkAgainstModel (int32 sampleSize, unsigned seed)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    constexpr int32 maxBlock = 512;
    const double rate = 44100.0;
    ASSERT_TRUE (plugin->prepare (sampleSize, rate, maxBlock));
    plugin->setTransportPlaying (true);

    StraightforwardEngine model;
    model.prepare (rate);
    float holdSeconds = 1.0f, decay = 24.0f;

    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> unit (0.0, 1.0);
    ParameterChanges in, out;
    double phase = 0.0;
    int reported = 0;

    for (int b = 0; b < 1500; ++b)
    {
        SCOPED_TRACE ("block " + std::to_string (b));

        // The signal: random-level noise, sines, silence, or isolated spikes.
        const int32 n = unit (rng) < 0.03 ? 0 : 1 + (int32) (unit (rng) * (maxBlock - 1));
        StereoBlock<Sample> block ((size_t) n);
        const int kind = (int) (unit (rng) * 4.0);
        const double level = std::pow (10.0, -4.0 * unit (rng));
        const double frequency = 20.0 + unit (rng) * 8000.0;
        const double skew = unit (rng) * 2.0 - 1.0;

        for (int32 i = 0; i < n; ++i)
        {
            switch (kind)
            {
                case 0:
                    block.left[(size_t) i]  = (Sample) (level * (unit (rng) * 2.0 - 1.0));
                    block.right[(size_t) i] = (Sample) (level * (unit (rng) * 2.0 - 1.0));
                    break;
                case 1:
                    phase += 2.0 * M_PI * frequency / rate;
                    block.left[(size_t) i]  = (Sample) (level * std::sin (phase));
                    block.right[(size_t) i] = (Sample) (level * skew * std::sin (phase + skew));
                    break;
                case 2:
                    break; // silence
                default:
                    if (unit (rng) < 0.01)
                        block.left[(size_t) i] = (Sample) (unit (rng) < 0.5 ? -level : level);
                    break;
            }
        }

        // Host edits of Peak Hold, Decay Speed and Reset in some blocks.
        in.clear();
        bool settingsEdited = false;

        if (unit (rng) < 0.05)
        {
            in.add (ParamId::peakHold, 0, unit (rng) < 0.2 ? 0.0 : unit (rng) * 0.3);
            settingsEdited = true;
        }

        if (unit (rng) < 0.05)
        {
            in.add (ParamId::decaySpeed, 0, unit (rng));
            settingsEdited = true;
        }

        if (unit (rng) < 0.05)
        {
            in.add (ParamId::reset, 0, 1.0);
            model.requestReset();
        }

        processBlock (*plugin, block, &in, &out);

        if (settingsEdited)
        {
            // The processor's values as they now stand, read from its settings chunk.
            const auto state = plugin->getState();
            holdSeconds = (float) settingOf (state, "holdSeconds").value_or (-1.0);
            decay = (float) settingOf (state, "decayDbPerSecond").value_or (-1.0);
        }

        model.measureBlock (block.left.data(), block.right.data(), n, (double) holdSeconds, (double) decay);

        // JUCE's VST3 client sends the meters changed since its last call, with their latest values.
        const auto changed = model.takeChanges();
        const auto points = pointsOf (out);
        std::map<Vst::ParamID, double> expectedPoints;

        for (size_t slot = 0; slot < changed.size(); ++slot)
            if (changed[slot])
                expectedPoints[meterIds[slot]] = (double) model.values()[slot];

        ASSERT_EQ (points, expectedPoints) << "host received:" << describe (points)
                                           << "\nmodel published:" << describe (expectedPoints);
        reported += (int) points.size();
    }

    EXPECT_GT (reported, 1000) << "the signal should move the meters often";
}

TEST (HostMeters, OutputChangesAreExactlyTheChangedMetersAt32Bit)
{
    checkAgainstModel<float> (Vst::kSample32, 1234);
}

TEST (HostMeters, OutputChangesAreExactlyTheChangedMetersAt64Bit)
{
    checkAgainstModel<double> (Vst::kSample64, 5678);
}

TEST (HostMeters, ResetFromTheHostClearsTheHeldPeaksAtTheNextProcessCall)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));
    plugin->setTransportPlaying (true);

    ParameterChanges in, out;

    // One full-scale sample, then silence well inside the 1 s hold.
    StereoBlock<float> spike (480);
    spike.left[0] = spike.right[0] = 1.0f;
    processBlock (*plugin, spike, nullptr, &out);
    EXPECT_EQ (pointsOf (out).at (ParamId::holdL), 1.0);

    for (int b = 0; b < 10; ++b)
    {
        processBlock (*plugin, StereoBlock<float> (480), nullptr, &out);
        EXPECT_EQ (pointsOf (out).count (ParamId::holdL), 0u) << "the hold is still holding";
    }

    // A Reset edit of 0 does nothing.
    in.add (ParamId::reset, 0, 0.0);
    processBlock (*plugin, StereoBlock<float> (480), &in, &out);
    EXPECT_EQ (pointsOf (out).count (ParamId::holdL), 0u);

    // A Reset edit of 1 in a silent block: both held peaks go to 0 in that very call.
    in.clear();
    in.add (ParamId::reset, 0, 1.0);
    processBlock (*plugin, StereoBlock<float> (480), &in, &out);
    auto points = pointsOf (out);
    EXPECT_EQ (points.at (ParamId::holdL), 0.0);
    EXPECT_EQ (points.at (ParamId::holdR), 0.0);
    EXPECT_EQ (points.count (ParamId::reset), 0u) << "the host's own edit is not echoed";
    EXPECT_EQ (points.count (ParamId::rmsL), 0u) << "the window is untouched by a reset";

    // Raise the held peaks again, then reset in a block carrying its own samples of 0.25:
    // the hold restarts from them.
    processBlock (*plugin, spike, nullptr, &out);
    EXPECT_EQ (pointsOf (out).at (ParamId::holdR), 1.0);

    in.clear();
    in.add (ParamId::reset, 0, 1.0);
    StereoBlock<float> quarter (480, 0.25f);
    processBlock (*plugin, quarter, &in, &out);
    points = pointsOf (out);
    EXPECT_EQ (points.at (ParamId::holdL), (double) meterScale (0.25));
    EXPECT_EQ (points.at (ParamId::holdR), (double) meterScale (0.25));

    // The host never reads a pressed state back.
    EXPECT_EQ (plugin->controller().getParamNormalized (ParamId::reset), 0.0);
}

TEST (HostMeters, ResetThroughTheControllerWhileStoppedActsAtTheNextProcessCall)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample64, 48000.0, 480));

    StereoBlock<double> spike (480);
    spike.left[0] = spike.right[0] = 1.0;
    ParameterChanges out;
    processBlock (*plugin, spike, nullptr, &out);

    // A generic editor presses Reset: the controller's edit reaches the processor at once
    // while the transport is stopped; the next process call clears the held peaks.
    plugin->controller().setParamNormalized (ParamId::reset, 1.0);
    processBlock (*plugin, StereoBlock<double> (480), nullptr, &out);
    const auto points = pointsOf (out);
    EXPECT_EQ (points.at (ParamId::holdL), 0.0);
    EXPECT_EQ (points.at (ParamId::holdR), 0.0);
}

TEST (HostMeters, ReactivationReturnsTheMetersToTheirDefaultsAndReportsEachOnce)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));

    ParameterChanges out;

    for (int b = 0; b < 6; ++b)
        processBlock (*plugin, StereoBlock<float> (480, 0.5f), nullptr, &out);

    // Deactivate and activate again: prepareToPlay clears everything and puts the meters
    // back to their defaults. The change reaches the host through one way only, the one its
    // thread takes (see hostThreadIsTheMessageThread): at once as edits that the controller
    // shows, or with the next process call.
    plugin->handler().clear();
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));
    const auto edits = editedValues (plugin->handler().events());
    processBlock (*plugin, StereoBlock<float> (480), nullptr, &out);
    const auto points = pointsOf (out);

    std::map<Vst::ParamID, double> expected;

    for (auto slot : { peakL, peakR, rmsL, rmsR, midRms, holdL, holdR })
        expected[meterIds[(size_t) slot]] = 0.0;

    expected[ParamId::correlation] = 0.5;

    if (hostThreadIsTheMessageThread)
    {
        EXPECT_EQ (edits, expected) << describe (edits);
        EXPECT_EQ (out.size(), 0) << describe (points);

        for (const auto& [id, value] : expected)
            EXPECT_EQ (plugin->controller().getParamNormalized (id), value) << "meter " << id << " in the controller";
    }
    else
    {
        EXPECT_EQ (points, expected) << describe (points);
        EXPECT_TRUE (edits.empty()) << describe (edits);
    }

    processBlock (*plugin, StereoBlock<float> (480), nullptr, &out);
    EXPECT_EQ (out.size(), 0);
}

TEST (HostMeters, WhileBypassedTheMetersStayAsLastPublished)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));
    plugin->setTransportPlaying (true);

    ParameterChanges in, out;
    processBlock (*plugin, StereoBlock<float> (480, 0.5f), nullptr, &out);
    EXPECT_GT (out.size(), 0);

    in.add (ParamId::bypass, 0, 1.0);

    for (int b = 0; b < 20; ++b)
    {
        // Loud, then silent: the bypassed plug-in measures nothing.
        processBlock (*plugin, StereoBlock<float> (480, b < 10 ? 0.9f : 0.0f), &in, &out);
        in.clear();
        EXPECT_EQ (out.size(), 0) << "block " << b << ":" << describe (pointsOf (out));
    }

    // Off again: measuring resumes where it stopped.
    in.add (ParamId::bypass, 0, 0.0);
    processBlock (*plugin, StereoBlock<float> (480, 0.5f), &in, &out);
    const auto points = pointsOf (out);
    EXPECT_EQ (points.count (ParamId::bypass), 0u);
    EXPECT_GT (points.size(), 0u) << "the window keeps filling with 0.5";
}

//==============================================================================
// The editor view.

TEST (HostEditor, TheControllerCreatesOneEditorViewAtATime)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    auto& controller = plugin->controller();

    EXPECT_EQ (controller.createView ("notAnEditor"), nullptr);

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        Steinberg::IPtr<Steinberg::IPlugView> view = Steinberg::owned (controller.createView (Vst::ViewType::kEditor));
        ASSERT_NE (view, nullptr);

        // While one view holds the editor, the controller makes no second one.
        Steinberg::IPtr<Steinberg::IPlugView> second = Steinberg::owned (controller.createView (Vst::ViewType::kEditor));
        EXPECT_EQ (second, nullptr);

        Steinberg::ViewRect size;
        ASSERT_EQ (view->getSize (&size), kResultTrue);
        EXPECT_EQ (size.getWidth(), 760);
        EXPECT_EQ (size.getHeight(), 636);
        EXPECT_NE (view->canResize(), kResultTrue);
        // The platform's own window type: an X11 window ID on Linux, an HWND on Windows.
       #if SMTG_OS_WINDOWS
        EXPECT_EQ (view->isPlatformTypeSupported (Steinberg::kPlatformTypeHWND), kResultTrue);
       #else
        EXPECT_EQ (view->isPlatformTypeSupported (Steinberg::kPlatformTypeX11EmbedWindowID), kResultTrue);
       #endif
    }
}

//==============================================================================
// State.

TEST (HostState, DefaultStateIsTheSettingsChunkFollowedByJucesTrailer)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);

    const auto state = plugin->getState();
    const auto split = splitState (state);
    ASSERT_TRUE (split.hasTrailer);

    // 1. The settings chunk, exactly the 108 default bytes.
    ASSERT_EQ (split.chunk.size(), 108u);
    EXPECT_EQ (split.chunk, settingsChunk (defaultXml));
    EXPECT_EQ (std::vector<std::uint8_t> (split.chunk.begin(), split.chunk.begin() + 8),
               (std::vector<std::uint8_t> { 0x56, 0x43, 0x32, 0x21, 99, 0, 0, 0 }));
    EXPECT_EQ (xmlOf (split.chunk), defaultXml);
    EXPECT_EQ (split.chunk.back(), 0);

    // 2. Eight zero bytes.
    EXPECT_EQ (split.zeros, std::vector<std::uint8_t> (8, 0));

    // 3. The value tree "JUCEPrivateData" with its one property "Bypass".
    const std::string privateText (split.privateData.begin(), split.privateData.end());
    EXPECT_EQ (privateText.rfind ("JUCEPrivateData", 0), 0u) << "the element's type comes first";
    EXPECT_NE (privateText.find (std::string ("Bypass\0", 7)), std::string::npos);

    // 4. and 5. Its length as a 64-bit little-endian number, then the 15 magic bytes.
    EXPECT_EQ (split.lengthField, split.privateData.size());
    EXPECT_EQ (state.size(), 108u + 8u + split.privateData.size() + 8u + 15u);
    EXPECT_EQ (std::string (state.end() - 15, state.end()), "JUCEPrivateData");

    std::cout << "[ STATE ] default state " << state.size() << " bytes, trailer value tree "
              << split.privateData.size() << " bytes" << std::endl;
}

TEST (HostState, BypassIsStoredInTheTrailerOnly)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 64));

    const auto off = splitState (plugin->getState());

    ParameterChanges in;
    hostEdit (*plugin, in, ParamId::bypass, 1.0);
    processBlock (*plugin, StereoBlock<float> (64), &in, nullptr);
    const auto on = splitState (plugin->getState());

    EXPECT_EQ (on.chunk, off.chunk) << "the settings chunk does not hold Bypass";
    EXPECT_EQ (on.zeros, off.zeros);
    EXPECT_NE (on.privateData, off.privateData);
    EXPECT_EQ (on.privateData.size(), off.privateData.size());
}

void checkRestore (bool sizeableStream, int32 maxBytesPerRead = 0)
{
    auto original = makePlugin();
    ASSERT_NE (original, nullptr);
    ASSERT_TRUE (original->prepare (Vst::kSample32, 48000.0, 64));
    original->setTransportPlaying (true);

    // Peak Hold 2.5 s (0.5), Decay Speed 48 dB/s (42/66) and Bypass on, as host edits.
    ParameterChanges in;
    hostEdit (*original, in, ParamId::peakHold, 0.5);
    hostEdit (*original, in, ParamId::decaySpeed, 42.0 / 66.0);
    hostEdit (*original, in, ParamId::bypass, 1.0);
    processBlock (*original, StereoBlock<float> (64), &in, nullptr);

    const auto saved = original->getState();
    EXPECT_EQ (xmlOf (splitState (saved).chunk),
               R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds="2.5" decayDbPerSecond="48.0"/>)");

    // A freshly created instance, restored as a host reopening the project does.
    auto restored = makePlugin();
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (restored->setState (saved, sizeableStream, maxBytesPerRead), kResultTrue);

    EXPECT_EQ (restored->getState(), saved) << "settings and Bypass both restored";
    EXPECT_NEAR (restored->controller().getParamNormalized (ParamId::peakHold), 0.5, 1.0e-7);
    EXPECT_NEAR (restored->controller().getParamNormalized (ParamId::decaySpeed), 42.0 / 66.0, 1.0e-6);
    EXPECT_EQ (restored->controller().getParamNormalized (ParamId::bypass), 1.0);

    // Bypass really is on: the restored instance measures nothing.
    ASSERT_TRUE (restored->prepare (Vst::kSample32, 48000.0, 64));
    ParameterChanges out;
    processBlock (*restored, StereoBlock<float> (64, 0.5f), nullptr, &out);
    EXPECT_EQ (out.size(), 0) << describe (pointsOf (out));
}

TEST (HostState, RestoringIntoAFreshInstanceGivesBackTheSettingsAndBypass)
{
    checkRestore (true);
}

TEST (HostState, RestoringFromAStreamWithoutSizeWorksTheSame)
{
    checkRestore (false);
}

TEST (HostState, AStreamThatHandsOverTheStateInPiecesRestoresItWhole)
{
    // IBStream::read may give fewer bytes than asked, and some hosts' streams do.
    checkRestore (true, 7);
    checkRestore (false, 7);
}

TEST (HostState, RestoredSettingsActOnTheMeasurement)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);

    // A hand-built state: Peak Hold 0 s, with the trailer of a fresh instance.
    auto trailerSource = makePlugin();
    const auto fresh = splitState (trailerSource->getState());
    auto state = settingsChunk (R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds="0.0" decayDbPerSecond="72.0"/>)");
    state.insert (state.end(), 8, 0);
    state.insert (state.end(), fresh.privateData.begin(), fresh.privateData.end());

    for (int i = 0; i < 8; ++i)
        state.push_back ((std::uint8_t) (fresh.privateData.size() >> (8 * i)));

    state.insert (state.end(), trailerMagic.begin(), trailerMagic.end());
    ASSERT_EQ (plugin->setState (state), kResultTrue);
    EXPECT_EQ (plugin->getState(), state);

    // With no hold, the held peak falls from the very next sample, like the peak envelope.
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 480));
    StereoBlock<float> spike (480);
    spike.left[0] = 1.0f;
    ParameterChanges out;
    processBlock (*plugin, spike, nullptr, &out);
    const auto points = pointsOf (out);
    EXPECT_LT (points.at (ParamId::holdL), 1.0);
    EXPECT_EQ (points.at (ParamId::holdL), points.at (ParamId::peakL));
}

TEST (HostState, AStateWithoutTheTrailerGoesToTheProcessorWhole)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->prepare (Vst::kSample32, 48000.0, 64));

    // Bypass on first: a bare chunk has no trailer, so it leaves Bypass as it is.
    ParameterChanges in;
    hostEdit (*plugin, in, ParamId::bypass, 1.0);
    processBlock (*plugin, StereoBlock<float> (64), &in, nullptr);
    const auto before = splitState (plugin->getState());

    const auto bare = settingsChunk (R"(<?xml version="1.0" encoding="UTF-8"?> <QuorlenSettings holdSeconds="3.5" decayDbPerSecond="12.5"/>)");

    for (bool sizeable : { true, false })
    {
        ASSERT_EQ (plugin->setState (bare, sizeable), kResultTrue);
        const auto after = splitState (plugin->getState());
        EXPECT_EQ (after.chunk, bare) << "the whole bare chunk was applied";
        EXPECT_EQ (after.privateData, before.privateData) << "Bypass unchanged";
        EXPECT_NEAR (plugin->controller().getParamNormalized (ParamId::peakHold), 0.7, 1.0e-7);
        EXPECT_NEAR (plugin->controller().getParamNormalized (ParamId::decaySpeed), 6.5 / 66.0, 1.0e-6);
    }

    // Unusable data changes nothing: the settings stay at 3.5 s and 12.5 dB/s.
    const std::vector<std::uint8_t> junk { 'n', 'o', 't', ' ', 'a', ' ', 'c', 'h', 'u', 'n', 'k' };
    plugin->setState (junk);
    EXPECT_EQ (splitState (plugin->getState()).chunk, bare);
}

TEST (HostState, TheControllerAnnouncesTheRestoredValues)
{
    auto plugin = makePlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->handler().clear();

    auto source = makePlugin();
    ParameterChanges in;
    ASSERT_TRUE (source->prepare (Vst::kSample32, 48000.0, 64));
    hostEdit (*source, in, ParamId::peakHold, 0.9);
    processBlock (*source, StereoBlock<float> (64), &in, nullptr);

    ASSERT_EQ (plugin->setState (source->getState()), kResultTrue);
    EXPECT_NEAR (plugin->controller().getParamNormalized (ParamId::peakHold), 0.9, 1.0e-7);

    // setComponentState asks the host to re-read the parameter values.
    bool restarted = false;

    for (auto& e : plugin->handler().events())
        if (e.kind == ComponentHandler::Event::Kind::restartComponent
            && ((int) e.value & Vst::kParamValuesChanged) != 0)
            restarted = true;

    EXPECT_TRUE (restarted);
}

} // namespace

