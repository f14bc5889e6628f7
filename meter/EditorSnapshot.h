// The plug-in's own editor, opened by the host in a window of its own and photographed from the
// X server, so the picture is what the plug-in itself painted.
#pragma once

#include "Measurement.h"
#include "Report.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace quorlen::meter
{

/** Opens the hosted plug-in's editor, waits until the plug-in has painted it and returns its
    picture. On failure returns an invalid image and says why in `problem`. Gives up at once,
    closing the editor, when `shouldStop` returns true. */
juce::Image snapshotEditor (juce::AudioPluginInstance&, juce::String& problem, const std::function<bool()>& shouldStop);

/** The editor at the input's loudest moment (see chooseEditorMoment), as a host would show it
    then. The run has passed that moment, and the plug-in keeps no history, so the input is read
    again from its start and streamed through the plug-in exactly as `measure` streamed it, in the
    same blocks, up to that moment's row; the plug-in then holds the readings it had there, and its
    editor is photographed. Should the second pass read otherwise than the run at that row, the
    picture's note says so. `input` has been read to its end by the run; `run` is how it was
    measured. */
EditorPicture snapshotEditorAtLoudestMoment (HostedPlugin&, AudioInput& input, const MeasureSettings& run,
                                             const Measurement&, const std::function<bool()>& shouldStop);

} // namespace quorlen::meter
