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
constexpr int maximumSettingsNames = 256;      // element and attribute names; the settings have three
constexpr int maximumSettingsBytes = 1 << 16;  // far beyond any settings this plug-in writes

/** Reads a settings text through once, step by step, and tells whether it keeps to the plain
    XML this plug-in writes, shallow enough to parse.

    The framework's XML reader is not safe on everything a corrupted or hostile project file can
    hold: it recurses once per nesting level (tens of thousands of levels overflow the stack of
    the thread restoring the state), it can loop for ever or recurse through DTD entities, and it
    steps past the end of invalid UTF-8. Its references are fragile too: after an ampersand it
    searches the rest of the text for a semicolon, so an unclosed reference swallows tags and
    lets it read on past the root element, and a character reference cut off by the end of the
    text makes it step past that end. So before the reader sees a text, it must be: well-formed
    UTF-8 without ASCII control characters, an optional leading declaration, then elements, attributes in
    quotes, character data, comments and CDATA between elements (no DOCTYPE, no processing
    instructions), every tag, value, comment and reference complete, every element closed, and
    no more than a few levels deep.

    Each step starts at its construct and either moves past all of it or refuses the text.
*/
class PlainXmlScanner
{
public:
    PlainXmlScanner (const char* text, std::size_t length) noexcept
        : p (text), end (static_cast<const char*> (std::memchr (text, 0, length)))
    {
        if (end == nullptr)
            end = text + length;     // the reader stops at the first zero byte, so the scan does too
    }

    bool isPlainAndShallow() noexcept
    {
        if (! isWellFormedUtf8())
            return false;

        skipLeadingWhitespace();

        if (startsWith ("<?xml") && ! skipDeclaration())
            return false;

        while (p < end)
        {
            if (! isPlainCharacter (*p))
                return false;

            if (*p == '&')
            {
                if (! skipReference())
                    return false;
            }
            else if (*p != '<')
            {
                ++p;     // character data
            }
            else if (startsWith ("<!--") || startsWith ("<![CDATA["))
            {
                if (! skipCommentOrCData())
                    return false;
            }
            else if (! skipTag())
            {
                return false;
            }
        }

        return depth == 0;
    }

private:
    enum class TagKind { opening, closing, empty };

    const char* p;
    const char* end;
    int depth = 0;
    int names = 0;

    /** Every byte from 0x80 up belongs to a whole multi-byte character (checked first), so it
        is text wherever it stands and can never be taken for markup. */
    static bool isPlainCharacter (char c) noexcept
    {
        const auto byte = static_cast<unsigned char> (c);
        return (byte >= 0x20 && byte != 0x7f) || c == '\t' || c == '\n' || c == '\r';
    }

    /** Strictly well-formed UTF-8: each lead byte followed by exactly the continuation bytes it
        announces, each of them 10xxxxxx, and no overlong form, surrogate or code point above
        U+10FFFF. A loose check is not enough: the reader takes as many bytes as the lead byte
        announces whatever they are, so a lead byte before a quote or a '<' would hide it from
        the reader and not from this scan, and one at the end of the text leads the reader past it. */
    bool isWellFormedUtf8() const noexcept
    {
        for (auto* q = reinterpret_cast<const unsigned char*> (p), * const last = reinterpret_cast<const unsigned char*> (end); q < last;)
        {
            const unsigned char lead = *q++;

            if (lead < 0x80)
                continue;

            // The continuation bytes a lead byte announces, and the range its first one must lie
            // in to rule out overlong forms, surrogates and code points above U+10FFFF.
            int continuations = 0;
            unsigned char firstLow = 0x80, firstHigh = 0xbf;

            if (lead >= 0xc2 && lead <= 0xdf)       continuations = 1;
            else if (lead == 0xe0)                  { continuations = 2; firstLow = 0xa0; }
            else if (lead >= 0xe1 && lead <= 0xec)  continuations = 2;
            else if (lead == 0xed)                  { continuations = 2; firstHigh = 0x9f; }
            else if (lead >= 0xee && lead <= 0xef)  continuations = 2;
            else if (lead == 0xf0)                  { continuations = 3; firstLow = 0x90; }
            else if (lead >= 0xf1 && lead <= 0xf3)  continuations = 3;
            else if (lead == 0xf4)                  { continuations = 3; firstHigh = 0x8f; }
            else                                    return false;

            if (last - q < continuations || *q < firstLow || *q > firstHigh)
                return false;

            for (int i = 0; i < continuations; ++i, ++q)
                if ((*q & 0xc0) != 0x80)
                    return false;
        }

        return true;
    }

    bool startsWith (const char* prefix) const noexcept
    {
        const auto prefixLength = std::strlen (prefix);
        return static_cast<std::size_t> (end - p) >= prefixLength && std::memcmp (p, prefix, prefixLength) == 0;
    }

    void skipLeadingWhitespace() noexcept
    {
        while (p < end && juce::CharacterFunctions::isWhitespace (*p))
            ++p;
    }

    /** Moves past plain characters up to and including `terminator`. */
    bool skipPastTerminator (const char* terminator) noexcept
    {
        for (; ! startsWith (terminator); ++p)
            if (p == end || ! isPlainCharacter (*p))
                return false;

        p += std::strlen (terminator);
        return true;
    }

    /** "<?xml ... ?>", only at the start of the text. */
    bool skipDeclaration() noexcept
    {
        p += std::strlen ("<?xml");
        return skipPastTerminator ("?>");
    }

    /** A comment or CDATA section. Its terminator is looked for after the whole opener, as the
        reader does: in "<!-->" the comment is still open. */
    bool skipCommentOrCData() noexcept
    {
        const bool isComment = startsWith ("<!--");
        p += std::strlen (isComment ? "<!--" : "<![CDATA[");
        return skipPastTerminator (isComment ? "-->" : "]]>");
    }

    /** A reference the reader expands in place: one of the five predefined entities (the reader
        ignores their case), or a character reference as short as the reader takes it, each with
        its semicolon. It is what the framework's writer produces. */
    bool skipReference() noexcept
    {
        ++p;     // the ampersand
        return skipPredefinedEntity() || skipCharacterReference();
    }

    bool skipPredefinedEntity() noexcept
    {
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

        return false;
    }

    bool skipCharacterReference() noexcept
    {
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
    }

    /** An opening, closing or empty element's tag, attributes included, and the nesting it
        leaves. No other markup (DOCTYPE, processing instructions) is allowed. */
    bool skipTag() noexcept
    {
        ++p;     // the '<'

        if (p == end || *p == '!' || *p == '?')
            return false;

        TagKind kind = (*p == '/') ? TagKind::closing : TagKind::opening;

        if (kind == TagKind::opening && ! countName())
            return false;

        for (;; ++p)
        {
            if (p == end || *p == '<' || ! isPlainCharacter (*p))
                return false;

            if (*p == '"' || *p == '\'')
            {
                if (! countName() || ! skipQuotedValue())     // each value has its attribute's name
                    return false;
            }
            else if (*p == '>')
            {
                if (kind == TagKind::opening && p[-1] == '/')
                    kind = TagKind::empty;

                ++p;
                break;
            }
        }

        return followNesting (kind);
    }

    /** One more element or attribute name. The reader keeps every distinct name in the
        framework's global string pool, a sorted array that each new name is inserted into and
        that keeps it after the restore: a chunk of many distinct names takes the restore about a
        second, and every later one longer. */
    bool countName() noexcept
    {
        return ++names <= maximumSettingsNames;
    }

    /** An attribute value up to its closing quote, which stays for the tag's scan to pass. */
    bool skipQuotedValue() noexcept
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

        return p != end;
    }

    /** Every closing tag has its element, and no element, empty ones included, lies deeper
        than the settings could ever need. */
    bool followNesting (TagKind kind) noexcept
    {
        if (kind == TagKind::closing)
            return --depth >= 0;

        if (depth + 1 > maximumSettingsDepth)
            return false;

        if (kind == TagKind::opening)
            ++depth;

        return true;
    }
};

bool isPlainShallowXml (const char* text, std::size_t length) noexcept
{
    return PlainXmlScanner (text, length).isPlainAndShallow();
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
