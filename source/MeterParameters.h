// The nine read-only output meters and the momentary Reset trigger, with the texts a host
// shows for them. Included only by Quorlen.cpp: the plug-in's classes live in an anonymous
// namespace of that one translation unit, so nothing but createPluginFilter leaves the module.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace
{

//==============================================================================
/** The nine published measurements, in the order the host sees them. */
enum MeterSlot
{
    peakL, peakR, rmsL, rmsR, correlation, midRms, sideRms, holdL, holdR,
    numMeterSlots
};

constexpr const char* meterIds[numMeterSlots]   = { "peakL", "peakR", "rmsL", "rmsR", "correlation",
                                                     "midRms", "sideRms", "holdL", "holdR" };
constexpr const char* meterNames[numMeterSlots] = { "Peak L", "Peak R", "RMS L", "RMS R", "Correlation",
                                                     "Mid RMS", "Side RMS", "Hold L", "Hold R" };

/** A host passes a positive maximum length when it has only so much room for a text. */
juce::String cutToLength (const juce::String& text, int maximumStringLength)
{
    return maximumStringLength > 0 ? text.substring (0, maximumStringLength) : text;
}

/** The leading number of a text, read as the framework reads it: leading blanks skipped,
    anything after the number ignored, no number giving 0.

    The framework gathers an exponent's digits in an int, so a text such as "1e4294967297"
    overflows it and reads as 10. Any exponent of ten or more significant digits already
    means infinity or zero, so such an exponent is shortened to nine nines before the
    framework sees it; every other text reaches it unchanged. Texts come from hosts and
    from stored projects, so none of them may take the reader outside defined behaviour. */
double readLeadingNumber (const juce::String& text)
{
    constexpr std::size_t longestSafeExponent = 9;

    const char* const utf8 = text.toRawUTF8();
    const std::size_t size = std::strlen (utf8);
    std::string shortened;
    bool wasShortened = false;

    // Exponent markers, signs and digits are ASCII, and no byte of a multi-byte UTF-8
    // sequence is, so the text can be scanned byte by byte.
    for (std::size_t i = 0; i < size;)
    {
        const char c = utf8[i++];
        shortened += c;

        if (c != 'e' && c != 'E')
            continue;

        if (i < size && (utf8[i] == '+' || utf8[i] == '-'))
            shortened += utf8[i++];

        const auto digitsStart = i;

        while (i < size && utf8[i] == '0')
            ++i;

        const auto significantStart = i;

        while (i < size && utf8[i] >= '0' && utf8[i] <= '9')
            ++i;

        if (i - significantStart > longestSafeExponent)
        {
            shortened.append (longestSafeExponent, '9');
            wasShortened = true;
        }
        else
        {
            shortened.append (utf8 + digitsStart, i - digitsStart);
        }
    }

    if (! wasShortened)
        return text.getDoubleValue();

    return juce::String::fromUTF8 (shortened.data(), static_cast<int> (shortened.size())).getDoubleValue();
}

/** A level on the 0..1 display scale as dBFS: 0 reads -120.0 dBFS, 1 reads 0.0 dBFS. */
juce::String levelText (float value)
{
    const float decibels = value * 120.0f - 120.0f;
    return juce::String (decibels, 1) + " dBFS";
}

/** A correlation v = (c + 1) / 2 as the signed coefficient c with two decimals. */
juce::String formatCorrelation (float value)
{
    const float coefficient = value + value - 1.0f;
    const juce::String text (coefficient, 2);
    return coefficient > 0.0f ? "+" + text : text;
}

//==============================================================================
/** A read-only parameter through which the engine publishes one measurement.

    Only the engine writes meterValue; everything else, the host
    included, can only read it. setValue ignores what it is given, so setValueNotifyingHost
    merely tells the listeners (and through them the host) about the published value.
*/
class OutputMeter final : public juce::RangedAudioParameter
{
public:
    explicit OutputMeter (int slot)
        : juce::RangedAudioParameter (juce::ParameterID { meterIds[slot], 1 },
                                      meterNames[slot],
                                      juce::AudioProcessorParameterWithIDAttributes()
                                          .withCategory (juce::AudioProcessorParameter::outputMeter)
                                          .withAutomatable (false)
                                          .withLabel (slot == correlation ? "" : "dBFS")),
          isCorrelation (slot == correlation),
          meterValue (isCorrelation ? 0.5f : 0.0f)
    {
    }

    float getValue() const override                  { return meterValue.load (std::memory_order_acquire); }
    void setValue (float) override                   {}
    float getDefaultValue() const override           { return isCorrelation ? 0.5f : 0.0f; }

    juce::String getText (float value, int maximumStringLength) const override
    {
        return cutToLength (isCorrelation ? formatCorrelation (value) : levelText (value), maximumStringLength);
    }

    float getValueForText (const juce::String& text) const override
    {
        const auto number = static_cast<float> (readLeadingNumber (text));
        const float value = isCorrelation ? (number + 1.0f) * 0.5f : (number + 120.0f) / 120.0f;
        return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
    }

    const juce::NormalisableRange<float>& getNormalisableRange() const override { return range; }

    const bool isCorrelation;
    const juce::NormalisableRange<float> range;
    std::atomic<float> meterValue;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputMeter)
};

//==============================================================================
/** A momentary trigger: any value of 0.5 or more raises resetPending until the engine
    takes it at its next block. Its own value always reads 0, so it never stays pressed.
*/
class ResetAction final : public juce::RangedAudioParameter
{
public:
    ResetAction()
        : juce::RangedAudioParameter (juce::ParameterID { "reset", 1 }, "Reset",
                                      juce::AudioProcessorParameterWithIDAttributes().withAutomatable (false))
    {
    }

    float getValue() const override                  { return 0.0f; }
    float getDefaultValue() const override           { return 0.0f; }

    void setValue (float newValue) override
    {
        // A lower value never clears a raised flag: only the engine takes it.
        if (newValue >= 0.5f)
            resetPending.store (true);
    }

    bool isDiscrete() const override                 { return true; }
    bool isBoolean() const override                  { return true; }

    juce::String getText (float value, int maximumStringLength) const override
    {
        return cutToLength (value >= 0.5f ? "Reset" : "Ready", maximumStringLength);
    }

    float getValueForText (const juce::String& text) const override
    {
        if (text.equalsIgnoreCase ("Reset"))
            return 1.0f;

        return static_cast<float> (readLeadingNumber (text)) >= 0.5f ? 1.0f : 0.0f;
    }

    const juce::NormalisableRange<float>& getNormalisableRange() const override { return range; }

    const juce::NormalisableRange<float> range { 0.0f, 1.0f, 1.0f };
    std::atomic<bool> resetPending { false };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResetAction)
};

} // namespace
