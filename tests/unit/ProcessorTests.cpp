// The processor as the framework and a host see it through juce::AudioProcessor: its
// parameters (order, identity, ranges, texts), buses, property answers, MIDI and audio
// pass-through, the read-only meters and the momentary Reset trigger.
#include "ProcessorFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace quorlen::test;

namespace
{

struct ParameterRow
{
    const char* id;
    const char* name;
    const char* shortName;     // what a host with eight characters of room shows
    const char* label;
    juce::AudioProcessorParameter::Category category;
    bool automatable;
    float defaultValue;
    float start, end, interval;
    int numSteps;
    bool discrete;
};

constexpr auto generic = juce::AudioProcessorParameter::genericParameter;
constexpr auto meter = juce::AudioProcessorParameter::outputMeter;
constexpr int continuous = 0x7fffffff;

const ParameterRow parameterRows[numParameters] = {
    { "gain",        "Peak Hold",   "Peak Hol", "s",    generic, true,  0.2f,           0.0f,  5.0f, 0.01f, continuous, false },
    { "decaySpeed",  "Decay Speed", "Decay Sp", "dB/s", generic, true,  18.0f / 66.0f,  6.0f, 72.0f, 0.1f,  continuous, false },
    { "reset",       "Reset",       "Reset",    "",     generic, false, 0.0f,           0.0f,  1.0f, 1.0f,  2,          true },
    { "peakL",       "Peak L",      "Peak L",   "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "peakR",       "Peak R",      "Peak R",   "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "rmsL",        "RMS L",       "RMS L",    "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "rmsR",        "RMS R",       "RMS R",    "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "correlation", "Correlation", "Correlat", "",     meter,   false, 0.5f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "midRms",      "Mid RMS",     "Mid RMS",  "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "sideRms",     "Side RMS",    "Side RMS", "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "holdL",       "Hold L",      "Hold L",   "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
    { "holdR",       "Hold R",      "Hold R",   "dBFS", meter,   false, 0.0f,           0.0f,  1.0f, 0.0f,  continuous, false },
};

const int levelMeterIndices[] = { peakLIndex, peakRIndex, rmsLIndex, rmsRIndex, midRmsIndex, sideRmsIndex, holdLIndex, holdRIndex };

/** Gives the tests the layout rule itself, which the framework keeps protected. */
struct LayoutRule : juce::AudioProcessor
{
    using juce::AudioProcessor::isBusesLayoutSupported;
};

bool layoutSupported (const juce::AudioProcessor& p, const juce::AudioProcessor::BusesLayout& layout)
{
    return (p.*(&LayoutRule::isBusesLayoutSupported)) (layout);
}

juce::AudioProcessor::BusesLayout layoutOf (std::vector<juce::AudioChannelSet> inputs, std::vector<juce::AudioChannelSet> outputs)
{
    juce::AudioProcessor::BusesLayout layout;
    for (const auto& set : inputs)
        layout.inputBuses.add (set);
    for (const auto& set : outputs)
        layout.outputBuses.add (set);
    return layout;
}

/** Records what the parameters tell their listeners. */
struct ChangeRecorder final : juce::AudioProcessorParameter::Listener
{
    explicit ChangeRecorder (juce::AudioProcessorParameter& p) : param (p)  { param.addListener (this); }
    ~ChangeRecorder() override                                              { param.removeListener (this); }

    void parameterValueChanged (int index, float value) override   { changes.emplace_back (index, value); }
    void parameterGestureChanged (int, bool) override               {}

    juce::AudioProcessorParameter& param;
    std::vector<std::pair<int, float>> changes;
};

std::vector<std::uint8_t> stateOf (juce::AudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

/** Samples that a careless pass-through would alter: signs of zero, non-finite values,
    denormals, extremes and ordinary audio. */
template <typename SampleType>
std::vector<SampleType> awkwardSamples (int n, int channel)
{
    using Limits = std::numeric_limits<SampleType>;
    const SampleType specials[] = { SampleType (0), -SampleType (0), Limits::quiet_NaN(), Limits::infinity(),
                                    -Limits::infinity(), Limits::denorm_min(), -Limits::denorm_min(),
                                    Limits::max(), Limits::lowest(), Limits::min(), SampleType (1), SampleType (-1) };
    std::vector<SampleType> samples ((size_t) n);
    for (int i = 0; i < n; ++i)
        samples[(size_t) i] = i % 3 == 0 ? specials[(size_t) (i / 3) % std::size (specials)]
                                         : static_cast<SampleType> (std::sin (0.01 * i + channel) * 0.8);
    return samples;
}

template <typename SampleType>
void expectMidiClearedAndAudioUntouched (bool prepared)
{
    auto p = makeProcessor();
    if (prepared)
        p->prepareToPlay (44100.0, 512);

    for (int block = 0; block < 3; ++block)
    {
        const int n = 300 + 100 * block;
        juce::AudioBuffer<SampleType> buffer (2, n);
        const auto left = awkwardSamples<SampleType> (n, 0), right = awkwardSamples<SampleType> (n, 1);
        std::memcpy (buffer.getWritePointer (0), left.data(), sizeof (SampleType) * (size_t) n);
        std::memcpy (buffer.getWritePointer (1), right.data(), sizeof (SampleType) * (size_t) n);

        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);
        midi.addEvent (juce::MidiMessage::controllerEvent (2, 7, 100), n / 2);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), n - 1);

        p->processBlock (buffer, midi);

        EXPECT_TRUE (midi.isEmpty());
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (0), left.data(), sizeof (SampleType) * (size_t) n), 0);
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (1), right.data(), sizeof (SampleType) * (size_t) n), 0);
        EXPECT_EQ (buffer.getNumChannels(), 2);
        EXPECT_EQ (buffer.getNumSamples(), n);
    }
}

} // namespace

//==============================================================================
TEST (ProcessorParameters, OrderIdentityAndAttributes)
{
    auto p = makeProcessor();
    const auto& params = p->getParameters();
    ASSERT_EQ (params.size(), numParameters);

    for (int i = 0; i < numParameters; ++i)
    {
        const auto& row = parameterRows[i];
        SCOPED_TRACE (row.id);
        auto* param = params[i];

        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (param);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), row.id);
        EXPECT_EQ (withId->getVersionHint(), 1);

        EXPECT_EQ (param->getParameterIndex(), i);
        EXPECT_EQ (param->getName (1024), row.name);
        EXPECT_EQ (param->getName (128), row.name);
        EXPECT_EQ (param->getName (8), row.shortName);
        EXPECT_EQ (param->getLabel(), row.label);
        EXPECT_EQ (param->getCategory(), row.category);
        EXPECT_EQ (param->isAutomatable(), row.automatable);
        EXPECT_FALSE (param->isMetaParameter());
        EXPECT_FALSE (param->isOrientationInverted());
        EXPECT_FLOAT_EQ (param->getDefaultValue(), row.defaultValue);
        EXPECT_FLOAT_EQ (param->getValue(), row.defaultValue);
        EXPECT_EQ (param->getNumSteps(), row.numSteps);
        EXPECT_EQ (param->isDiscrete(), row.discrete);
        EXPECT_EQ (param->isBoolean(), row.discrete);

        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        ASSERT_NE (ranged, nullptr);
        const auto& range = ranged->getNormalisableRange();
        EXPECT_EQ (range.start, row.start);
        EXPECT_EQ (range.end, row.end);
        EXPECT_FLOAT_EQ (range.interval, row.interval);
        EXPECT_EQ (range.skew, 1.0f);
        EXPECT_FALSE (range.symmetricSkew);

        // Only the two user settings are plain float parameters; the rest are the plug-in's own classes.
        EXPECT_EQ (dynamic_cast<juce::AudioParameterFloat*> (param) != nullptr, i <= decaySpeedIndex);
    }
}

TEST (ProcessorParameters, UserSettingsStartAtTheirPlainDefaults)
{
    auto p = makeProcessor();
    auto& hold = dynamic_cast<juce::AudioParameterFloat&> (parameter (*p, peakHoldIndex));
    auto& decay = dynamic_cast<juce::AudioParameterFloat&> (parameter (*p, decaySpeedIndex));

    EXPECT_EQ (hold.get(), 1.0f);
    EXPECT_EQ (decay.get(), 24.0f);
    EXPECT_FLOAT_EQ (parameter (*p, peakHoldIndex).getValue(), 0.2f);
    EXPECT_FLOAT_EQ (parameter (*p, decaySpeedIndex).getValue(), 18.0f / 66.0f);

    // Both snap to their steps.
    setPlain (*p, peakHoldIndex, 1.234f);
    setPlain (*p, decaySpeedIndex, 24.06f);
    EXPECT_FLOAT_EQ (hold.get(), 1.23f);
    EXPECT_FLOAT_EQ (decay.get(), 24.1f);
}

TEST (ProcessorParameters, ValueStringsOfTheDiscreteTrigger)
{
    auto p = makeProcessor();
    EXPECT_EQ (parameter (*p, resetIndex).getAllValueStrings(), juce::StringArray ({ "Ready", "Reset" }));
    EXPECT_EQ (parameter (*p, resetIndex).getCurrentValueAsText(), "Ready");

    for (int i = peakLIndex; i < numParameters; ++i)
        EXPECT_TRUE (parameter (*p, i).getAllValueStrings().isEmpty());
}

//==============================================================================
TEST (ProcessorParameterTexts, LevelMeters)
{
    struct Row { float value; int maximumLength; const char* text; };
    const Row rows[] = {
        { 0.0f,   0, "-120.0 dBFS" },
        { 1.0f,   0, "0.0 dBFS" },
        { 0.5f,   0, "-60.0 dBFS" },
        { 0.9f,   0, "-12.0 dBFS" },
        { 0.95f,  0, "-6.0 dBFS" },
        { 0.75f,  0, "-30.0 dBFS" },
        { 0.999f, 0, "-0.1 dBFS" },
        { 0.0f,   4, "-120" },
        { 0.0f,   9, "-120.0 dB" },
        { 0.0f,  11, "-120.0 dBFS" },
        { 0.0f, 128, "-120.0 dBFS" },
        { 1.0f,   1, "0" },
        { 0.5f,  -1, "-60.0 dBFS" },
        { 0.5f, -50, "-60.0 dBFS" },
    };

    auto p = makeProcessor();
    for (int index : levelMeterIndices)
    {
        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (index) + " " + juce::String (row.value) + " " + juce::String (row.maximumLength));
            EXPECT_EQ (parameter (*p, index).getText (row.value, row.maximumLength), row.text);
        }
        EXPECT_EQ (parameter (*p, index).getCurrentValueAsText(), "-120.0 dBFS");
    }
}

TEST (ProcessorParameterTexts, CorrelationMeter)
{
    struct Row { float value; int maximumLength; const char* text; };
    const Row rows[] = {
        { 1.0f,   0, "+1.00" },
        { 0.75f,  0, "+0.50" },
        { 0.5f,   0, "0.00" },
        { 0.25f,  0, "-0.50" },
        { 0.0f,   0, "-1.00" },
        { 0.505f, 0, "+0.01" },
        { 1.0f,   3, "+1." },
        { 0.0f,   2, "-1" },
        { 0.5f,  -1, "0.00" },
        { 1.0f, 128, "+1.00" },
    };

    auto p = makeProcessor();
    auto& correlation = parameter (*p, correlationIndex);
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.value) + " " + juce::String (row.maximumLength));
        EXPECT_EQ (correlation.getText (row.value, row.maximumLength), row.text);
    }
    EXPECT_EQ (correlation.getCurrentValueAsText(), "0.00");
}

TEST (ProcessorParameterTexts, MeterTextToValue)
{
    struct Row { const char* text; float level, correlation; };
    const Row rows[] = {
        { "0",            1.0f,   0.5f },
        { "-120",         0.0f,   0.0f },
        { "-6 dBFS",      0.95f,  0.0f },
        { "-60",          0.5f,   0.0f },
        { "12",           1.0f,   1.0f },
        { "-500",         0.0f,   0.0f },
        { "abc",          1.0f,   0.5f },
        { "",             1.0f,   0.5f },
        { "  -30.0 dBFS", 0.75f,  0.0f },
        { "+0.50",        1.0f,   0.75f },
        { "-1",           119.0f / 120.0f, 0.0f },
        { "2",            1.0f,   1.0f },
        { "-0.5",         119.5f / 120.0f, 0.25f },
        // Exponents too long for an int: wrapped naively, these read as -10 and -0.5.
        { "-1e4294967297",  0.0f, 0.0f },
        { "-5e-4294967297", 1.0f, 0.5f },
        { "-3e99999999999999999999 dBFS", 0.0f, 0.0f },
    };

    auto p = makeProcessor();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        for (int index : levelMeterIndices)
            EXPECT_FLOAT_EQ (parameter (*p, index).getValueForText (row.text), row.level);
        EXPECT_FLOAT_EQ (parameter (*p, correlationIndex).getValueForText (row.text), row.correlation);
    }
}

TEST (ProcessorParameterTexts, ResetTrigger)
{
    auto p = makeProcessor();
    auto& reset = parameter (*p, resetIndex);

    struct TextRow { float value; int maximumLength; const char* text; };
    const TextRow texts[] = {
        { 1.0f, 0, "Reset" }, { 0.0f, 0, "Ready" }, { 0.5f, 0, "Reset" }, { 0.49f, 0, "Ready" },
        { std::numeric_limits<float>::quiet_NaN(), 0, "Ready" },
        { 1.0f, 3, "Res" }, { 0.0f, 2, "Re" }, { 1.0f, -1, "Reset" }, { 0.0f, 128, "Ready" },
    };
    for (const auto& row : texts)
    {
        SCOPED_TRACE (juce::String (row.value) + " " + juce::String (row.maximumLength));
        EXPECT_EQ (reset.getText (row.value, row.maximumLength), row.text);
    }

    struct ValueRow { const char* text; float value; };
    const ValueRow values[] = {
        { "Reset", 1.0f }, { "reset", 1.0f }, { "RESET", 1.0f }, { "0.7", 1.0f }, { "0.5", 1.0f }, { "1", 1.0f },
        { "Ready", 0.0f }, { "0.2", 0.0f }, { "0.49", 0.0f }, { "", 0.0f }, { "resets", 0.0f }, { "-3", 0.0f },
        { "6e-4294967297", 0.0f }, { "6e4294967296", 1.0f },
    };
    for (const auto& row : values)
    {
        SCOPED_TRACE (row.text);
        EXPECT_EQ (reset.getValueForText (row.text), row.value);
    }
}

TEST (ProcessorParameterTexts, UserSettingsUseTheFrameworkTexts)
{
    auto p = makeProcessor();
    auto& hold = parameter (*p, peakHoldIndex);
    auto& decay = parameter (*p, decaySpeedIndex);

    struct TextRow { juce::AudioProcessorParameter* param; float value; int maximumLength; const char* text; };
    const TextRow texts[] = {
        { &hold,  0.2f,           0, "1.00" },
        { &hold,  0.0f,           0, "0.00" },
        { &hold,  1.0f,           0, "5.00" },
        { &hold,  0.2468f,        0, "1.23" },
        { &hold,  0.5f,           3, "2.5" },
        { &decay, 18.0f / 66.0f,  0, "24.0" },
        { &decay, 0.0f,           0, "6.0" },
        { &decay, 1.0f,           0, "72.0" },
        { &decay, 0.5f,           0, "39.0" },
        { &decay, 1.0f,           2, "72" },
    };
    for (const auto& row : texts)
    {
        SCOPED_TRACE (row.param->getName (100) + " " + juce::String (row.value));
        EXPECT_EQ (row.param->getText (row.value, row.maximumLength), row.text);
    }
    EXPECT_EQ (hold.getCurrentValueAsText(), "1.00");
    EXPECT_EQ (decay.getCurrentValueAsText(), "24.0");

    struct ValueRow { juce::AudioProcessorParameter* param; const char* text; float plain; };
    const ValueRow values[] = {
        { &hold,  "2.5",   2.5f },  { &hold,  "1.234", 1.23f }, { &hold,  "9",   5.0f }, { &hold,  "abc", 0.0f },
        { &decay, "24.1", 24.1f },  { &decay, "100",  72.0f },  { &decay, "abc", 6.0f }, { &decay, "-5",  6.0f },
        // Exponents too long for an int: wrapped naively, these read as 2.5 and 30.
        { &hold,  "2.5e4294967296", 5.0f }, { &hold, "2.5e-4294967296", 0.0f }, { &decay, "30e-4294967296", 6.0f },
    };
    for (const auto& row : values)
    {
        SCOPED_TRACE (row.param->getName (100) + " " + row.text);
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (row.param);
        EXPECT_FLOAT_EQ (ranged->convertFrom0to1 (row.param->getValueForText (row.text)), row.plain);
    }
}

//==============================================================================
TEST (ProcessorBuses, OneStereoInputAndOneStereoOutput)
{
    auto p = makeProcessor();
    ASSERT_EQ (p->getBusCount (true), 1);
    ASSERT_EQ (p->getBusCount (false), 1);
    EXPECT_EQ (p->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p->getBus (true, 0)->isEnabledByDefault());
    EXPECT_TRUE (p->getBus (false, 0)->isEnabledByDefault());
    EXPECT_EQ (p->getTotalNumInputChannels(), 2);
    EXPECT_EQ (p->getTotalNumOutputChannels(), 2);
    EXPECT_FALSE (p->canAddBus (true));
    EXPECT_FALSE (p->canAddBus (false));
    EXPECT_FALSE (p->canRemoveBus (true));
    EXPECT_FALSE (p->canRemoveBus (false));
}

TEST (ProcessorBuses, OnlyStereoInAndOutIsSupported)
{
    using Set = juce::AudioChannelSet;
    struct Row { const char* what; juce::AudioProcessor::BusesLayout layout; bool supported; };
    const Row rows[] = {
        { "stereo in, stereo out",    layoutOf ({ Set::stereo() },   { Set::stereo() }),               true },
        { "mono in, stereo out",      layoutOf ({ Set::mono() },     { Set::stereo() }),               false },
        { "stereo in, mono out",      layoutOf ({ Set::stereo() },   { Set::mono() }),                 false },
        { "mono in, mono out",        layoutOf ({ Set::mono() },     { Set::mono() }),                 false },
        { "disabled input",           layoutOf ({ Set::disabled() }, { Set::stereo() }),               false },
        { "disabled output",          layoutOf ({ Set::stereo() },   { Set::disabled() }),             false },
        { "two input buses",          layoutOf ({ Set::stereo(), Set::stereo() }, { Set::stereo() }),  false },
        { "two output buses",         layoutOf ({ Set::stereo() },   { Set::stereo(), Set::stereo() }), false },
        { "no buses",                 layoutOf ({},                  {}),                              false },
        { "no input bus",             layoutOf ({},                  { Set::stereo() }),               false },
        { "5.1 in and out",           layoutOf ({ Set::create5point1() }, { Set::create5point1() }),   false },
        { "stereo in, 5.1 out",       layoutOf ({ Set::stereo() },   { Set::create5point1() }),        false },
        { "two discrete channels",    layoutOf ({ Set::discreteChannels (2) }, { Set::discreteChannels (2) }), false },
        { "LCR",                      layoutOf ({ Set::createLCR() }, { Set::createLCR() }),           false },
    };

    auto p = makeProcessor();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        EXPECT_EQ (layoutSupported (*p, row.layout), row.supported);
        EXPECT_EQ (p->checkBusesLayoutSupported (row.layout), row.supported);
    }
}

TEST (ProcessorBuses, RefusedLayoutsLeaveStereo)
{
    auto p = makeProcessor();
    EXPECT_FALSE (p->setChannelLayoutOfBus (true, 0, juce::AudioChannelSet::mono()));
    EXPECT_FALSE (p->setChannelLayoutOfBus (false, 0, juce::AudioChannelSet::create5point1()));
    EXPECT_FALSE (p->getBus (true, 0)->enable (false));
    EXPECT_FALSE (p->addBus (true));

    EXPECT_EQ (p->getBusCount (true), 1);
    EXPECT_EQ (p->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p->setBusesLayout (layoutOf ({ juce::AudioChannelSet::stereo() }, { juce::AudioChannelSet::stereo() })));
}

//==============================================================================
TEST (ProcessorBlocks, MidiIsClearedAndAudioUntouchedInSinglePrecision)
{
    expectMidiClearedAndAudioUntouched<float> (true);
    expectMidiClearedAndAudioUntouched<float> (false);
}

TEST (ProcessorBlocks, MidiIsClearedAndAudioUntouchedInDoublePrecision)
{
    expectMidiClearedAndAudioUntouched<double> (true);
    expectMidiClearedAndAudioUntouched<double> (false);
}

TEST (ProcessorBlocks, EmptyBlocksAreHarmless)
{
    auto p = makeProcessor();
    p->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 0);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 1.0f), 0);
    p->processBlock (buffer, midi);
    EXPECT_TRUE (midi.isEmpty());
    EXPECT_EQ (meterValues (*p), std::vector<float> ({ 0, 0, 0, 0, 0.5f, 0, 0, 0, 0 }));
}

//==============================================================================
TEST (ProcessorProperties, FixedAnswers)
{
    auto p = makeProcessor();
    EXPECT_EQ (p->getName(), "Quorlen 7c41e2d0");
    EXPECT_EQ (p->getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p->getLatencySamples(), 0);
    EXPECT_FALSE (p->acceptsMidi());
    EXPECT_FALSE (p->producesMidi());
    EXPECT_FALSE (p->isMidiEffect());
    EXPECT_FALSE (p->supportsMPE());
    EXPECT_TRUE (p->supportsDoublePrecisionProcessing());
    EXPECT_TRUE (p->hasEditor());
    EXPECT_EQ (p->getBypassParameter(), nullptr);

    p->prepareToPlay (96000.0, 64);
    EXPECT_EQ (p->getLatencySamples(), 0);
    EXPECT_EQ (p->getTailLengthSeconds(), 0.0);
}

TEST (ProcessorProperties, OneProgramThatNothingChanges)
{
    auto p = makeProcessor();
    setPlain (*p, peakHoldIndex, 3.0f);
    setPlain (*p, decaySpeedIndex, 50.0f);
    const auto before = stateOf (*p);

    EXPECT_EQ (p->getNumPrograms(), 1);
    EXPECT_EQ (p->getCurrentProgram(), 0);

    for (int program : { 0, 5, -1 })
    {
        SCOPED_TRACE (program);
        p->setCurrentProgram (program);
        EXPECT_EQ (p->getCurrentProgram(), 0);
        EXPECT_EQ (p->getNumPrograms(), 1);
        EXPECT_EQ (stateOf (*p), before);
    }

    p->changeProgramName (0, "Mine");
    for (int program : { 0, 1, 5, -1 })
        EXPECT_TRUE (p->getProgramName (program).isEmpty());
    EXPECT_EQ (stateOf (*p), before);
}

//==============================================================================
TEST (ProcessorMeters, RefuseEveryValueButStillNotifyListeners)
{
    auto p = makeProcessor();
    p->prepareToPlay (48000.0, 512);
    processStereo<float> (*p, std::vector<float> (512, 0.25f), std::vector<float> (512, -0.5f));
    const auto published = meterValues (*p);

    for (int index = peakLIndex; index < numParameters; ++index)
    {
        SCOPED_TRACE (index);
        auto& meterParam = parameter (*p, index);
        const float value = meterParam.getValue();

        meterParam.setValue (0.3f);
        EXPECT_EQ (meterParam.getValue(), value);

        ChangeRecorder recorder (meterParam);
        meterParam.setValueNotifyingHost (0.3f);
        EXPECT_EQ (meterParam.getValue(), value);
        ASSERT_EQ (recorder.changes.size(), 1u);
        EXPECT_EQ (recorder.changes[0].first, index);
        EXPECT_EQ (recorder.changes[0].second, 0.3f);

        meterParam.setValue (meterParam.getValueForText ("-3 dBFS"));
        meterParam.setValue (1.0f);
        meterParam.setValue (std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ (meterParam.getValue(), value);
    }

    EXPECT_EQ (meterValues (*p), published);
}

//==============================================================================
// The trigger's value always reads 0; what raising it does shows in the held peaks, which
// the next measured block clears.
namespace
{
constexpr int blockSize = 512;

/** A block whose first sample on both channels is the given level, the rest silence. */
void processImpulse (juce::AudioProcessor& p, float level)
{
    std::vector<float> samples (blockSize, 0.0f);
    samples[0] = level;
    processStereo<float> (p, samples, samples);
}

void processSilence (juce::AudioProcessor& p)
{
    processStereo<float> (p, std::vector<float> (blockSize, 0.0f), std::vector<float> (blockSize, 0.0f));
}

std::pair<float, float> heldPeaks (juce::AudioProcessor& p)
{
    return { parameter (p, holdLIndex).getValue(), parameter (p, holdRIndex).getValue() };
}

/** A prepared processor holding a peak of 0.5 (-6 dBFS) on both channels. */
std::unique_ptr<juce::AudioProcessor> makeProcessorHoldingAPeak()
{
    auto p = makeProcessor();
    p->prepareToPlay (48000.0, blockSize);
    processImpulse (*p, 0.5f);
    processSilence (*p);
    return p;
}
} // namespace

TEST (ProcessorResetTrigger, RaisingClearsTheHeldPeaksAtTheNextBlock)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row { const char* what; std::vector<float> values; bool notifyingHost; bool clears; };
    const Row rows[] = {
        { "nothing",                  {},            false, false },
        { "1",                        { 1.0f },      false, true },
        { "0.5",                      { 0.5f },      false, true },
        { "0.49",                     { 0.49f },     false, false },
        { "0",                        { 0.0f },      false, false },
        { "NaN",                      { nan },       false, false },
        { "1 then 0",                 { 1.0f, 0.0f }, false, true },
        { "1 then 0.2 then NaN",      { 1.0f, 0.2f, nan }, false, true },
        { "button: 1 then 0, notifying the host", { 1.0f, 0.0f }, true, true },
        { "0.49 notifying the host",  { 0.49f },     true, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        auto p = makeProcessorHoldingAPeak();
        const auto held = heldPeaks (*p);
        ASSERT_GT (held.first, 0.9f);
        ASSERT_EQ (held.first, held.second);

        auto& reset = parameter (*p, resetIndex);
        for (float value : row.values)
        {
            if (row.notifyingHost)
            {
                reset.beginChangeGesture();
                reset.setValueNotifyingHost (value);
                reset.endChangeGesture();
            }
            else
            {
                reset.setValue (value);
            }
            EXPECT_EQ (reset.getValue(), 0.0f);
        }

        // Raising alone changes nothing that is published.
        EXPECT_EQ (heldPeaks (*p), held);

        processSilence (*p);
        EXPECT_EQ (heldPeaks (*p), row.clears ? std::make_pair (0.0f, 0.0f) : held);
        EXPECT_EQ (reset.getValue(), 0.0f);
    }
}

TEST (ProcessorResetTrigger, TwoRaisesBeforeABlockActOnce)
{
    auto p = makeProcessorHoldingAPeak();
    auto& reset = parameter (*p, resetIndex);
    reset.setValue (1.0f);
    reset.setValueNotifyingHost (1.0f);

    // The block that takes the request clears first and then holds its own, smaller peak ...
    processImpulse (*p, 0.25f);
    const auto newPeak = heldPeaks (*p);
    EXPECT_GT (newPeak.first, 0.0f);
    EXPECT_LT (newPeak.first, 0.9f);

    // ... which the following blocks keep: the second raise was not a second request.
    processSilence (*p);
    EXPECT_EQ (heldPeaks (*p), newPeak);
    processSilence (*p);
    EXPECT_EQ (heldPeaks (*p), newPeak);

    // A raise between two blocks acts at the start of the second.
    reset.setValue (1.0f);
    processSilence (*p);
    EXPECT_EQ (heldPeaks (*p), std::make_pair (0.0f, 0.0f));
}

TEST (ProcessorResetTrigger, OtherParametersAreUntouched)
{
    auto p = makeProcessorHoldingAPeak();
    const auto before = stateOf (*p);
    parameter (*p, resetIndex).setValueNotifyingHost (1.0f);
    EXPECT_EQ (stateOf (*p), before);
    EXPECT_FLOAT_EQ (parameter (*p, peakHoldIndex).getValue(), 0.2f);
}
