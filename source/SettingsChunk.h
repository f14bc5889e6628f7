// The settings chunk a host stores in its project: the framework's binary XML wrapper around
// <QuorlenSettings holdSeconds="H" decayDbPerSecond="D"/>. A stored chunk is outside input
// (a project file can be edited or corrupted), so reading it must survive anything.
// Included only by Quorlen.cpp.
#pragma once

#include "QuorlenProcessor.h"

namespace
{

constexpr int settingsMagic = 0x21324356;      // the framework's tag for a binary XML chunk
constexpr int maximumSettingsDepth = 16;       // the settings are one element; a few levels of children are tolerated
constexpr int maximumSettingsBytes = 1 << 20;  // far beyond any settings this plug-in writes

/** The deepest element nesting in an XML text, never less than the parser would see.

    The framework's parser recurses once per level, so a chunk of tens of thousands of nested
    elements overflows the stack of whatever thread restores the state. Comments, CDATA,
    declarations and quoted attribute values are skipped, since a '<' or '</' inside them
    does not open or close an element.
*/
int deepestNesting (const char* text, std::size_t length) noexcept
{
    const char* p = text;
    const char* const end = text + length;
    const auto startsWith = [&] (const char* s) { return std::strncmp (p, s, std::strlen (s)) == 0; };
    const auto skipPast = [&] (const char* terminator)
    {
        const auto terminatorLength = std::strlen (terminator);
        while (p < end && ! (static_cast<std::size_t> (end - p) >= terminatorLength && std::strncmp (p, terminator, terminatorLength) == 0))
            ++p;
        p = std::min (end, p + terminatorLength);
    };

    int depth = 0, deepest = 0;

    while (p < end)
    {
        if (*p != '<')                                   { ++p; continue; }

        const auto remaining = static_cast<std::size_t> (end - p);

        if (remaining >= 4 && startsWith ("<!--"))          { p += 4; skipPast ("-->"); }
        else if (remaining >= 9 && startsWith ("<![CDATA[")) { p += 9; skipPast ("]]>"); }
        else if (remaining >= 2 && startsWith ("<?"))        { p += 2; skipPast ("?>"); }
        else if (remaining >= 2 && startsWith ("<!"))        { p += 2; skipPast (">"); }
        else if (remaining >= 2 && startsWith ("</"))        { --depth; p += 2; skipPast (">"); }
        else
        {
            deepest = std::max (deepest, ++depth);
            char previous = 0;

            for (++p; p < end && *p != '>'; ++p)
            {
                if (*p == '"' || *p == '\'')
                {
                    const char quote = *p++;
                    while (p < end && *p != quote)
                        ++p;
                }

                previous = *p;
            }

            if (previous == '/')
                --depth;

            if (p < end)
                ++p;
        }
    }

    return deepest;
}

/** Whether a chunk is small and shallow enough to hand to the XML parser. Chunks without
    the binary XML header pass: the framework refuses those itself without parsing them.
*/
bool isSafeToParse (const void* data, int sizeInBytes) noexcept
{
    if (data == nullptr)
        return false;

    if (sizeInBytes <= 8)
        return true;

    if (sizeInBytes > maximumSettingsBytes)
        return false;

    const auto* bytes = static_cast<const char*> (data);

    if (static_cast<int> (juce::ByteOrder::littleEndianInt (bytes)) != settingsMagic)
        return true;

    const auto declaredLength = static_cast<int> (juce::ByteOrder::littleEndianInt (bytes + 4));

    if (declaredLength <= 0)
        return true;

    const auto textLength = static_cast<std::size_t> (std::min (declaredLength, sizeInBytes - 8));
    return deepestNesting (bytes + 8, textLength) <= maximumSettingsDepth;
}

/** Sets a parameter from a stored plain value: ignored when not finite, clamped to the
    range, snapped to its step, and always announced to the listeners. */
void applyPlainValue (juce::RangedAudioParameter* parameter, double value)
{
    if (! std::isfinite (value))
        return;

    const auto& range = parameter->getNormalisableRange();

    if (value < static_cast<double> (range.start))
        value = static_cast<double> (range.start);
    else if (value > static_cast<double> (range.end))
        value = static_cast<double> (range.end);

    parameter->setValueNotifyingHost (parameter->convertTo0to1 (static_cast<float> (value)));
}

//==============================================================================
void Quorlen::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement settings ("QuorlenSettings");
    settings.setAttribute ("holdSeconds", static_cast<double> (peakHoldParam->get()));
    settings.setAttribute ("decayDbPerSecond", static_cast<double> (decaySpeedParam->get()));
    copyXmlToBinary (settings, destData);
}

void Quorlen::setStateInformation (const void* data, int sizeInBytes)
{
    if (! isSafeToParse (data, sizeInBytes))
        return;

    const auto settings = getXmlFromBinary (data, sizeInBytes);

    if (settings == nullptr || ! settings->hasTagName ("QuorlenSettings"))
        return;

    applyPlainValue (peakHoldParam,   settings->getDoubleAttribute ("holdSeconds", 1.0));
    applyPlainValue (decaySpeedParam, settings->getDoubleAttribute ("decayDbPerSecond", 24.0));
}

} // namespace
