/*
 * Loads a VST3 bundle, proves by its parameter list and channel counts that it is the expected
 * plug-in, then sets its parameters, feeds it audio and reads its meters. Loading is the sole way
 * to get an object, so the other methods rely on the checks made there and do not repeat them.
 * Audio may be processed only after a prepare, in blocks no longer than the size given to it, and
 * a meter reading reflects the blocks processed up to then.
 */
#include "HostedPlugin.h"

namespace quorlen::meter
{

std::unique_ptr<HostedPlugin> HostedPlugin::load (const juce::File& bundle, juce::String& error)
{
    const auto path = bundle.getFullPathName();

    // True for a file or a folder, since a VST3 bundle may be either.
    if (! bundle.exists())
    {
        error = "no plug-in at " + path;
        return nullptr;
    }

    if (! bundle.hasFileExtension ("vst3"))
    {
        error = path + " is not a VST3 bundle (its name does not end in .vst3)";
        return nullptr;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format.findAllTypesForFile (descriptions, path);

    if (descriptions.isEmpty())
    {
        error = path + " does not load as a VST3 plug-in (no module or no plug-in class in it)";
        return nullptr;
    }

    juce::String message;
    // The rate and block size here only serve creation; prepare() replaces them before audio is
    // processed.
    auto instance = format.createInstanceFromDescription (*descriptions.getFirst(), 48000.0, 512, message);

    if (instance == nullptr)
    {
        error = path + " does not load as a VST3 plug-in" + (message.isNotEmpty() ? ": " + message : juce::String());
        return nullptr;
    }

    if (auto notQuorlen = checkIsQuorlen (*instance); notQuorlen.isNotEmpty())
    {
        error = path + " is not the Quorlen plug-in: " + notQuorlen;
        return nullptr;
    }

    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<HostedPlugin> (new HostedPlugin (bundle, std::move (instance)));
}

juce::String HostedPlugin::checkIsQuorlen (juce::AudioPluginInstance& instance)
{
    const auto& parameters = instance.getParameters();

    // At least this many: further parameters after the meters are accepted. It must come before
    // the loop, which indexes and dereferences without a check.
    if (parameters.size() < firstMeterParameter + numMeters)
        return "it has " + juce::String (parameters.size()) + " parameters, not the two settings, Reset and nine meters";

    for (int i = 0; i < numMeters; ++i)
    {
        const auto expected = juce::String (meterName ((Meter) i));
        const auto name = parameters[firstMeterParameter + i]->getName (128);

        if (name != expected)
            return "its parameter " + juce::String (firstMeterParameter + i) + " is '" + name + "', not the meter '" + expected + "'";
    }

    if (instance.getTotalNumInputChannels() != 2 || instance.getTotalNumOutputChannels() != 2)
        return "it is not a stereo effect";

    return {};
}

HostedPlugin::HostedPlugin (const juce::File& bundleFile, std::unique_ptr<juce::AudioPluginInstance> loaded)
    : bundle (bundleFile), instance (std::move (loaded))
{
    // An offline host: the plug-in may take its time, and says so to the plug-in as kOffline.
    instance->setNonRealtime (true);
    instance->setProcessingPrecision (juce::AudioProcessor::singlePrecision);

    // Borrowed pointers, owned by the instance and valid as long as it lives; slot i holds Meter
    // i, the order checkIsQuorlen() has confirmed.
    for (int i = 0; i < numMeters; ++i)
        meters[(size_t) i] = instance->getParameters()[firstMeterParameter + i];

    midi.ensureSize (256);
}

HostedPlugin::~HostedPlugin()
{
    instance->releaseResources();
}

juce::String HostedPlugin::setPlainValue (int parameterIndex, double plainValue)
{
    auto* parameter = instance->getParameters()[parameterIndex];

    // The plug-in's texts at both ends of the range give the range in plain units, so the check
    // follows the plug-in rather than a copy of its numbers.
    const auto lowest = parameter->getText (0.0f, 64).getDoubleValue();
    const auto highest = parameter->getText (1.0f, 64).getDoubleValue();
    // Lets a value at either end survive rounding: with a highest of 5 the slack is 5e-9, so
    // 5.000000001 passes and 5.001 is refused.
    const auto slack = 1.0e-9 * juce::jmax (1.0, std::abs (highest));

    if (plainValue < lowest - slack || plainValue > highest + slack)
        return juce::String (plainValue) + " is outside the plug-in's " + parameter->getName (64)
                 + " range, " + parameter->getText (0.0f, 64) + " to " + parameter->getText (1.0f, 64)
                 + " " + parameter->getLabel();

    // setValue takes the normalised 0 to 1 value, which the parameter derives from the text.
    parameter->setValue (parameter->getValueForText (juce::String (plainValue, 9)));
    return {};
}

juce::String HostedPlugin::describeParameter (int parameterIndex) const
{
    const auto* parameter = instance->getParameters()[parameterIndex];
    return parameter->getCurrentValueAsText() + " " + parameter->getLabel();
}

void HostedPlugin::prepare (double sampleRate, int maximumBlockSize)
{
    // JUCE's host skips activation when the rate and block size are unchanged; releasing first
    // makes every file start from a freshly prepared plug-in, whatever came before it.
    instance->releaseResources();
    instance->prepareToPlay (sampleRate, maximumBlockSize);
}

void HostedPlugin::process (float* const* stereo, int numSamples)
{
    // Wraps the caller's channels without copying, so the plug-in works directly on their memory.
    juce::AudioBuffer<float> buffer (stereo, 2, numSamples);
    // Drops events the plug-in may have left in the last block, which would otherwise be fed back
    // to it.
    midi.clear();
    instance->processBlock (buffer, midi);
}

Reading HostedPlugin::readMeters() const noexcept
{
    Reading reading;

    // These are normalised values, 0 to 1, not plain units.
    for (size_t i = 0; i < meters.size(); ++i)
        reading.values[i] = meters[i]->getValue();

    return reading;
}

} // namespace quorlen::meter
