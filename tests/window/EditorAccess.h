// Reaching the editor as a user or an accessibility client does: its controls by name among its
// children, and its picture as the screen would get it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorlen_test
{

/** The editor's direct child of type ComponentType whose name or accessible title is `name`. */
template <typename ComponentType>
ComponentType* findControl (juce::Component& editor, const juce::String& name)
{
    for (auto* child : editor.getChildren())
        if (child->getName() == name || child->getTitle() == name)
            if (auto* control = dynamic_cast<ComponentType*> (child))
                return control;

    return nullptr;
}

/** The whole editor, children included, painted into an opaque image at scale 1. */
inline juce::Image renderEditor (juce::Component& editor)
{
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());

    {
        juce::Graphics g (image);
        editor.paintEntireComponent (g, true);
    }

    return image;
}

} // namespace quorlen_test
