// Runs the JUCE message loop from a program that owns the message thread (quorlen-meter while it
// photographs the editor, the tests), for a while or until a condition holds, so that timers,
// asynchronous updates and window events get their turn. Header-only: it compiles against the
// JUCE of the program that includes it, the plug-in's configuration or JUCE as a VST3 host.
//
// JUCE's own MessageManager::runDispatchLoopUntil exists only with modal loops compiled in, which
// the plug-in's configuration (and the VST3 hosting's, whose context menus depend on it) leaves
// off. So the pump drives the loop the way a Linux VST3 host drives a plug-in's: on Linux every
// source of JUCE messages (the message queue, the X connection, a hosted plug-in's own) is a file
// descriptor with a callback, which JUCE lists and invokes for a host's run loop through
// LinuxEventLoopInternal, the interface its VST3 client uses for exactly that.
#pragma once

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include <poll.h>

#include <functional>
#include <vector>

namespace quorlen::hosting
{

/** Waits up to `waitMs` for any of JUCE's event sources to become ready, then delivers what each
    ready one holds. Returns false when nothing was ready. */
inline bool dispatchPendingEvents (int waitMs)
{
    std::vector<pollfd> sources;

    for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
        sources.push_back ({ fd, POLLIN, 0 });

    if (sources.empty() || ::poll (sources.data(), static_cast<nfds_t> (sources.size()), waitMs) <= 0)
        return false;

    for (const auto& source : sources)
        if (source.revents != 0)
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (source.fd);

    return true;
}

/** Dispatches messages until `done` returns true or `timeoutMs` have passed; returns `done()`. */
inline bool pumpMessagesUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    while (! done())
    {
        const auto now = juce::Time::getMillisecondCounter();

        if (now >= deadline)
            return done();

        dispatchPendingEvents (juce::jmin (1, static_cast<int> (deadline - now)));
    }

    return true;
}

/** Dispatches messages for the given time, so timers and asynchronous updates get their turn. */
inline void pumpMessagesFor (int milliseconds)
{
    pumpMessagesUntil ([] { return false; }, milliseconds);
}

} // namespace quorlen::hosting
