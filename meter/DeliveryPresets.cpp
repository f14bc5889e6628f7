#include "DeliveryPresets.h"

namespace quorlen::meter
{

const std::vector<DeliveryPreset>& deliveryPresets()
{
    // The broadcast figures are the documents' own. The services state a target they normalise
    // playback to, not a tolerance they reject at: their presets allow 1 LU either way, within
    // which the service's own gain change stays too small to hear as a change of level, and
    // docs/quorlen-meter.md says so with each source.
    static const std::vector<DeliveryPreset> presets
    {
        { "ebu-r128",      "EBU R 128 (2020)",         { -23.0, 0.5 },         -1.0, std::nullopt },
        { "ebu-r128-live", "EBU R 128 (2020), live",   { -23.0, 1.0 },         -1.0, std::nullopt },
        { "ebu-r128-s1",   "EBU R 128 s1 (2016)",      { -23.0, 0.5 },         -1.0, -18.0 },
        { "atsc-a85",      "ATSC A/85:2013",           { -24.0, 2.0 },         -2.0, std::nullopt },
        { "spotify",       "Spotify for Artists",      { -14.0, 1.0 },         -1.0, std::nullopt },
        { "apple-music",   "Apple Digital Masters",    { -16.0, 1.0 },         -1.0, std::nullopt },
        { "youtube",       "YouTube Help",             { -14.0, 1.0 }, std::nullopt, std::nullopt },
        { "amazon-music",  "Amazon Music for Artists", { -14.0, 1.0 },         -2.0, std::nullopt },
    };

    return presets;
}

const DeliveryPreset* findDeliveryPreset (const juce::String& name)
{
    for (const auto& preset : deliveryPresets())
        if (name == preset.name)
            return &preset;

    return nullptr;
}

juce::String describeLimits (const DeliveryPreset& preset)
{
    auto text = juce::String (preset.loudness.targetLufs, 1) + " LUFS +- " + juce::String (preset.loudness.toleranceLu, 1) + " LU";

    if (preset.maxShortTermLufs)
        text << ", short-term " << juce::String (*preset.maxShortTermLufs, 1) << " LUFS";

    if (preset.truePeakDbtp)
        text << ", true peak " << juce::String (*preset.truePeakDbtp, 1) << " dBTP";

    return text;
}

juce::String describeDeliveryPresets()
{
    juce::String text;

    for (const auto& preset : deliveryPresets())
        text << "  " << juce::String (preset.name).paddedRight (' ', 15) << describeLimits (preset) << " (" << preset.title << ")\n";

    return text;
}

} // namespace quorlen::meter
