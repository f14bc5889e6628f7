#include "ChannelLayout.h"

#include <sndfile.h>

#include <algorithm>

namespace quorlen::meter
{

juce::String labelOf (Speaker speaker)
{
    switch (speaker)
    {
        case Speaker::mono:          return "M";
        case Speaker::left:          return "L";
        case Speaker::right:         return "R";
        case Speaker::centre:        return "C";
        case Speaker::lfe:           return "LFE";
        case Speaker::leftSurround:  return "Ls";
        case Speaker::rightSurround: return "Rs";
        case Speaker::leftRear:      return "Lrs";
        case Speaker::rightRear:     return "Rrs";
        case Speaker::rearCentre:    return "Cs";
        case Speaker::other:         break;
    }

    return "other";
}

double weightOf (Speaker speaker)
{
    switch (speaker)
    {
        case Speaker::lfe:
            return 0.0;

        // BS.1770 weighs a loudspeaker 1.41 between 60 and 120 degrees to either side, where the
        // surrounds of 5.1 and the side pair of 7.1 stand, and 1.0 elsewhere: a 7.1's rear pair
        // (135 to 150 degrees) and a rear centre count as the front does. (ffmpeg's ebur128
        // filter weighs every side and back channel 1.41, so the two differ on those.)
        case Speaker::leftSurround:
        case Speaker::rightSurround:
            return 1.41;

        case Speaker::leftRear:
        case Speaker::rightRear:
        case Speaker::rearCentre:
        case Speaker::mono:
        case Speaker::left:
        case Speaker::right:
        case Speaker::centre:
        case Speaker::other:
            break;
    }

    return 1.0;
}

juce::String describe (LayoutSource source)
{
    switch (source)
    {
        case LayoutSource::file:          return "the file's channel mask";
        case LayoutSource::codecOrder:    return "the codec's channel order";
        case LayoutSource::standardOrder: return "the standard order for the count";
        case LayoutSource::option:        return "--layout";
    }

    return {};
}

namespace
{
using S = Speaker;

struct NamedLayout
{
    const char* name;
    std::vector<Speaker> speakers;
};

const std::vector<NamedLayout>& namedLayouts()
{
    static const std::vector<NamedLayout> layouts
    {
        { "mono",   { S::mono } },
        { "stereo", { S::left, S::right } },
        { "3.0",    { S::left, S::right, S::centre } },
        { "quad",   { S::left, S::right, S::leftSurround, S::rightSurround } },
        { "5.0",    { S::left, S::right, S::centre, S::leftSurround, S::rightSurround } },
        { "5.1",    { S::left, S::right, S::centre, S::lfe, S::leftSurround, S::rightSurround } },
        { "6.1",    { S::left, S::right, S::centre, S::lfe, S::rearCentre, S::leftSurround, S::rightSurround } },
        { "7.1",    { S::left, S::right, S::centre, S::lfe, S::leftRear, S::rightRear, S::leftSurround, S::rightSurround } },
    };

    return layouts;
}

juce::String joinLabels (const ChannelLayout& layout, bool counted)
{
    juce::StringArray labels;

    for (size_t i = 0; i < layout.speakers.size(); ++i)
        if ((weightOf (layout.speakers[i]) > 0.0) == counted)
            labels.add (layout.labelAt (i));

    return labels.joinIntoString (" ");
}
} // namespace

juce::String ChannelLayout::name() const
{
    for (const auto& named : namedLayouts())
        if (named.speakers == speakers)
            return named.name;

    juce::StringArray labels;

    for (size_t i = 0; i < speakers.size(); ++i)
        labels.add (labelAt (i));

    return labels.joinIntoString (" ");
}

juce::String ChannelLayout::labelAt (size_t index) const
{
    if (index >= speakers.size())
        return {};

    return speakers[index] == Speaker::other ? "ch" + juce::String ((int) index + 1) : labelOf (speakers[index]);
}

juce::String ChannelLayout::countedLabels() const  { return joinLabels (*this, true); }
juce::String ChannelLayout::leftOutLabels() const  { return joinLabels (*this, false); }

int ChannelLayout::countedChannels() const
{
    return (int) std::count_if (speakers.begin(), speakers.end(), [] (Speaker s) { return weightOf (s) > 0.0; });
}

int ChannelLayout::indexOf (Speaker speaker) const
{
    const auto found = std::find (speakers.begin(), speakers.end(), speaker);
    return found == speakers.end() ? -1 : (int) (found - speakers.begin());
}

std::optional<ChannelLayout> standardLayout (int numChannels)
{
    for (const auto& named : namedLayouts())
        if ((int) named.speakers.size() == numChannels)
            return ChannelLayout { named.speakers, LayoutSource::standardOrder };

    return std::nullopt;
}

std::optional<ChannelLayout> vorbisLayout (int numChannels)
{
    static const std::vector<std::vector<Speaker>> orders
    {
        { S::mono },
        { S::left, S::right },
        { S::left, S::centre, S::right },
        { S::left, S::right, S::leftSurround, S::rightSurround },
        { S::left, S::centre, S::right, S::leftSurround, S::rightSurround },
        { S::left, S::centre, S::right, S::leftSurround, S::rightSurround, S::lfe },
        { S::left, S::centre, S::right, S::leftSurround, S::rightSurround, S::rearCentre, S::lfe },
        { S::left, S::centre, S::right, S::leftSurround, S::rightSurround, S::leftRear, S::rightRear, S::lfe },
    };

    if (numChannels < 1 || numChannels > (int) orders.size())
        return std::nullopt;

    return ChannelLayout { orders[(size_t) numChannels - 1], LayoutSource::codecOrder };
}

std::optional<ChannelLayout> layoutFromSndfileMap (const std::vector<int>& map)
{
    const auto has = [&map] (int entry) { return std::find (map.begin(), map.end(), entry) != map.end(); };

    // WAVE_FORMAT_EXTENSIBLE calls 5.1's surrounds "back" (mask 0x3F) as often as "side"
    // (0x60F); only where both pairs are there is the back pair behind the side one.
    const auto sidesAndBacks = (has (SF_CHANNEL_MAP_SIDE_LEFT) || has (SF_CHANNEL_MAP_SIDE_RIGHT))
                            && (has (SF_CHANNEL_MAP_REAR_LEFT) || has (SF_CHANNEL_MAP_REAR_RIGHT));
    ChannelLayout layout { {}, LayoutSource::file };

    for (const auto entry : map)
    {
        switch (entry)
        {
            case SF_CHANNEL_MAP_MONO:         layout.speakers.push_back (S::mono); break;
            case SF_CHANNEL_MAP_LEFT:
            case SF_CHANNEL_MAP_FRONT_LEFT:   layout.speakers.push_back (S::left); break;
            case SF_CHANNEL_MAP_RIGHT:
            case SF_CHANNEL_MAP_FRONT_RIGHT:  layout.speakers.push_back (S::right); break;
            case SF_CHANNEL_MAP_CENTER:
            case SF_CHANNEL_MAP_FRONT_CENTER: layout.speakers.push_back (S::centre); break;
            case SF_CHANNEL_MAP_LFE:          layout.speakers.push_back (S::lfe); break;
            case SF_CHANNEL_MAP_REAR_CENTER:  layout.speakers.push_back (S::rearCentre); break;
            case SF_CHANNEL_MAP_SIDE_LEFT:    layout.speakers.push_back (S::leftSurround); break;
            case SF_CHANNEL_MAP_SIDE_RIGHT:   layout.speakers.push_back (S::rightSurround); break;
            case SF_CHANNEL_MAP_REAR_LEFT:    layout.speakers.push_back (sidesAndBacks ? S::leftRear : S::leftSurround); break;
            case SF_CHANNEL_MAP_REAR_RIGHT:   layout.speakers.push_back (sidesAndBacks ? S::rightRear : S::rightSurround); break;

            case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
            case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
            case SF_CHANNEL_MAP_TOP_CENTER:
            case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
            case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
            case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
            case SF_CHANNEL_MAP_TOP_REAR_LEFT:
            case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
            case SF_CHANNEL_MAP_TOP_REAR_CENTER:
                layout.speakers.push_back (S::other);
                break;

            default:
                return std::nullopt;
        }
    }

    return layout;
}

std::optional<ChannelLayout> parseLayout (const juce::String& text, juce::String& error)
{
    const auto trimmed = text.trim();

    for (const auto& named : namedLayouts())
        if (trimmed.equalsIgnoreCase (named.name))
            return ChannelLayout { named.speakers, LayoutSource::option };

    static const Speaker listable[] { S::left, S::right, S::centre, S::lfe, S::leftSurround, S::rightSurround,
                                      S::leftRear, S::rightRear, S::rearCentre, S::mono };
    ChannelLayout layout { {}, LayoutSource::option };
    juce::StringArray labels;
    labels.addTokens (trimmed, ",", {});

    for (const auto& label : labels)
    {
        const auto found = std::find_if (std::begin (listable), std::end (listable),
                                         [&label] (Speaker s) { return labelOf (s).equalsIgnoreCase (label.trim()); });

        if (found == std::end (listable) || trimmed.isEmpty())
        {
            juce::StringArray names;

            for (const auto& named : namedLayouts())
                names.add (named.name);

            error = "--layout needs one of " + names.joinIntoString (", ")
                      + ", or the channels' labels in order (L R C LFE Ls Rs Lrs Rrs Cs) separated by commas, not '" + text + "'";
            return std::nullopt;
        }

        if (std::find (layout.speakers.begin(), layout.speakers.end(), *found) != layout.speakers.end())
        {
            error = "--layout names " + labelOf (*found) + " twice in '" + text + "'";
            return std::nullopt;
        }

        layout.speakers.push_back (*found);
    }

    return layout;
}

} // namespace quorlen::meter
