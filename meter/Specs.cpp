#include "Specs.h"

namespace quorlen::meter
{

const std::vector<DeliverySpec>& deliverySpecs()
{
    // The broadcast figures are the documents' own. The services state a target they normalise
    // playback to, not a tolerance they reject at: their presets allow 1 LU either way, within
    // which the service's own gain change stays too small to hear as a change of level, and
    // docs/quorlen-meter.md says so with each source.
    static const std::vector<DeliverySpec> specs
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

    return specs;
}

const DeliverySpec* findDeliverySpec (const juce::String& name)
{
    for (const auto& spec : deliverySpecs())
        if (name == spec.name)
            return &spec;

    return nullptr;
}

juce::String describeLimits (const DeliverySpec& spec)
{
    auto text = juce::String (spec.loudness.targetLufs, 1) + " LUFS +- " + juce::String (spec.loudness.toleranceLu, 1) + " LU";

    if (spec.maxShortTermLufs)
        text << ", short-term " << juce::String (*spec.maxShortTermLufs, 1) << " LUFS";

    if (spec.truePeakDbtp)
        text << ", true peak " << juce::String (*spec.truePeakDbtp, 1) << " dBTP";

    return text;
}

juce::String describeDeliverySpecs()
{
    juce::String text;

    for (const auto& spec : deliverySpecs())
        text << "  " << juce::String (spec.name).paddedRight (' ', 15) << describeLimits (spec) << " (" << spec.title << ")\n";

    return text;
}

} // namespace quorlen::meter
