// Runs the JUCE message loop from a test, which owns the message thread. JUCE's own
// runDispatchLoopUntil needs modal loops compiled in, which the plug-in's configuration leaves
// off, so this calls the per-message dispatch that both message loops are built on.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace quorlen_test
{

/** Dispatches messages until `done` returns true or `timeoutMs` have passed; returns `done()`. */
inline bool pumpMessagesUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return done();

        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }

    return true;
}

/** Dispatches messages for the given time, so timers and asynchronous updates get their turn. */
inline void pumpMessagesFor (int milliseconds)
{
    pumpMessagesUntil ([] { return false; }, milliseconds);
}

} // namespace quorlen_test
