// What a test needs to know about the plug-in from outside: the order of its parameters and
// meters, the VST3 IDs hosts store in projects and automation, its two settings, the meters'
// resting values and the display scale of every published level.
//
// Written down here from the plug-in's documented identity and behaviour, never taken from
// source/: a change in source/ that a host, a project or a user would notice then fails a test
// instead of moving the test's expectation along with it.
#pragma once

#include <array>
#include <cstdint>

namespace quorlen::test
{

//==============================================================================
/** The nine meters, in the order the plug-in registers them (after Peak Hold, Decay Speed and
    Reset) and in the order quorlen-meter and the host tests list them. */
enum Slot { peakL, peakR, rmsL, rmsR, correlation, midRms, sideRms, holdL, holdR };
constexpr int numSlots = 9;

inline constexpr const char* slotNames[numSlots] = { "peakL", "peakR", "rmsL", "rmsR", "correlation",
                                                     "midRms", "sideRms", "holdL", "holdR" };

/** Parameter indices in the order the plug-in registers them with juce::AudioProcessor. */
enum ParameterIndex
{
    peakHoldIndex, decaySpeedIndex, resetIndex,
    peakLIndex, peakRIndex, rmsLIndex, rmsRIndex, correlationIndex, midRmsIndex, sideRmsIndex, holdLIndex, holdRIndex,
    numParameters
};

/** The parameter index of a meter slot. */
constexpr int meterIndex (int slot) noexcept { return peakLIndex + slot; }

/** What a meter reads before any audio and after a preparation: silence, and no correlation. */
constexpr float restingValue (int slot) noexcept { return slot == correlation ? 0.5f : 0.0f; }

//==============================================================================
/** The VST3 parameter IDs. Each is the 31-bit hash of the parameter's ID text (Peak Hold's text
    is "gain"), and Bypass is the framework's fixed 'byps'; hosts keep automation and project
    values under them, so they never change. */
namespace ParamId
{
constexpr std::uint32_t peakHold = 3165055, decaySpeed = 1983986861, reset = 108404047,
                        peakL = 106539853, peakR = 106539859, rmsL = 3504564, rmsR = 3504570,
                        correlation = 1706464642, midRms = 1073124912, sideRms = 2085212353,
                        holdL = 99459949, holdR = 99459955, bypass = 1652125811;
} // namespace ParamId

/** The meters' VST3 IDs in slot order. */
inline constexpr std::array<std::uint32_t, numSlots> meterIds { ParamId::peakL, ParamId::peakR, ParamId::rmsL, ParamId::rmsR,
                                                                ParamId::correlation, ParamId::midRms, ParamId::sideRms,
                                                                ParamId::holdL, ParamId::holdR };

/** Every parameter a VST3 host sees, in the order the controller lists them. */
inline constexpr std::array<std::uint32_t, numParameters + 1> allParameterIds {
    ParamId::peakHold, ParamId::decaySpeed, ParamId::reset,
    ParamId::peakL, ParamId::peakR, ParamId::rmsL, ParamId::rmsR, ParamId::correlation,
    ParamId::midRms, ParamId::sideRms, ParamId::holdL, ParamId::holdR, ParamId::bypass
};

/** The meter slot of a VST3 ID, or -1 for a parameter that is not a meter. */
constexpr int slotOf (std::uint32_t id) noexcept
{
    for (int slot = 0; slot < numSlots; ++slot)
        if (meterIds[(std::size_t) slot] == id)
            return slot;

    return -1;
}

/** What a meter reads at rest, by VST3 ID. */
constexpr double restingValueOf (std::uint32_t id) noexcept { return id == ParamId::correlation ? 0.5 : 0.0; }

//==============================================================================
/** A user setting as hosts and projects see it: its VST3 ID, the attribute that holds it in the
    stored settings, its range, step and default, in plain units. */
struct SettingFacts
{
    std::uint32_t vstId;
    const char* stateKey;
    double minimum, maximum, step, defaultValue;

    /** The host's normalised value of a plain value: the range is linear. */
    constexpr double normalised (double plain) const noexcept { return (plain - minimum) / (maximum - minimum); }
};

inline constexpr SettingFacts peakHoldSetting   { ParamId::peakHold,   "holdSeconds",      0.0,  5.0, 0.01, 1.0 };
inline constexpr SettingFacts decaySpeedSetting { ParamId::decaySpeed, "decayDbPerSecond", 6.0, 72.0, 0.1, 24.0 };
inline constexpr SettingFacts userSettings[] { peakHoldSetting, decaySpeedSetting };

//==============================================================================
/** The display scale of every published level: 0 at or below 1e-6 (-120 dBFS), 1 at or above full
    scale, and (20 log10 x + 120) / 120 between, rounded once to float. */
float meterScale (double amplitude) noexcept;

} // namespace quorlen::test
