// Which loudspeaker each of a file's channels feeds, and so how BS.1770 weighs it in a loudness.
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace quorlen::meter
{

/** A channel's loudspeaker, as far as loudness and the user's words for it go. */
enum class Speaker
{
    mono,           // the one channel of a mono file
    left, right, centre,
    lfe,            // the low-frequency effects channel, which BS.1770 leaves out
    leftSurround, rightSurround,    // at the side, or behind in a 5.x layout
    leftRear, rightRear,            // behind, in a layout that also has side surrounds (7.1)
    rearCentre,
    other           // a loudspeaker with no part here (a height channel and the like): weighed 1
};

/** The user's short name for a loudspeaker: "L", "Ls", "LFE". */
juce::String labelOf (Speaker);

/** BS.1770's channel weight: 0 for the LFE, 1.41 (+1.5 dB) for every surround, side or rear,
    and 1 for the front and anything else. */
double weightOf (Speaker);

/** Where a layout was taken from, for the user to judge it by. */
enum class LayoutSource
{
    file,           // the file's own channel mask
    codecOrder,     // the order the file's codec defines for its channel count (FLAC, Vorbis, Opus)
    standardOrder,  // the usual order for the count, for a file that says nothing
    option          // --layout
};

juce::String describe (LayoutSource);

struct ChannelLayout
{
    std::vector<Speaker> speakers;      // one per channel of the file, in the file's order
    LayoutSource source = LayoutSource::standardOrder;

    int size() const noexcept  { return (int) speakers.size(); }

    /** "5.1", "stereo", or the labels in order, "L C R Ls Rs LFE", for a layout with no name. */
    juce::String name() const;

    /** The label of the channel at a 0-based index: labelOf its speaker, or "ch3" for one with
        no label of its own (Speaker::other), so that no two channels share one. */
    juce::String labelAt (size_t index) const;

    /** The labels of the channels the loudness weighs (all but the LFE), in order: "L R C Ls Rs". */
    juce::String countedLabels() const;

    /** The labels of the channels it leaves out, "LFE", or nothing. */
    juce::String leftOutLabels() const;

    /** How many channels the loudness weighs. */
    int countedChannels() const;

    /** The 0-based index of the channel feeding `speaker`, or -1. */
    int indexOf (Speaker) const;

    bool operator== (const ChannelLayout& other) const noexcept  { return speakers == other.speakers; }
};

/** The layouts --layout names, in the order WAV and FLAC keep their channels: mono, stereo, 3.0
    (L R C), quad (L R Ls Rs), 5.0, 5.1 (L R C LFE Ls Rs), 6.1 (L R C LFE Cs Ls Rs) and 7.1
    (L R C LFE Lrs Rrs Ls Rs). Also the order of a file that says nothing of its own. */
std::optional<ChannelLayout> standardLayout (int numChannels);

/** The order Vorbis defines, and Opus with it, for 1 to 8 channels (L C R Ls Rs LFE for six),
    which libsndfile's decoders keep. */
std::optional<ChannelLayout> vorbisLayout (int numChannels);

/** A layout from libsndfile's channel map (SFC_GET_CHANNEL_MAP_INFO, SF_CHANNEL_MAP_* values), or
    nothing when it names a channel it cannot place (an ambisonic or invalid entry). */
std::optional<ChannelLayout> layoutFromSndfileMap (const std::vector<int>& map);

/** --layout's value: a name of standardLayout's ("5.1", "stereo") or the channels' labels in
    the file's order, separated by commas ("L,C,R,Ls,Rs,LFE"). Sets `error` when it is neither. */
std::optional<ChannelLayout> parseLayout (const juce::String& text, juce::String& error);

} // namespace quorlen::meter
