// libFuzzer target: arbitrary bytes as a stored VST3 component state, restored into the built
// bundle through the VST3 interfaces, as a host reopening a damaged project does. Unlike the
// settings fuzzer, this reaches the framework's VST3 client, which cuts its own private data
// (the Bypass state) off the end of the state before the plug-in sees the rest.
//
// The bundle is loaded and one instance created once, as a DAW keeps one instance and restores
// state into it again and again. For each input, on a thread with a small stack: setState and
// setComponentState with the bytes, getState, and a restore of what was saved. Whatever the
// bytes, nothing may crash, both settings must be finite, inside their ranges and on their
// steps, and what was saved must restore to itself, Bypass included. Any failure stops the run
// with a trap, which libFuzzer reports as a finding.
#include "PluginFacts.h"
#include "SmallStackThread.h"
#include "Vst3Host.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

namespace
{

using namespace quorlen::test::vst3;
using quorlen::test::userSettings;
namespace ParamId = quorlen::test::ParamId;

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "quorlen_state_fuzzer: %s\n", what);
    __builtin_trap();
}

void require (bool condition, const char* what)
{
    if (! condition)
        fail (what);
}

std::unique_ptr<Plugin> loadPlugin()
{
    std::string error;
    std::unique_ptr<Plugin> loaded;

    if (auto module = Module::load (defaultBundlePath(), error))
        loaded = Plugin::create (module, error);

    if (loaded == nullptr)
    {
        std::fprintf (stderr, "quorlen_state_fuzzer: cannot load %s: %s\n", defaultBundlePath().c_str(), error.c_str());
        std::exit (2);
    }

    return loaded;
}

Plugin& plugin()
{
    // Its destruction at exit is registered once the module is loaded, so the instance goes
    // (and unloads the module) before the module's own statics are destroyed.
    static const std::unique_ptr<Plugin> instance = loadPlugin();
    return *instance;
}

//==============================================================================
std::uint64_t readLittleEndian (const std::uint8_t* bytes, int numBytes) noexcept
{
    std::uint64_t value = 0;

    for (int i = numBytes; --i >= 0;)
        value = (value << 8) | bytes[i];

    return value;
}

/** A state as the plug-in saves it: its settings chunk (the framework's binary XML: a magic
    number, the text's length, the text and a zero byte), then the VST3 client's private data:
    eight zero bytes, a value tree, the tree's length as a little-endian int64 and the
    identifier. */
struct SavedState
{
    std::string settingsText;
    std::vector<std::uint8_t> privateTree;
};

std::optional<SavedState> splitSavedState (const std::vector<std::uint8_t>& state)
{
    constexpr std::string_view identifier { "JUCEPrivateData" };
    constexpr std::uint32_t xmlMagic = 0x21324356;

    if (state.size() < identifier.size() + 16
        || ! std::equal (identifier.begin(), identifier.end(), state.end() - (long) identifier.size()))
        return {};

    const auto lengthAt = state.size() - identifier.size() - 8;
    const auto treeLength = readLittleEndian (state.data() + lengthAt, 8);

    if (treeLength > lengthAt - 8)
        return {};

    const auto treeAt = lengthAt - (std::size_t) treeLength;
    const auto chunkSize = treeAt - 8;

    if (std::any_of (state.begin() + (long) chunkSize, state.begin() + (long) treeAt, [] (auto b) { return b != 0; }))
        return {};

    if (chunkSize < 9
        || readLittleEndian (state.data(), 4) != xmlMagic
        || readLittleEndian (state.data() + 4, 4) != chunkSize - 9
        || state[chunkSize - 1] != 0)
        return {};

    SavedState saved;
    saved.settingsText.assign (state.begin() + 8, state.begin() + (long) chunkSize - 1);
    saved.privateTree.assign (state.begin() + (long) treeAt, state.begin() + (long) lengthAt);
    return saved;
}

/** The number in a quoted attribute of the settings text, as the plug-in wrote it. */
std::optional<double> readAttribute (const std::string& text, const char* name)
{
    const auto key = " " + std::string (name) + "=\"";
    const auto at = text.find (key);

    if (at == std::string::npos)
        return {};

    const char* begin = text.c_str() + at + key.size();
    char* end = nullptr;
    const double value = std::strtod (begin, &end);

    if (end == begin || *end != '"')
        return {};

    return value;
}

/** The private value tree the VST3 client writes: its type, one property "Bypass" holding a
    bool (a var of one byte: the marker 2 for true, 3 for false), and no children. */
std::vector<std::uint8_t> bypassTree (bool bypassed)
{
    using namespace std::string_view_literals;
    const auto prefix = "JUCEPrivateData\0\x01\x01" "Bypass\0\x01\x01"sv;
    std::vector<std::uint8_t> tree (prefix.begin(), prefix.end());
    tree.push_back (bypassed ? 2 : 3);
    tree.push_back (0);
    return tree;
}

//==============================================================================
/** What a host would show and store after a restore: the state the plug-in saves, the
    controller's values of the settings and of Bypass. */
struct Observed
{
    std::vector<std::uint8_t> state;
    double normalised[std::size (userSettings)];
    double bypass;
};

/** Checks what the instance holds now, and returns it. The settings are read from a fresh
    getState: that holds the plain values exactly as the processor keeps them, with no
    conversion of ours in between, and is what the host writes into the project. The controller
    must agree with it, since the host shows and automates the controller's values. */
Observed observeAndCheck (Plugin& p)
{
    Observed now;
    now.state = p.getState();

    const auto saved = splitSavedState (now.state);
    require (saved.has_value(), "the saved state is not a settings chunk followed by the private data");

    for (std::size_t i = 0; i < std::size (userSettings); ++i)
    {
        const auto& setting = userSettings[i];
        const auto plain = readAttribute (saved->settingsText, setting.stateKey);
        require (plain.has_value(), "a setting is missing from the saved state");
        require (std::isfinite (*plain), "a saved setting is not finite");
        require (*plain >= setting.minimum && *plain <= setting.maximum, "a saved setting is out of range");

        const double steps = (*plain - setting.minimum) / setting.step;
        require (std::abs (steps - std::round (steps)) <= 1.0e-3, "a saved setting is off its step");

        now.normalised[i] = p.controller().getParamNormalized (setting.vstId);
        const double shown = setting.minimum + now.normalised[i] * (setting.maximum - setting.minimum);
        require (std::isfinite (now.normalised[i]) && std::abs (shown - *plain) <= 1.0e-3 * setting.step,
                 "the controller's value of a setting differs from the saved one");
    }

    now.bypass = p.controller().getParamNormalized (ParamId::bypass);
    require (now.bypass == 0.0 || now.bypass == 1.0, "the controller's Bypass is neither off nor on");
    require (saved->privateTree == bypassTree (now.bypass == 1.0), "the saved private data does not hold the controller's Bypass");

    return now;
}

void restoreAndCheck (const std::vector<std::uint8_t>& input)
{
    auto& p = plugin();

    // The recorded restart requests would otherwise pile up over millions of inputs.
    p.handler().clear();

    // IComponent::setState, then IEditController::setComponentState with the same bytes, each
    // from a seekable memory stream. Whether the state is accepted is up to the plug-in.
    p.setState (input);
    const auto restored = observeAndCheck (p);

    // What was saved restores to itself: the same state, the same values, Bypass included.
    p.setState (restored.state);
    const auto again = observeAndCheck (p);

    require (again.state == restored.state, "the saved state does not restore to itself");
    require (std::equal (std::begin (again.normalised), std::end (again.normalised), std::begin (restored.normalised)),
             "a setting changed in a save and restore");
    require (again.bypass == restored.bypass, "Bypass changed in a save and restore");
}

/** Hosts restore state on worker threads whose stacks can be small. */
void restoreOnSmallStack (const std::vector<std::uint8_t>& input)
{
    using namespace quorlen::test;

    if (runOnThreadWithStack (restoringStackBytes, [&input] { restoreAndCheck (input); }) != ThreadRun::returned)
        fail ("cannot run the restoring thread");
}

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Loaded before fuzzing starts, so that libFuzzer counts the bundle's coverage from the
    // first input on.
    plugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    restoreOnSmallStack (std::vector<std::uint8_t> (data, data + size));
    return 0;
}
