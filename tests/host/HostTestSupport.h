// What the host-level test files share: the module, loaded once for the whole program as in a
// DAW. The plug-in's parameter IDs and other facts come from PluginFacts.h.
#pragma once

#include "Vst3Host.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorlen::test::host
{

/** The loaded bundle; a global test environment loads it before the first test. */
std::shared_ptr<vst3::Module>& theModule();

/** Whether this host's own thread, on which it creates, activates and restores the instance as
    a DAW's UI thread does, is the one the framework takes as its message thread. On Windows the
    framework makes the thread that created the instance its message thread; on Linux it runs
    a message thread of its own. A parameter change made on the message thread reaches the host
    at once through IComponentHandler::performEdit (and the controller's own copy); one made
    elsewhere goes out with the next process call's output changes. So the meter defaults that
    an activation publishes take the first way on Windows and the second on Linux. */
#if defined (_WIN32)
inline constexpr bool hostThreadIsTheMessageThread = true;
#else
inline constexpr bool hostThreadIsTheMessageThread = false;
#endif

/** The values the controller reported through performEdit, by parameter, the last one each. */
std::map<Steinberg::Vst::ParamID, double> editedValues (const std::vector<vst3::ComponentHandler::Event>& events);

//==============================================================================
/** A stored state, or a part of one, as bytes. */
using Bytes = std::vector<std::uint8_t>;

/** The 15 bytes that end a stored state: the framework's private part is the settings chunk's
    successor, then eight zero bytes, its value tree, the tree's size as 64 bits and these. */
inline const std::string trailerMagic = "JUCEPrivateData";

/** A settings chunk as the framework wraps XML: the magic 0x21324356, a 32-bit length field (the
    text's length unless given), the text and a zero byte. */
Bytes settingsChunk (const std::string& xml, std::uint32_t lengthField);
Bytes settingsChunk (const std::string& xml);

/** Whether the first n samples of both are the same bits. */
template <typename Sample>
bool bitIdentical (const std::vector<Sample>& a, const std::vector<Sample>& b, size_t n)
{
    return a.size() >= n && b.size() >= n && std::memcmp (a.data(), b.data(), n * sizeof (Sample)) == 0;
}

/** Whether both hold the same samples, bit for bit. */
template <typename Sample>
bool bitIdentical (const std::vector<Sample>& a, const std::vector<Sample>& b)
{
    return a.size() == b.size() && bitIdentical (a, b, a.size());
}

} // namespace quorlen::test::host
