// The plug-in's own editor, opened by the host in a window of its own and photographed from the
// X server, so the picture is what the plug-in itself painted.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace quorlen::meter
{

/** Opens the hosted plug-in's editor, waits until the plug-in has painted it and returns its
    picture. On failure returns an invalid image and says why in `problem`. Gives up at once,
    closing the editor, when `shouldStop` returns true. */
juce::Image snapshotEditor (juce::AudioPluginInstance&, juce::String& problem, const std::function<bool()>& shouldStop);

} // namespace quorlen::meter
