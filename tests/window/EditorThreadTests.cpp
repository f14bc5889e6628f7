// The editor shares the processor with two other threads: the audio thread publishes the meters
// while paint reads them, and a host thread automates Peak Hold and Decay Speed and presses Reset
// while the sliders are attached to the same parameters. This test runs all three at once for a
// bounded time. Under ThreadSanitizer (tools/tsan-tests.sh) it proves the sharing race-free; in
// every build it checks that the editor and the processor come out of it consistent.
#include "unit/ProcessorFixture.h"
#include "window/EditorAccess.h"
#include "window/MessageLoop.h"

#include <atomic>
#include <cmath>
#include <iostream>
#include <thread>

using namespace quorlen_test;

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
/** Two seconds; a sanitizer run, where every paint is many times slower, may ask for longer. */
int stressMilliseconds()
{
    const auto requested = juce::SystemStats::getEnvironmentVariable ("QUORLEN_EDITOR_STRESS_MS", {}).getIntValue();
    return requested > 0 ? requested : 2000;
}

/** Audio that keeps every readout moving: level swells, phase turns, bursts and silent gaps. */
void fillBlock (juce::AudioBuffer<float>& buffer, int blockIndex)
{
    const bool silentGap = blockIndex % 23 == 0;
    const double level = 0.5 + 0.5 * std::sin (blockIndex * 0.07);
    const double phaseShift = blockIndex * 0.05;

    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const double t = (blockIndex * buffer.getNumSamples() + i) / sampleRate;
        const double angle = juce::MathConstants<double>::twoPi * 440.0 * t;
        const float left  = silentGap ? 0.0f : (float) (level * std::sin (angle));
        const float right = silentGap ? 0.0f : (float) (0.7 * level * std::sin (angle + phaseShift));
        buffer.setSample (0, i, left);
        buffer.setSample (1, i, right);
    }
}

void pressResetLikeAHost (juce::AudioProcessorParameter& reset)
{
    reset.beginChangeGesture();
    reset.setValueNotifyingHost (1.0f);
    reset.setValueNotifyingHost (0.0f);
    reset.endChangeGesture();
}

} // namespace

TEST (EditorThreads, PaintsWhileAudioAndHostThreadsChangeMetersAndParameters)
{
    auto processor = makeProcessor();
    processor->prepareToPlay (sampleRate, blockSize);

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);

    auto* peakHoldSlider = findControl<juce::Slider> (*editor, "Peak Hold");
    auto* decaySpeedSlider = findControl<juce::Slider> (*editor, "Decay Speed");
    auto* resetButton = findControl<juce::Button> (*editor, "Reset");
    ASSERT_NE (peakHoldSlider, nullptr);
    ASSERT_NE (decaySpeedSlider, nullptr);
    ASSERT_NE (resetButton, nullptr);

    std::atomic<bool> running { true };
    std::atomic<int> blocksProcessed { 0 }, hostEdits { 0 };

    std::thread audioThread ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int block = 0; running.load(); ++block)
        {
            fillBlock (buffer, block);
            processor->processBlock (buffer, midi);
            ++blocksProcessed;
        }
    });

    std::thread hostThread ([&]
    {
        juce::Random random (7);

        while (running.load())
        {
            setPlain (*processor, peakHoldIndex, random.nextFloat() * 5.0f);
            setPlain (*processor, decaySpeedIndex, 6.0f + random.nextFloat() * 66.0f);
            pressResetLikeAHost (parameter (*processor, resetIndex));
            ++hostEdits;
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    // The message thread does what a user and the window system would: full repaints, slider
    // moves, Reset clicks, and the editor's own timer and the attachments' async updates.
    juce::Random random (11);
    int paints = 0;
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) stressMilliseconds();

    while (juce::Time::getMillisecondCounter() < end)
    {
        const auto picture = renderEditor (*editor);
        ++paints;

        peakHoldSlider->setValue (random.nextFloat() * 5.0, juce::sendNotificationSync);
        decaySpeedSlider->setValue (6.0 + random.nextFloat() * 66.0, juce::sendNotificationSync);

        if (paints % 5 == 0)
            resetButton->triggerClick();

        pumpMessagesFor (2);
    }

    running.store (false);
    audioThread.join();
    hostThread.join();

    std::cout << "      " << paints << " paints, " << blocksProcessed.load() << " audio blocks, "
              << hostEdits.load() << " host edit rounds" << std::endl;
    EXPECT_GT (paints, 0);
    EXPECT_GT (blocksProcessed.load(), 0);
    EXPECT_GT (hostEdits.load(), 0);

    // Once the other threads are gone, the attachments' pending updates bring both sliders to the
    // parameters' final values, whichever thread wrote them last.
    const auto plainValue = [&] (int index)
    {
        return (double) rangedParameter (*processor, index).convertFrom0to1 (parameter (*processor, index).getValue());
    };
    const auto slidersMatchParameters = [&]
    {
        // The slider snaps in double precision, the parameter in float: compare to well within a step.
        return std::abs (peakHoldSlider->getValue() - plainValue (peakHoldIndex)) < 1.0e-4
            && std::abs (decaySpeedSlider->getValue() - plainValue (decaySpeedIndex)) < 1.0e-4;
    };
    EXPECT_TRUE (pumpMessagesUntil (slidersMatchParameters, 2000))
        << "Peak Hold slider " << peakHoldSlider->getValue() << ", Decay Speed slider " << decaySpeedSlider->getValue();

    for (int index = peakLIndex; index <= holdRIndex; ++index)
    {
        const auto value = parameter (*processor, index).getValue();
        EXPECT_TRUE (value >= 0.0f && value <= 1.0f) << "meter " << index << " reads " << value;
    }

    // The trigger never stays pressed, however many presses came from both sides.
    EXPECT_EQ (parameter (*processor, resetIndex).getValue(), 0.0f);

    editor.reset();
}
