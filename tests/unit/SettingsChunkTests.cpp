// The settings chunk, saved and restored through juce::AudioProcessor's
// getStateInformation and setStateInformation, and the reader's refusal of chunks whose XML
// would make the framework's recursive parser overflow the stack of the restoring thread.
#include "FuzzCorpus.h"
#include "ProcessorFixture.h"
#include "SmallStackThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace quorlen::test;

namespace
{

constexpr std::uint32_t chunkMagic = 0x21324356;

/** The framework's binary XML wrapper around a text: magic, length, the text, a zero byte. */
std::vector<std::uint8_t> chunkFromText (const std::string& text)
{
    std::vector<std::uint8_t> chunk;
    const auto put32 = [&chunk] (std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            chunk.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
    };
    put32 (chunkMagic);
    put32 (static_cast<std::uint32_t> (text.size()));
    chunk.insert (chunk.end(), text.begin(), text.end());
    chunk.push_back (0);
    return chunk;
}

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

/** A chunk holding the declaration and then the given element text. */
std::vector<std::uint8_t> chunkFromElement (const std::string& element)
{
    return chunkFromText (declaration + element);
}

std::vector<std::uint8_t> savedChunk (juce::AudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

std::string textOf (const std::vector<std::uint8_t>& chunk)
{
    return std::string (chunk.begin() + 8, chunk.end() - 1);
}

void restore (juce::AudioProcessor& p, const std::vector<std::uint8_t>& chunk)
{
    p.setStateInformation (chunk.data(), static_cast<int> (chunk.size()));
}

float plainValue (juce::AudioProcessor& p, int index)
{
    return dynamic_cast<juce::AudioParameterFloat&> (parameter (p, index)).get();
}

/** What a parameter reads after being set from a plain value, snapped to its step. */
float snapped (juce::AudioProcessor& p, int index, float plain)
{
    auto& ranged = rangedParameter (p, index);
    return ranged.convertFrom0to1 (ranged.convertTo0to1 (plain));
}

/** Records every value change that a parameter announces to its listeners. */
struct ChangeRecorder final : juce::AudioProcessorParameter::Listener
{
    explicit ChangeRecorder (juce::AudioProcessor& p) : processor (p)
    {
        for (auto* param : processor.getParameters())
            param->addListener (this);
    }

    ~ChangeRecorder() override
    {
        for (auto* param : processor.getParameters())
            param->removeListener (this);
    }

    void parameterValueChanged (int index, float value) override   { changes.emplace_back (index, value); }
    void parameterGestureChanged (int, bool) override               {}

    juce::AudioProcessor& processor;
    std::vector<std::pair<int, float>> changes;
};

/** A processor whose settings differ from the defaults, to show whether a load changed them. */
std::unique_ptr<juce::AudioProcessor> makeProcessorWithCustomSettings()
{
    auto p = makeProcessor();
    setPlain (*p, peakHoldIndex, 2.5f);
    setPlain (*p, decaySpeedIndex, 40.0f);
    return p;
}

/** Runs fn on a thread with the small stack hosts may restore on. Returns false if fn has not
    returned after ten seconds, which only a reader stuck in an endless loop takes (restoring a
    chunk takes microseconds); the thread is then left behind. */
bool returnsOnSmallStack (const std::function<void()>& fn)
{
    return runOnThreadWithStack (restoringStackBytes, fn, std::chrono::seconds (10)) == ThreadRun::returned;
}

std::string repeat (const std::string& s, int times)
{
    std::string result;
    result.reserve (s.size() * static_cast<std::size_t> (times));
    for (int i = 0; i < times; ++i)
        result += s;
    return result;
}

/** Far deeper than a 256 KiB stack survives in the framework's recursive XML parser, and small
    enough for the chunk to stay under the 64 KiB limit, so that the nesting is what refuses it. */
constexpr int deepLevels = 8000;

/** Deep enough to overflow such a stack, and small enough to leave room under the 64 KiB limit
    for the decoy text that a trick puts beside it. */
constexpr int trickLevels = 2000;

/** A settings element with non-default values around nested children. */
std::string deepElement (int levels, const std::string& before = {}, const std::string& openTag = "<a>")
{
    return before + "<QuorlenSettings holdSeconds=\"4.0\" decayDbPerSecond=\"60.0\">"
         + repeat (openTag, levels) + repeat ("</a>", levels) + "</QuorlenSettings>";
}

std::string deepChildren (int levels)
{
    return repeat ("<a>", levels) + repeat ("</a>", levels) + "</QuorlenSettings>";
}

/** Restores the chunk on a thread with a small stack, in a child process so that a crash or
    a reader that never returns fails only this test. The child exits with 0 if the restore
    returned, changed nothing and told no listener. */
void expectRefusedOnSmallStack (const std::vector<std::uint8_t>& chunk)
{
    ASSERT_LE (chunk.size(), 1u << 16) << "a larger chunk is refused for its size before its text is read";
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    EXPECT_EXIT (
        {
            auto p = makeProcessorWithCustomSettings();
            const float hold = parameter (*p, peakHoldIndex).getValue();
            const float decay = parameter (*p, decaySpeedIndex).getValue();
            ChangeRecorder recorder (*p);

            if (! returnsOnSmallStack ([&] { restore (*p, chunk); }))
            {
                std::fputs ("setStateInformation did not return\n", stderr);
                std::_Exit (2);
            }

            const bool unchanged = recorder.changes.empty()
                                && juce::exactlyEqual (parameter (*p, peakHoldIndex).getValue(), hold)
                                && juce::exactlyEqual (parameter (*p, decaySpeedIndex).getValue(), decay);
            if (! unchanged)
                std::fputs ("the chunk was applied\n", stderr);
            std::fflush (nullptr);
            std::_Exit (unchanged ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

} // namespace

//==============================================================================
TEST (SettingsChunk, DefaultChunkIsExactly108Bytes)
{
    auto p = makeProcessor();
    const auto chunk = savedChunk (*p);

    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> "
                             "<QuorlenSettings holdSeconds=\"1.0\" decayDbPerSecond=\"24.0\"/>";
    ASSERT_EQ (text.size(), 99u);

    std::vector<std::uint8_t> expected { 0x56, 0x43, 0x32, 0x21, 0x63, 0x00, 0x00, 0x00 };
    expected.insert (expected.end(), text.begin(), text.end());
    expected.push_back (0);

    ASSERT_EQ (chunk.size(), 108u);
    EXPECT_EQ (chunk, expected);
}

TEST (SettingsChunk, SavingReplacesTheWholeBlock)
{
    auto p = makeProcessor();
    juce::MemoryBlock block (500, true);
    block.fillWith (0xee);
    p->getStateInformation (block);

    ASSERT_EQ (block.getSize(), 108u);
    EXPECT_EQ (static_cast<const std::uint8_t*> (block.getData())[107], 0);
}

TEST (SettingsChunk, SavedNumberTexts)
{
    struct Row { float hold, decay; const char* holdText; const char* decayText; };
    const Row rows[] = {
        { 1.0f,  24.0f, "1.0",                  "24.0" },
        { 0.0f,   6.0f, "0.0",                  "6.0" },
        { 5.0f,  72.0f, "5.0",                  "72.0" },
        { 0.01f, 24.1f, "0.009999999776482582", "24.10000038146973" },
        { 2.5f,  33.5f, "2.5",                  "33.5" },
        { 0.3f,  10.0f, "0.2999999821186066",   "10.0" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.holdText);
        auto p = makeProcessor();
        setPlain (*p, peakHoldIndex, row.hold);
        setPlain (*p, decaySpeedIndex, row.decay);

        const auto chunk = savedChunk (*p);
        const std::string expectedText = declaration + "<QuorlenSettings holdSeconds=\"" + row.holdText
                                       + "\" decayDbPerSecond=\"" + row.decayText + "\"/>";
        EXPECT_EQ (textOf (chunk), expectedText);
        EXPECT_EQ (chunk.size(), expectedText.size() + 9);
        EXPECT_EQ (chunk.back(), 0);

        std::uint32_t length = 0, magic = 0;
        for (int i = 3; i >= 0; --i)
        {
            magic  = (magic << 8)  | chunk[(size_t) i];
            length = (length << 8) | chunk[(size_t) i + 4];
        }
        EXPECT_EQ (magic, chunkMagic);
        EXPECT_EQ (length, chunk.size() - 9);
    }
}

// A host can leave a setting at NaN (the VST3 client passes a NaN normalised value through). The
// engine then uses the default, and that is what is saved: the framework's number writer would
// convert NaN to an integer, which is undefined.
TEST (SettingsChunk, NaNSettingsAreSavedAsTheValuesTheEngineUses)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct { bool holdNaN, decayNaN; const char* holdText; const char* decayText; } rows[] = {
        { true,  false, "1.0", "33.5" },
        { false, true,  "2.5", "24.0" },
        { true,  true,  "1.0", "24.0" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::string (row.holdText) + " " + row.decayText);
        auto p = makeProcessor();
        setPlain (*p, peakHoldIndex, 2.5f);
        setPlain (*p, decaySpeedIndex, 33.5f);

        if (row.holdNaN)  parameter (*p, peakHoldIndex).setValueNotifyingHost (nan);
        if (row.decayNaN) parameter (*p, decaySpeedIndex).setValueNotifyingHost (nan);

        EXPECT_EQ (textOf (savedChunk (*p)), declaration + "<QuorlenSettings holdSeconds=\"" + row.holdText
                                                 + "\" decayDbPerSecond=\"" + row.decayText + "\"/>");
    }
}

TEST (SettingsChunk, RoundTripsRestoreBothSettings)
{
    const std::pair<float, float> settings[] = {
        { 0.0f, 6.0f }, { 0.01f, 24.1f }, { 1.23f, 33.3f }, { 2.5f, 50.0f }, { 4.99f, 71.9f }, { 5.0f, 72.0f },
    };

    for (const auto& [hold, decay] : settings)
    {
        SCOPED_TRACE (hold);
        auto source = makeProcessor();
        setPlain (*source, peakHoldIndex, hold);
        setPlain (*source, decaySpeedIndex, decay);
        const auto chunk = savedChunk (*source);

        auto target = makeProcessorWithCustomSettings();
        setPlain (*target, peakHoldIndex, juce::exactlyEqual (hold, 2.5f) ? 3.0f : 2.5f);
        restore (*target, chunk);

        EXPECT_EQ (parameter (*target, peakHoldIndex).getValue(), parameter (*source, peakHoldIndex).getValue());
        EXPECT_EQ (parameter (*target, decaySpeedIndex).getValue(), parameter (*source, decaySpeedIndex).getValue());
        EXPECT_EQ (plainValue (*target, peakHoldIndex), plainValue (*source, peakHoldIndex));
        EXPECT_EQ (plainValue (*target, decaySpeedIndex), plainValue (*source, decaySpeedIndex));
        EXPECT_EQ (savedChunk (*target), chunk);
    }
}

//==============================================================================
// A table of usable chunks and what they set. The processor starts at Peak Hold 2.5 and
// Decay Speed 40; "keep" means the load left that parameter as it was.
namespace
{
const std::optional<float> keep;

struct LoadCase
{
    const char* what;
    std::string element;
    std::optional<float> expectedHold, expectedDecay;
};

std::vector<LoadCase> loadCases()
{
    const auto settings = [] (const std::string& hold, const std::string& decay)
    {
        return "<QuorlenSettings holdSeconds=\"" + hold + "\" decayDbPerSecond=\"" + decay + "\"/>";
    };

    return {
        { "plain values",             settings ("3.0", "50.0"),                                   3.0f,  50.0f },
        { "lower-case tag",           "<quorlensettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>", 3.0f, 50.0f },
        { "upper-case tag",           "<QUORLENSETTINGS holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>", 3.0f, 50.0f },
        { "attribute name case",      "<QuorlenSettings HoldSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>", 1.0f, 50.0f },
        { "decay name case",          "<QuorlenSettings holdSeconds=\"3.0\" DecayDbPerSecond=\"50.0\"/>", 3.0f, 24.0f },
        { "no attributes",            "<QuorlenSettings/>",                                       1.0f,  24.0f },
        { "only hold",                "<QuorlenSettings holdSeconds=\"0.5\"/>",                   0.5f,  24.0f },
        { "only decay",               "<QuorlenSettings decayDbPerSecond=\"12.0\"/>",             1.0f,  12.0f },
        { "attributes reversed",      "<QuorlenSettings decayDbPerSecond=\"12.0\" holdSeconds=\"0.5\"/>", 0.5f, 12.0f },
        { "hold above range",         settings ("9", "50"),                                       5.0f,  50.0f },
        { "hold below range",         settings ("-1", "50"),                                      0.0f,  50.0f },
        { "decay below range",        settings ("3.0", "3"),                                      3.0f,   6.0f },
        { "decay above range",        settings ("3.0", "100"),                                    3.0f,  72.0f },
        { "huge finite values",       settings ("1e300", "-1e300"),                               5.0f,   6.0f },
        { "hold snapped",             settings ("1.234", "50"),                                   1.23f, 50.0f },
        { "decay snapped",            settings ("3.0", "24.06"),                                  3.0f,  24.1f },
        { "hold snapped up",          settings ("1.236", "24.04"),                                1.24f, 24.0f },
        { "hold word",                settings ("abc", "50"),                                     0.0f,  50.0f },
        { "decay word",               settings ("3.0", "abc"),                                    3.0f,   6.0f },
        { "empty texts",              settings ("", ""),                                          0.0f,   6.0f },
        { "number then text",         settings (" 3.5s", "50 dB/s"),                              3.5f,  50.0f },
        { "exponent",                 settings ("2.5e-1", "0.5e2"),                               0.25f, 50.0f },
        { "hold nan",                 settings ("nan", "50"),                                     keep,  50.0f },
        { "hold NaN",                 settings ("NaN", "50"),                                     keep,  50.0f },
        { "hold inf",                 settings ("inf", "50"),                                     keep,  50.0f },
        { "hold -inf",                settings ("-inf", "50"),                                    keep,  50.0f },
        { "hold +INF",                settings ("+INF", "50"),                                    keep,  50.0f },
        { "hold overflowing",         settings ("1e400", "50"),                                   keep,  50.0f },
        // Exponents too long for an int: naive digit gathering wraps 2^32 to 0 and reads 2.5.
        { "hold exponent past int",   settings ("2.5e4294967296", "50"),                          keep,  50.0f },
        { "hold exponent under int",  settings ("2.5e-4294967296", "50"),                         0.0f,  50.0f },
        { "decay exponent past int",  settings ("3.0", "3e+0004294967296000"),                    3.0f,  keep },
        { "long exponent, few digits",settings ("2.5e0000000000000000", "5e00000000001"),         2.5f,  50.0f },
        { "decay nan",                settings ("3.0", "nan"),                                    3.0f,  keep },
        { "decay -inf",               settings ("3.0", "-inf"),                                   3.0f,  keep },
        { "both nan",                 settings ("nan", "NAN"),                                    keep,  keep },
        { "extra attributes",         "<QuorlenSettings version=\"2\" holdSeconds=\"3.0\" x=\"y\" decayDbPerSecond=\"50.0\" z=\"\"/>", 3.0f, 50.0f },
        { "child elements",           "<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"><holdSeconds>1</holdSeconds>"
                                      "<QuorlenSettings holdSeconds=\"4\"/>text<![CDATA[x]]><!-- c --></QuorlenSettings>", 3.0f, 50.0f },
        { "three levels of children", "<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"><a><b><c x=\"1\"/></b></a></QuorlenSettings>", 3.0f, 50.0f },
        { "entities in values",       settings ("&#51;.0", "5&#48;"),                             3.0f,  50.0f },
        { "references of every kind", settings ("&#51;&#x2E;&#X30;", "5&#000000000048;"),          3.0f,  50.0f },
        { "references in any case",   "<QuorlenSettings n=\"&AMP;&Lt;&gT;&quot;&Apos;&#x0000004A;\" holdSeconds=\"3.0\" "
                                      "decayDbPerSecond=\"50.0\">&amp;&lt;&GT;</QuorlenSettings>", 3.0f, 50.0f },
        { "UTF-8 text",               "<QuorlenSettings note=\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e\" holdSeconds=\"3.0\" "
                                      "decayDbPerSecond=\"50.0\"><!-- r\xc3\xa9glages -->\xc2\xa0</QuorlenSettings>", 3.0f, 50.0f },
        { "single quotes",            "<QuorlenSettings holdSeconds='3.0' decayDbPerSecond='50.0'/>", 3.0f, 50.0f },
        { "defaults, unchanged",      settings ("1.0", "24.0"),                                   1.0f,  24.0f },
    };
}
} // namespace

TEST (SettingsChunk, LoadTable)
{
    for (const auto& c : loadCases())
    {
        SCOPED_TRACE (c.what);
        auto p = makeProcessorWithCustomSettings();
        const float holdBefore = parameter (*p, peakHoldIndex).getValue();
        const float decayBefore = parameter (*p, decaySpeedIndex).getValue();

        ChangeRecorder recorder (*p);
        restore (*p, chunkFromElement (c.element));

        const float hold = c.expectedHold ? rangedParameter (*p, peakHoldIndex).convertTo0to1 (*c.expectedHold) : holdBefore;
        const float decay = c.expectedDecay ? rangedParameter (*p, decaySpeedIndex).convertTo0to1 (*c.expectedDecay) : decayBefore;

        EXPECT_EQ (parameter (*p, peakHoldIndex).getValue(), hold);
        EXPECT_EQ (parameter (*p, decaySpeedIndex).getValue(), decay);

        if (c.expectedHold)
        {
            EXPECT_EQ (plainValue (*p, peakHoldIndex), snapped (*p, peakHoldIndex, *c.expectedHold));
        }
        if (c.expectedDecay)
        {
            EXPECT_EQ (plainValue (*p, decaySpeedIndex), snapped (*p, decaySpeedIndex, *c.expectedDecay));
        }

        // Every applied value is announced, Peak Hold first, even when it equals the old one;
        // a value that is not finite is not applied and not announced.
        std::vector<std::pair<int, float>> expected;
        if (c.expectedHold)
            expected.emplace_back (peakHoldIndex, hold);
        if (c.expectedDecay)
            expected.emplace_back (decaySpeedIndex, decay);
        EXPECT_EQ (recorder.changes, expected);

        // Nothing else moves: the trigger and the meters are not part of the settings.
        for (int i = resetIndex; i < numParameters; ++i)
            EXPECT_EQ (parameter (*p, i).getValue(), i == correlationIndex ? 0.5f : 0.0f);
    }
}

TEST (SettingsChunk, SnappedValuesAreExact)
{
    auto p = makeProcessor();
    restore (*p, chunkFromElement ("<QuorlenSettings holdSeconds=\"1.234\" decayDbPerSecond=\"24.06\"/>"));
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 1.23f);
    EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 24.1f);
    EXPECT_EQ (textOf (savedChunk (*p)),
               declaration + "<QuorlenSettings holdSeconds=\"1.230000019073486\" decayDbPerSecond=\"24.10000038146973\"/>");
}

TEST (SettingsChunk, ListenersAreToldEvenWhenNothingChanges)
{
    auto p = makeProcessor();
    ChangeRecorder recorder (*p);
    restore (*p, savedChunk (*p));

    ASSERT_EQ (recorder.changes.size(), 2u);
    EXPECT_EQ (recorder.changes[0].first, peakHoldIndex);
    EXPECT_FLOAT_EQ (recorder.changes[0].second, 0.2f);
    EXPECT_EQ (recorder.changes[1].first, decaySpeedIndex);
    EXPECT_FLOAT_EQ (recorder.changes[1].second, 18.0f / 66.0f);
    EXPECT_EQ (recorder.changes[0].second, parameter (*p, peakHoldIndex).getValue());
    EXPECT_EQ (recorder.changes[1].second, parameter (*p, decaySpeedIndex).getValue());
}

TEST (SettingsChunk, MissingAttributesApplyDefaultsAndNotifyBoth)
{
    auto p = makeProcessorWithCustomSettings();
    ChangeRecorder recorder (*p);
    restore (*p, chunkFromElement ("<QuorlenSettings/>"));

    EXPECT_EQ (plainValue (*p, peakHoldIndex), (float) peakHoldSetting.defaultValue);
    EXPECT_EQ (plainValue (*p, decaySpeedIndex), (float) decaySpeedSetting.defaultValue);
    ASSERT_EQ (recorder.changes.size(), 2u);
    EXPECT_EQ (recorder.changes[0].first, peakHoldIndex);
    EXPECT_EQ (recorder.changes[1].first, decaySpeedIndex);
}

//==============================================================================
// Chunks that the reader cannot use change nothing and tell no listener.
namespace
{
std::vector<std::pair<const char*, std::vector<std::uint8_t>>> unusableChunks()
{
    const auto valid = chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>");
    const std::string validText = textOf (valid);

    std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases;
    cases.emplace_back ("empty", std::vector<std::uint8_t> {});
    cases.emplace_back ("one byte", std::vector<std::uint8_t> { 0x56 });
    cases.emplace_back ("8-byte header alone", std::vector<std::uint8_t> (valid.begin(), valid.begin() + 8));
    cases.emplace_back ("bare text without header", std::vector<std::uint8_t> (validText.begin(), validText.end()));

    auto wrongMagic = valid;
    wrongMagic[0] = 0x57;
    cases.emplace_back ("wrong magic", wrongMagic);

    auto bigEndianMagic = valid;
    std::swap (bigEndianMagic[0], bigEndianMagic[3]);
    std::swap (bigEndianMagic[1], bigEndianMagic[2]);
    cases.emplace_back ("magic in the wrong byte order", bigEndianMagic);

    auto zeroLength = valid;
    std::fill (zeroLength.begin() + 4, zeroLength.begin() + 8, 0);
    cases.emplace_back ("length 0", zeroLength);

    auto topBitLength = valid;
    topBitLength[7] = static_cast<std::uint8_t> (topBitLength[7] | 0x80);
    cases.emplace_back ("length with top bit set", topBitLength);

    auto allOnesLength = valid;
    std::fill (allOnesLength.begin() + 4, allOnesLength.begin() + 8, 0xff);
    cases.emplace_back ("length -1", allOnesLength);

    cases.emplace_back ("truncated inside the text", std::vector<std::uint8_t> (valid.begin(), valid.begin() + 70));
    cases.emplace_back ("truncated inside the last value", std::vector<std::uint8_t> (valid.begin(), valid.end() - 6));
    cases.emplace_back ("truncated after the last complete attribute", std::vector<std::uint8_t> (valid.begin(), valid.end() - 3));

    auto shortLength = valid;
    shortLength[4] = 60;   // the length field cuts the text inside the element
    cases.emplace_back ("length field cutting the text", shortLength);

    cases.emplace_back ("other root tag", chunkFromElement ("<QuorlenSetting holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("other root tag, settings inside",
                        chunkFromElement ("<Root><QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/></Root>"));
    cases.emplace_back ("not XML", chunkFromText ("holdSeconds=3.0 decayDbPerSecond=50.0"));
    cases.emplace_back ("unclosed element", chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\">"));
    cases.emplace_back ("unmatched quote", chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0 decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("missing equals sign", chunkFromElement ("<QuorlenSettings holdSeconds \"3.0\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("unknown entity", chunkFromElement ("<QuorlenSettings holdSeconds=\"3&x;\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("reference without digits", chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0&#;\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("hex reference without digits", chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0&#x;\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("letter in a decimal reference", chunkFromElement ("<QuorlenSettings holdSeconds=\"&#5a;\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("nine hex digits", chunkFromElement ("<QuorlenSettings holdSeconds=\"&#x000000033;\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("thirteen decimal digits", chunkFromElement ("<QuorlenSettings holdSeconds=\"&#0000000000051;\" decayDbPerSecond=\"50.0\"/>"));
    cases.emplace_back ("empty text", chunkFromText (""));
    cases.emplace_back ("declaration only", chunkFromText (declaration));
    return cases;
}
} // namespace

TEST (SettingsChunk, UnusableChunksChangeNothing)
{
    for (const auto& [what, chunk] : unusableChunks())
    {
        SCOPED_TRACE (what);
        auto p = makeProcessorWithCustomSettings();
        const float hold = parameter (*p, peakHoldIndex).getValue();
        const float decay = parameter (*p, decaySpeedIndex).getValue();

        ChangeRecorder recorder (*p);
        p->setStateInformation (chunk.empty() ? nullptr : chunk.data(), static_cast<int> (chunk.size()));

        EXPECT_EQ (parameter (*p, peakHoldIndex).getValue(), hold);
        EXPECT_EQ (parameter (*p, decaySpeedIndex).getValue(), decay);
        EXPECT_TRUE (recorder.changes.empty());
    }
}

TEST (SettingsChunk, EmptyChunkWithANonNullPointerChangesNothing)
{
    auto p = makeProcessorWithCustomSettings();
    const std::uint8_t byte = 0;
    p->setStateInformation (&byte, 0);
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 2.5f);
    EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 40.0f);
}

TEST (SettingsChunk, LengthFieldLongerThanTheChunkReadsWhatIsThere)
{
    // The text is the first min(length, size - 8) bytes: a too-long length field still reads
    // the whole text, and the element is complete.
    auto chunk = chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>");
    chunk[5] = 0x10;
    auto p = makeProcessorWithCustomSettings();
    restore (*p, chunk);
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 3.0f);
    EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 50.0f);
}

//==============================================================================
// The framework's XML reader recurses once per nesting level, and keeps every distinct name in a
// sorted global pool that each new one is inserted into, so the plug-in refuses chunks nested
// deeper than 16 levels, holding more than 256 names or larger than 64 KiB before parsing them.
TEST (SettingsChunkDepth, NestingUpToSixteenLevelsIsAccepted)
{
    for (int levels : { 1, 3, 15 })
    {
        SCOPED_TRACE (levels);
        auto p = makeProcessorWithCustomSettings();
        restore (*p, chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\">"
                                       + repeat ("<a x=\"1\">", levels) + "text" + repeat ("</a>", levels)
                                       + "</QuorlenSettings>"));
        EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 3.0f);
        EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 50.0f);
    }
}

TEST (SettingsChunkDepth, NestingBeyondSixteenLevelsIsRefused)
{
    for (int levels : { 16, 17, 100 })
    {
        SCOPED_TRACE (levels);
        auto p = makeProcessorWithCustomSettings();
        ChangeRecorder recorder (*p);
        restore (*p, chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\">"
                                       + repeat ("<a>", levels) + repeat ("</a>", levels) + "</QuorlenSettings>"));
        EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 2.5f);
        EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 40.0f);
        EXPECT_TRUE (recorder.changes.empty());
    }
}

TEST (SettingsChunkDepth, ManySiblingChildrenAreAccepted)
{
    auto p = makeProcessorWithCustomSettings();
    restore (*p, chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\">"
                                   + repeat ("<a><b/></a>", 100) + "</QuorlenSettings>"));
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 3.0f);
    EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 50.0f);
}

TEST (SettingsChunkDepth, ChunksOfMoreThan256NamesAreRefused)
{
    // The settings element and its two attributes are three names; the rest come from extra
    // elements or attributes, distinct or not, each counted once where it is opened.
    const auto withExtraNames = [] (int elements, int attributes)
    {
        std::string extraAttributes;
        for (int i = 0; i < attributes; ++i)
            extraAttributes += " x" + std::to_string (i) + "=\"" + std::to_string (i) + "\"";

        std::string extraElements;
        for (int i = 0; i < elements; ++i)
            extraElements += "<e" + std::to_string (i) + "></e" + std::to_string (i) + ">";

        return chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"" + extraAttributes + ">"
                                 + extraElements + "</QuorlenSettings>");
    };

    const struct { int elements, attributes; bool accepted; } cases[] {
        { 253, 0, true }, { 0, 253, true }, { 100, 153, true },
        { 254, 0, false }, { 0, 254, false }, { 100, 154, false }, { 5000, 0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.elements) + " extra elements, " + std::to_string (c.attributes) + " extra attributes");
        auto p = makeProcessorWithCustomSettings();
        restore (*p, withExtraNames (c.elements, c.attributes));
        EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), c.accepted ? 3.0f : 2.5f);
        EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), c.accepted ? 50.0f : 40.0f);
    }
}

TEST (SettingsChunkDepth, ChunksLargerThan64KiBAreRefused)
{
    const std::string head = "<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\" pad=\"";
    const std::string tail = "\"/>";
    const auto chunkOfSize = [&] (std::size_t size)
    {
        const auto fixed = 9 + declaration.size() + head.size() + tail.size();
        return chunkFromElement (head + std::string (size - fixed, 'x') + tail);
    };

    {
        const auto chunk = chunkOfSize (1u << 16);
        ASSERT_EQ (chunk.size(), 1u << 16);
        auto p = makeProcessorWithCustomSettings();
        restore (*p, chunk);
        EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 3.0f);
        EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 50.0f);
    }
    for (std::size_t size : { (1u << 16) + 1, 1u << 20 })
    {
        SCOPED_TRACE (size);
        const auto chunk = chunkOfSize (size);
        ASSERT_EQ (chunk.size(), size);
        auto p = makeProcessorWithCustomSettings();
        ChangeRecorder recorder (*p);
        restore (*p, chunk);
        EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 2.5f);
        EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 40.0f);
        EXPECT_TRUE (recorder.changes.empty());
    }
}

TEST (SettingsChunkDepth, ThreeLevelsOfChildrenAreAcceptedOnASmallStack)
{
    auto p = makeProcessorWithCustomSettings();
    ASSERT_TRUE (returnsOnSmallStack ([&]
    {
        restore (*p, chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\">"
                                       "<a><b><c/></b></a></QuorlenSettings>"));
    }));
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 3.0f);
    EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 50.0f);
}

TEST (SettingsChunkDepth, DeeplyNestedChunkIsRefusedOnASmallStack)
{
    expectRefusedOnSmallStack (chunkFromElement (deepElement (deepLevels)));
}

TEST (SettingsChunkDepth, DeeplyNestedChunkWithoutClosingTagsIsRefused)
{
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings holdSeconds=\"4.0\">" + repeat ("<a>", deepLevels)));
}

TEST (SettingsChunkDepth, DeeplyNestedRootIsRefused)
{
    expectRefusedOnSmallStack (chunkFromElement (repeat ("<a>", deepLevels) + repeat ("</a>", deepLevels)));
}

TEST (SettingsChunkDepth, DeeplyNestedChunkWithLengthFieldCuttingTheTextIsRefused)
{
    auto chunk = chunkFromElement (deepElement (deepLevels));
    const std::uint32_t cut = 30000;
    for (int i = 0; i < 4; ++i)
        chunk[(size_t) (4 + i)] = static_cast<std::uint8_t> (cut >> (8 * i));
    expectRefusedOnSmallStack (chunk);
}

// Text that looks like closing tags, where the parser does not read it as closing tags, must
// not hide a deep nesting from the depth check.
TEST (SettingsChunkDepth, ClosingTagsInsideAttributeValuesDoNotHideDepth)
{
    const auto closers = repeat ("</x>", trickLevels);
    expectRefusedOnSmallStack (chunkFromElement (deepElement (trickLevels, {}, "<a v=\"</x></x>\">")));
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings note=\"" + closers + "\" holdSeconds=\"4.0\">"
                                                 + deepChildren (trickLevels)));
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings note='" + closers + "' holdSeconds=\"4.0\">"
                                                 + deepChildren (trickLevels)));
}

TEST (SettingsChunkDepth, ClosingTagsInsideCommentsDoNotHideDepth)
{
    const auto closers = repeat ("</x>", trickLevels);
    expectRefusedOnSmallStack (chunkFromElement (deepElement (trickLevels, "<!-- " + closers + " -->")));
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings holdSeconds=\"4.0\"><!-- " + closers + " -->"
                                                 + deepChildren (trickLevels)));
}

TEST (SettingsChunkDepth, ClosingTagsInsideACommentThatLooksClosedDoNotHideDepth)
{
    // "<!-->" and "<![CDATA[]>" do not end what they open: the reader looks for the terminator
    // after the whole opener, so the closing tags that follow are still inside.
    const auto closers = repeat ("</a>", 10);
    const auto deepWithHiddenClosers = [&] (const std::string& hidden)
    {
        std::string text = "<QuorlenSettings holdSeconds=\"4.0\">";
        for (int i = 0; i < 600; ++i)
            text += repeat ("<a>", 10) + hidden;
        return chunkFromElement (text + "</QuorlenSettings>");
    };

    expectRefusedOnSmallStack (deepWithHiddenClosers ("<!--> " + closers + " -->"));
    expectRefusedOnSmallStack (deepWithHiddenClosers ("<![CDATA[]> " + closers + " ]]>"));
}

TEST (SettingsChunkDepth, ClosingTagsInsideCdataAndInstructionsDoNotHideDepth)
{
    const auto closers = repeat ("</x>", trickLevels);
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings holdSeconds=\"4.0\"><![CDATA[" + closers + "]]>"
                                                 + deepChildren (trickLevels)));
    expectRefusedOnSmallStack (chunkFromElement (deepElement (trickLevels, "<?pi " + closers + " ?>")));
}

TEST (SettingsChunkDepth, ClosingTagsInsideADoctypeDoNotHideDepth)
{
    // The parser reads a DOCTYPE up to its balancing '>', so closing tags inside it belong to
    // the DTD and close nothing.
    expectRefusedOnSmallStack (chunkFromElement (deepElement (trickLevels,
                                                              "<!DOCTYPE QuorlenSettings [" + repeat ("</x>", trickLevels) + "]>")));

    auto p = makeProcessorWithCustomSettings();
    restore (*p, chunkFromElement (deepElement (30, "<!DOCTYPE QuorlenSettings [" + repeat ("</x>", 30) + "]>")));
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 2.5f);
    EXPECT_FLOAT_EQ (plainValue (*p, decaySpeedIndex), 40.0f);
}

TEST (SettingsChunkDepth, CommentsWithinATagDoNotHideDepth)
{
    // Inside a tag the parser skips comments and processing instructions like white space: a
    // quote inside them opens no attribute value, a '>' inside them ends no tag, and closing
    // tags after such a '>' are still inside the comment.
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings <!-- \" --> holdSeconds=\"4.0\">" + deepChildren (trickLevels)));
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings <?x ' ?> holdSeconds=\"4.0\">" + deepChildren (trickLevels)));
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings holdSeconds=\"4.0\" <!-- > " + repeat ("</x>", trickLevels) + " -->>"
                                                 + deepChildren (trickLevels)));

    auto p = makeProcessorWithCustomSettings();
    restore (*p, chunkFromElement ("<QuorlenSettings <!-- \" --> holdSeconds=\"4.0\">" + deepChildren (30)));
    EXPECT_FLOAT_EQ (plainValue (*p, peakHoldIndex), 2.5f);
}

TEST (SettingsChunkDepth, DtdEntitiesDoNotHideDepthOrRecurseForever)
{
    // The parser expands entities declared in an internal DTD, parses an expansion that starts
    // with '<' as elements, and expands entities inside entity values recursively.
    expectRefusedOnSmallStack (chunkFromElement ("<!DOCTYPE QuorlenSettings [<!ENTITY e \"" + repeat ("<a>", trickLevels)
                                                 + repeat ("</a>", trickLevels) + "\">]>"
                                                 "<QuorlenSettings holdSeconds=\"4.0\">&e;</QuorlenSettings>"));
    expectRefusedOnSmallStack (chunkFromElement ("<!DOCTYPE QuorlenSettings [<!ENTITY e \"x&e;\">]>"
                                                 "<QuorlenSettings holdSeconds=\"&e;\" decayDbPerSecond=\"60.0\"/>"));
}

//==============================================================================
// Chunks on which the framework's XML reader misbehaves without any nesting: the plug-in must
// return from them, read nothing outside the chunk and change nothing. The reads outside show
// as crashes only now and then, and always in a build with AddressSanitizer. The fuzzer found
// them, and they are seeds of its corpus (tests/fuzz/make-corpus.py), read from there.
namespace
{
void expectSeedRefusedOnSmallStack (const char* name)
{
    SCOPED_TRACE (std::string ("seed ") + name);
    const auto chunk = readSeed (Corpus::settings, name);
    ASSERT_TRUE (chunk.has_value()) << "the settings corpus has no seed " << name;
    expectRefusedOnSmallStack (*chunk);
}
} // namespace

TEST (SettingsChunkHostile, ValueOpenAtTheEndOfTheData)
{
    // The length field claims more than there is and the data ends inside a quoted value, with
    // no terminating zero byte.
    expectSeedRefusedOnSmallStack ("open-quote-at-end");
}

TEST (SettingsChunkHostile, ProcessingInstructionFollowedByText)
{
    // The reader rewinds to before the instruction to include it in the text, skips it again,
    // and loops for ever.
    expectSeedRefusedOnSmallStack ("instruction-then-text");
}

TEST (SettingsChunkHostile, ReferencesThatLeadTheReaderPastTheEnd)
{
    // After an ampersand the reader searches the rest of the text for a semicolon, here past the
    // root's closing tag, or counts a tag into a decimal reference; either way it reads on after
    // the root, where a character reference cut off by the end of the text takes it past the end.
    for (const auto* seed : { "reference-past-root", "decimal-reference-past-root", "hex-reference-prefix-past-root" })
        expectSeedRefusedOnSmallStack (seed);
}

TEST (SettingsChunkHostile, InvalidUtf8)
{
    // A UTF-8 lead byte announces continuation bytes that the reader steps over without looking,
    // past the end of the text.
    for (const auto* seed : { "invalid-utf8", "invalid-utf8-cut-short", "invalid-utf8-in-value" })
        expectSeedRefusedOnSmallStack (seed);

    // Well-formed UTF-8 is read (the load table has it); anything else is refused.
    const struct { const char* what; const char* bytes; } malformed[] = {
        { "lone continuation byte",     "\x80" },
        { "overlong two bytes",         "\xc0\xaf" },
        { "overlong three bytes",       "\xe0\x80\xaf" },
        { "surrogate",                  "\xed\xa0\x80" },
        { "above U+10FFFF",             "\xf4\x90\x80\x80" },
        { "lead byte F5",               "\xf5\x80\x80\x80" },
        { "byte FF",                    "\xff" },
        { "delete",                     "\x7f" },
    };

    for (const auto& m : malformed)
    {
        SCOPED_TRACE (m.what);
        expectRefusedOnSmallStack (chunkFromElement (std::string ("<QuorlenSettings note=\"") + m.bytes
                                                     + "\" holdSeconds=\"3.0\" decayDbPerSecond=\"50.0\"/>"));
    }

    // Why the check must be strict: the reader takes the bytes a lead byte announces whatever
    // they are. To a check that let a lead byte before a quote pass, the comment below would
    // hold the nesting; the reader, reading the quote as part of a character, sees elements.
    expectRefusedOnSmallStack (chunkFromElement ("<QuorlenSettings holdSeconds=\"3.0\"><a v=\"\xc3\"><!-- \" z=\"1\">"
                                                 + repeat ("<b>", trickLevels) + repeat ("</b>", trickLevels)
                                                 + " --></a></QuorlenSettings>"));
}
