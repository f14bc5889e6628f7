// The benchmark's reference plug-in: stereo in and out, no parameters of its own, and a
// processBlock that does nothing. The host's buffers are processed in place, so doing nothing
// passes the audio through; whatever a process call costs here is the framework's own work.
#include <juce_audio_processors/juce_audio_processors.h>

namespace
{

class PassThrough final : public juce::AudioProcessor
{
public:
    PassThrough()
        : juce::AudioProcessor (BusesProperties().withInput  ("Input",  juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override                 { return "Benchmark Pass-Through"; }

    void prepareToPlay (double, int) override                  {}
    void releaseResources() override                           {}

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override   {}
    void processBlock (juce::AudioBuffer<double>&, juce::MidiBuffer&) override  {}

    // As Quorlen answers, so that the framework takes the same paths for both.
    bool supportsDoublePrecisionProcessing() const override    { return true; }
    double getTailLengthSeconds() const override               { return 0.0; }
    bool acceptsMidi() const override                          { return false; }
    bool producesMidi() const override                         { return false; }
    bool isMidiEffect() const override                         { return false; }

    juce::AudioProcessorEditor* createEditor() override        { return nullptr; }
    bool hasEditor() const override                            { return false; }

    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    const juce::String getProgramName (int) override           { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock&) override     {}
    void setStateInformation (const void*, int) override       {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        return layouts.inputBuses.size() == 1
            && layouts.outputBuses.size() == 1
            && layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
            && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PassThrough)
};

} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new PassThrough();
}
