// The report picture: the meters over time, above the plug-in's editor at the end of the input.
#pragma once

#include "Outputs.h"

#include <juce_graphics/juce_graphics.h>

namespace quorlen::meter
{

/** Levels in dBFS and the correlation with its phase bands, drawn from every block's reading,
    above `editor`. When the editor could not be photographed, `editor` is invalid and
    `editorProblem` says why; the picture then says so in the editor's place. */
juce::Image drawReport (const Measurement&, const RunSettings&, const juce::Image& editor,
                        const juce::String& editorProblem);

/** Where the report of one of several inputs goes: FILE-<input name>.png beside FILE.png,
    with a number added when two inputs share a name. */
juce::File reportFileFor (const juce::File& reportFile, const juce::String& inputName, juce::StringArray& namesUsed);

} // namespace quorlen::meter
