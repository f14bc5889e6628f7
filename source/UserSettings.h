// The two user settings, Peak Hold and Decay Speed: one table each, read by the processor that
// creates the parameters and by the settings chunk that saves and restores them.
// Included only by Quorlen.cpp.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

/** Everything that defines a user setting. Hosts store automation and presets under the
    parameter ID, and projects store the setting under its state key: once released, none of
    these may change, or stored sessions would lose their settings. Peak Hold's ID is "gain"
    for that reason: it is the ID the first release shipped with, and renaming it now would
    orphan every host's stored Peak Hold automation. */
struct UserSetting
{
    const char* parameterId;     // with version hint 1
    const char* name;
    float minimum, maximum, step;
    float defaultValue;
    const char* label;
    const char* stateKey;        // the attribute of the settings chunk
};

constexpr UserSetting peakHoldSetting   { "gain",       "Peak Hold",   0.0f, 5.0f,  0.01f, 1.0f,  "s",    "holdSeconds" };
constexpr UserSetting decaySpeedSetting { "decaySpeed", "Decay Speed", 6.0f, 72.0f, 0.1f,  24.0f, "dB/s", "decayDbPerSecond" };

} // namespace
