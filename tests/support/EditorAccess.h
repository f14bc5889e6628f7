// Reaching the editor as a user or an accessibility client does: its controls by name among its
// children, and its picture as the screen would get it.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace quorlen::test
{

/** Deletes an editor the way a plug-in client does when its host closes the window: the
    processor is told first, so it never names an editor that is gone (the editor's destructor
    asserts this). */
struct EditorDeleter
{
    void operator() (juce::AudioProcessorEditor* editor) const noexcept
    {
        if (editor == nullptr)
            return;

        editor->processor.editorBeingDeleted (editor);
        delete editor;
    }
};

/** An editor owned as a host owns the view it opened. */
using OwnedEditor = std::unique_ptr<juce::AudioProcessorEditor, EditorDeleter>;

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

} // namespace quorlen::test
