// The settings chunk a host stores in its project: the framework's binary XML wrapper around
// <QuorlenSettings holdSeconds="H" decayDbPerSecond="D"/>. A stored chunk is outside input
// (a project file can be edited or corrupted), so reading it must survive anything.
// Included only by Quorlen.cpp.
#pragma once

#include "MeasurementEngine.h"
#include "QuorlenProcessor.h"
#include "UserSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace
{

constexpr int settingsMagic = 0x21324356;      // the framework's tag for a binary XML chunk
constexpr int maximumSettingsDepth = 16;       // the settings are one element; a few levels of children are tolerated
constexpr int maximumSettingsBytes = 1 << 20;  // far beyond any settings this plug-in writes

/** Whether a settings text keeps to the plain XML this plug-in writes, shallow enough to parse.

    The framework's XML reader is not safe on everything a corrupted or hostile project file can
    hold: it recurses once per nesting level (tens of thousands of levels overflow the stack of
    the thread restoring the state), it can loop for ever or recurse through DTD entities, and it
    steps past the end of invalid UTF-8. Its references are fragile too: after an ampersand it
    searches the rest of the text for a semicolon, so an unclosed reference swallows tags and
    lets it read on past the root element, and a character reference cut off by the end of the
    text makes it step past that end. So before the reader sees a text, it must be: ASCII
    without control characters, an optional leading declaration, then elements, attributes in
    quotes, character data, comments and CDATA between elements (no DOCTYPE, no processing
    instructions), every tag, value, comment and reference complete, every element closed, and
    no more than a few levels deep.
*/
bool isPlainShallowXml (const char* text, std::size_t length) noexcept
{
    const char* p = text;
    const char* end = static_cast<const char*> (std::memchr (text, 0, length));

    if (end == nullptr)
        end = text + length;     // the reader stops at the first zero byte, so this check does too

    const auto isPlainCharacter = [] (char c)
    {
        const auto byte = static_cast<unsigned char> (c);
        return (byte >= 0x20 && byte < 0x7f) || c == '\t' || c == '\n' || c == '\r';
    };

    const auto startsWith = [&] (const char* prefix)
    {
        const auto prefixLength = std::strlen (prefix);
        return static_cast<std::size_t> (end - p) >= prefixLength && std::memcmp (p, prefix, prefixLength) == 0;
    };

    // A reference the reader expands in place: one of the five predefined entities (the reader
    // ignores their case), or a character reference as short as the reader takes it, each with
    // its semicolon. It is what the framework's writer produces; p is at the ampersand.
    const auto skipReference = [&]
    {
        ++p;

        for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        {
            const auto nameLength = std::strlen (name);
            bool matches = static_cast<std::size_t> (end - p) >= nameLength;

            for (std::size_t i = 0; matches && i < nameLength; ++i)
                matches = juce::CharacterFunctions::toLowerCase (static_cast<unsigned char> (p[i])) == static_cast<juce::juce_wchar> (name[i]);

            if (matches)
            {
                p += nameLength;
                return true;
            }
        }

        if (p == end || *p++ != '#')
            return false;

        const bool isHex = (p < end && (*p == 'x' || *p == 'X'));
        const int longestCode = isHex ? 8 : 12;
        int digits = 0;

        for (p += isHex ? 1 : 0; p < end && digits <= longestCode; ++p, ++digits)
            if (isHex ? juce::CharacterFunctions::getHexDigitValue (static_cast<unsigned char> (*p)) < 0
                      : ! juce::CharacterFunctions::isDigit (*p))
                break;

        if (digits == 0 || digits > longestCode || p == end || *p != ';')
            return false;

        ++p;
        return true;
    };

    while (p < end && juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    if (startsWith ("<?xml"))
    {
        for (p += 5; ! startsWith ("?>"); ++p)
            if (p == end || ! isPlainCharacter (*p))
                return false;

        p += 2;
    }

    int depth = 0;

    while (p < end)
    {
        if (! isPlainCharacter (*p))
            return false;

        if (*p == '&')
        {
            if (! skipReference())
                return false;

            continue;
        }

        if (*p++ != '<')
            continue;

        if (startsWith ("!--") || startsWith ("![CDATA["))
        {
            // The terminator is looked for after the whole opener, as the reader does: in
            // "<!-->" the comment is still open.
            const bool isComment = (p[1] == '-');
            const char* terminator = isComment ? "-->" : "]]>";

            for (p += isComment ? 3 : 8; ! startsWith (terminator); ++p)
                if (p == end || ! isPlainCharacter (*p))
                    return false;

            p += 3;
            continue;
        }

        if (p == end || *p == '!' || *p == '?')
            return false;

        const bool isClosingTag = (*p == '/');
        bool isEmptyElement = false;

        for (;; ++p)
        {
            if (p == end || *p == '<' || ! isPlainCharacter (*p))
                return false;

            if (*p == '"' || *p == '\'')
            {
                const char quote = *p;

                for (++p; p < end && *p != quote;)
                {
                    if (*p == '&')
                    {
                        if (! skipReference())
                            return false;
                    }
                    else if (*p == '<' || ! isPlainCharacter (*p))
                    {
                        return false;
                    }
                    else
                    {
                        ++p;
                    }
                }

                if (p == end)
                    return false;
            }
            else if (*p == '>')
            {
                isEmptyElement = (p[-1] == '/');
                ++p;
                break;
            }
        }

        if (isClosingTag)
        {
            if (--depth < 0)
                return false;
        }
        else if (depth + 1 > maximumSettingsDepth)
        {
            return false;
        }
        else if (! isEmptyElement)
        {
            ++depth;
        }
    }

    return depth == 0;
}

/** Whether a chunk may be handed to the framework's XML reader. Chunks without the binary XML
    header pass: the framework refuses those itself without parsing them.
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
    return isPlainShallowXml (bytes + 8, textLength);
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

/** An attribute's number, or the fallback when the element has no attribute of exactly
    that name. */
double readNumberAttribute (const juce::XmlElement& element, juce::StringRef name, double fallback)
{
    return element.hasAttribute (name) ? readLeadingNumber (element.getStringAttribute (name)) : fallback;
}

//==============================================================================
void Quorlen::getStateInformation (juce::MemoryBlock& destData)
{
    // What the engine uses, which differs from the stored value only when a host has left a
    // setting at NaN: then the default is saved, as the framework's number writer cannot take NaN.
    juce::XmlElement settings ("QuorlenSettings");
    settings.setAttribute (peakHoldSetting.stateKey, usableSetting (*peakHoldParam));
    settings.setAttribute (decaySpeedSetting.stateKey, usableSetting (*decaySpeedParam));
    copyXmlToBinary (settings, destData);
}

void Quorlen::setStateInformation (const void* data, int sizeInBytes)
{
    if (! isSafeToParse (data, sizeInBytes))
        return;

    const auto settings = getXmlFromBinary (data, sizeInBytes);

    // Any capitalisation of the tag has always loaded, and projects may hold one; compared by
    // hand because hasTagName asserts on a match that differs in case.
    if (settings == nullptr || ! settings->getTagName().equalsIgnoreCase ("QuorlenSettings"))
        return;

    applyPlainValue (peakHoldParam,   readNumberAttribute (*settings, peakHoldSetting.stateKey, peakHoldSetting.defaultValue));
    applyPlainValue (decaySpeedParam, readNumberAttribute (*settings, decaySpeedSetting.stateKey, decaySpeedSetting.defaultValue));
}

} // namespace
