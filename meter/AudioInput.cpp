#include "AudioInput.h"
#include "AudioHeaders.h"
#include "AudioInputSource.h"
#include "DemoSignal.h"
#include "Mpg123Decoder.h"
#include "SndfileDecoder.h"
#include "StreamSpool.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlen::meter
{

juce::String formatTime (double seconds)
{
    const auto totalMs = (juce::int64) std::llround (juce::jmax (0.0, seconds) * 1000.0);
    return juce::String (totalMs / 60000) + ":" + juce::String ((totalMs / 1000) % 60).paddedLeft ('0', 2)
             + "." + juce::String (totalMs % 1000).paddedLeft ('0', 3);
}

namespace
{
std::optional<ChannelPair> chooseChannels (int numChannels, std::optional<ChannelPair> requested,
                                           const std::optional<ChannelLayout>& layout, juce::String& error,
                                           juce::StringArray& notes)
{
    if (requested)
    {
        const auto highest = juce::jmax (requested->first, requested->second);

        if (highest > numChannels)
        {
            error = "has " + juce::String (numChannels) + (numChannels == 1 ? " channel" : " channels")
                      + "; --channels asks for channel " + juce::String (highest);
            return {};
        }

        if (numChannels > 2 || requested->first != 1 || requested->second != 2)
            notes.add ("measuring channel " + juce::String (requested->first) + " as left and channel "
                         + juce::String (requested->second) + " as right, of " + juce::String (numChannels));

        return requested;
    }

    if (numChannels == 1)
    {
        notes.add ("mono: its one channel is fed to both of the plug-in's inputs");
        return ChannelPair { 1, 1 };
    }

    if (numChannels == 2)
        return ChannelPair { 1, 2 };

    // Of a surround file the plug-in measures the front pair; the loudness counts every channel.
    if (layout && layout->indexOf (Speaker::left) >= 0 && layout->indexOf (Speaker::right) >= 0)
    {
        const ChannelPair front { layout->indexOf (Speaker::left) + 1, layout->indexOf (Speaker::right) + 1 };
        notes.add ("measuring L and R (channels " + juce::String (front.first) + " and " + juce::String (front.second)
                     + " of " + juce::String (numChannels) + ") with the plug-in; --channels A,B picks another pair");
        return front;
    }

    error = "has " + juce::String (numChannels) + " channels" + (layout ? " and no front left and right" : " in no standard layout")
              + "; pick the two to measure with --channels A,B, and name the layout with --layout for its loudness";
    return {};
}
} // namespace

//==============================================================================
std::unique_ptr<AudioInput> AudioInput::openNamed (const juce::String& name, const ChannelChoice& requested,
                                                   juce::String& error, const std::function<bool()>& shouldStop)
{
    if (name != "-")
        return openFile (juce::File::getCurrentWorkingDirectory().getChildFile (name), requested, error, shouldStop);

    if (::isatty (STDIN_FILENO))
    {
        error = "standard input is a terminal; pipe or redirect the audio into it";
        return nullptr;
    }

    const auto fd = ::fcntl (STDIN_FILENO, F_DUPFD_CLOEXEC, 0);

    if (fd < 0)
    {
        error = "standard input cannot be read: " + systemError (errno);
        return nullptr;
    }

    auto source = makeSeekable (std::make_unique<Source> (fd), error, shouldStop);
    return source != nullptr ? open (std::move (source), requested, error) : nullptr;
}

std::unique_ptr<AudioInput> AudioInput::openFile (const juce::File& file, const ChannelChoice& requested,
                                                  juce::String& error, const std::function<bool()>& shouldStop)
{
    auto source = openSource (file.getFullPathName().toRawUTF8(), error, shouldStop);

    if (source != nullptr)
        source = makeSeekable (std::move (source), error, shouldStop);

    return source != nullptr ? open (std::move (source), requested, error) : nullptr;
}

std::unique_ptr<AudioInput> AudioInput::open (std::unique_ptr<Source> source, const ChannelChoice& requested,
                                              juce::String& error)
{
    struct stat status {};
    const auto fileSize = ::fstat (source->fd, &status) == 0 ? (juce::int64) status.st_size : 0;

    if (fileSize == 0)
    {
        error = "is empty";
        return nullptr;
    }

    AudioFormatFacts facts;
    juce::StringArray notes;
    std::unique_ptr<Decoder> decoder;
    SndfileOpening opening;

    if (! startsWithMpegAudio (HeaderBytes (source->fd, fileSize)))
    {
        opening = openWithSndfile (source->fd);

        if (opening.file == nullptr)
        {
            error = whyNotOpened (opening);
            return nullptr;
        }

        facts = factsOf (opening.info);
        facts.layout = layoutOf (opening.file.get(), opening.info);

        // Before anything is read or allocated: what is sized from the header must be believable.
        if (error = checkRate (facts.sampleRate); error.isNotEmpty())
            return nullptr;
    }

    if (opening.file == nullptr || (opening.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
    {
        opening.file.reset();
        decoder = openMpg123Decoder (source->fd, promisedMpegFrames (HeaderBytes (source->fd, fileSize)), facts, error);

        if (decoder == nullptr)
            return nullptr;
    }
    else
    {
        // An Ogg stream's length comes from its last page; a stream cut short has none.
        if (opening.info.frames == SF_COUNT_MAX)
        {
            error = (opening.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG
                      ? "truncated: the Ogg stream stops before its last page"
                      : "truncated or damaged: the file does not say where its audio ends";
            return nullptr;
        }

        if (error = checkPromisedLength (source->fd, fileSize, opening.info, notes); error.isNotEmpty())
            return nullptr;

        decoder = makeSndfileDecoder (std::move (opening.file), opening.info);
    }

    if (facts.lengthInFrames <= 0)
    {
        error = "holds no audio";
        return nullptr;
    }

    if (error = checkHeaderPromises (facts); error.isNotEmpty())
        return nullptr;

    if (requested.layout)
    {
        if (requested.layout->size() != facts.numChannels)
        {
            error = "has " + juce::String (facts.numChannels) + (facts.numChannels == 1 ? " channel" : " channels")
                      + "; --layout " + requested.layout->name() + " names " + juce::String (requested.layout->size());
            return nullptr;
        }

        facts.layout = requested.layout;
    }
    else if (! facts.layout || facts.layout->size() != facts.numChannels)
    {
        // MPEG audio is mono or stereo, in the standard order.
        facts.layout = standardLayout (facts.numChannels);
    }

    const auto channels = chooseChannels (facts.numChannels, requested.pair, facts.layout, error, notes);

    if (! channels)
        return nullptr;

    return std::unique_ptr<AudioInput> (new AudioInput (std::move (source), std::move (decoder), facts, *channels, notes));
}

std::unique_ptr<AudioInput> AudioInput::openDemo()
{
    auto source = std::make_unique<Source> (renderDemoSignalAsWav());
    auto opening = openWithSndfile (*source);
    jassert (opening.file != nullptr);

    auto facts = factsOf (opening.info);
    facts.layout = standardLayout (facts.numChannels);
    juce::StringArray notes;

    for (const auto& passage : demoPassages())
        notes.add (formatTime (passage.startSeconds) + " " + passage.description);

    return std::unique_ptr<AudioInput> (new AudioInput (std::move (source), makeSndfileDecoder (std::move (opening.file), opening.info),
                                                        facts, ChannelPair { 1, 2 }, notes));
}

AudioInput::AudioInput (std::unique_ptr<Source> s, std::unique_ptr<Decoder> d, AudioFormatFacts f, ChannelPair pair,
                        juce::StringArray n)
    : source (std::move (s)), decoder (std::move (d)), facts (std::move (f)), channels (pair), notes (std::move (n)),
      // A quarter of a million samples at most per read, whatever the number of channels.
      framesPerRead (juce::jmax (1, 262144 / juce::jmax (1, facts.numChannels)))
{
    interleaved.resize ((size_t) framesPerRead * (size_t) facts.numChannels);
}

AudioInput::~AudioInput() = default;

juce::String AudioInput::describe() const
{
    const auto channelText = facts.numChannels == 1 ? juce::String ("mono")
                           : facts.numChannels == 2 ? juce::String ("stereo")
                           : juce::String (facts.numChannels) + " channels"
                               + (facts.layout ? " (" + facts.layout->name() + ", from " + meter::describe (facts.layout->source) + ")"
                                               : juce::String());

    return facts.container + (facts.encoding.isNotEmpty() ? ", " + facts.encoding : juce::String()) + ", "
             + hertz (facts.sampleRate) + " Hz, " + channelText + ", "
             + formatTime ((double) facts.lengthInFrames / facts.sampleRate);
}

juce::String AudioInput::rewind()
{
    if (! decoder->rewind())
        return "cannot go back to its start: " + decoder->readError();

    position = 0;
    return {};
}

juce::String AudioInput::readNext (float* const* stereo, int numSamples, float* const* everyChannel)
{
    const auto numChannels = (size_t) facts.numChannels;
    const auto left = (size_t) channels.first - 1;
    const auto right = (size_t) channels.second - 1;

    for (int done = 0; done < numSamples;)
    {
        const auto wanted = juce::jmin (framesPerRead, numSamples - done);
        const auto numRead = juce::jlimit (0, wanted, decoder->read (interleaved.data(), wanted));

        for (int i = 0; i < numRead; ++i)
        {
            stereo[0][done + i] = interleaved[(size_t) i * numChannels + left];
            stereo[1][done + i] = interleaved[(size_t) i * numChannels + right];
        }

        if (everyChannel != nullptr)
            for (size_t c = 0; c < numChannels; ++c)
                for (int i = 0; i < numRead; ++i)
                    everyChannel[c][done + i] = interleaved[(size_t) i * numChannels + c];

        done += numRead;
        position += numRead;

        // Never the rest as silence: a file cut short while it is read, or a decoder that gives up.
        if (numRead < wanted)
        {
            // A cut Ogg stream has no last page and a cut MPEG stream fewer frames than its
            // header promises, both refused when opened; so a stream of either that stops now
            // is damaged. libsndfile's FLAC reader stops alike at a cut and at damage.
            const auto why = decoder->readError();
            const auto cutIsCaughtAtOpening = facts.container.startsWith ("Ogg") || facts.container.startsWith ("MP")
                                           || facts.container.startsWith ("MPEG");
            return juce::String (cutIsCaughtAtOpening ? "damaged" : "damaged or truncated") + ": decoding stops at " + formatTime ((double) position / facts.sampleRate)
                     + " of " + formatTime ((double) facts.lengthInFrames / facts.sampleRate)
                     + (why.isNotEmpty() ? " (" + why + ")" : juce::String());
        }
    }

    return {};
}

} // namespace quorlen::meter
