// Delivery standards as named presets: the gates each one states, so that
// `--spec ebu-r128 FILE...` checks a delivery without spelling out its limits.
#pragma once

#include "Options.h"

#include <optional>
#include <vector>

namespace quorlen::meter
{

/** A preset: the limits a published delivery standard states, and nothing it leaves open. */
struct DeliveryPreset
{
    const char* name;                         // as --spec takes it
    const char* title;                        // the document, for the header and --spec list
    LoudnessTarget loudness;
    std::optional<double> truePeakDbtp;
    std::optional<double> maxShortTermLufs;
};

/** Every preset, in the order --spec list prints them. */
const std::vector<DeliveryPreset>& deliveryPresets();

/** The preset of that name, or nothing. */
const DeliveryPreset* findDeliveryPreset (const juce::String& name);

/** One line per preset: its name, its limits and its document. */
juce::String describeDeliveryPresets();

/** "-23.0 LUFS +- 0.5 LU, true peak -1.0 dBTP": the limits of one preset, for a header line. */
juce::String describeLimits (const DeliveryPreset&);

} // namespace quorlen::meter
