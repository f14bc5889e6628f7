// quorlen_editor_snapshot <scene> <output.png>
//
// Plays a scene of EditorScene.h through a processor made by createPluginFilter and writes its
// editor, painted offscreen at scale 1, as a PNG. Exit status 0 on success, 1 on bad arguments,
// 2 when the PNG cannot be written.
#include "EditorAccess.h"
#include "EditorScene.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>
#include <memory>

namespace
{

void playScene (juce::AudioProcessor& processor, quorlen::test::scene::Scene scene)
{
    using namespace quorlen::test::scene;

    processor.prepareToPlay (sampleRate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int block = 0; block < numBlocks; ++block)
    {
        fillSceneBlock (scene, block, buffer.getWritePointer (0), buffer.getWritePointer (1), blockSize);
        processor.processBlock (buffer, midi);
    }
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream (file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

} // namespace

int main (int argc, char** argv)
{
    quorlen::test::scene::Scene scene {};

    if (argc != 3 || ! quorlen::test::scene::parseScene (argv[1], scene))
    {
        std::cerr << "usage: quorlen_editor_snapshot typical|steady <output.png>\n";
        return 1;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    playScene (*processor, scene);

    juce::Image picture;
    {
        quorlen::test::OwnedEditor editor (processor->createEditorIfNeeded());
        picture = quorlen::test::renderEditor (*editor);
    }

    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[2]));

    if (! writePng (picture, output))
    {
        std::cerr << "quorlen_editor_snapshot: cannot write " << output.getFullPathName() << "\n";
        return 2;
    }

    return 0;
}
