// Runs a piece of work on a thread with a small stack, as hosts restore state on worker threads
// whose stacks can be far smaller than the main thread's 8 MiB: a reader that recurses once per
// nesting level of its input overflows such a stack long before the main thread's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quorlen::test
{

/** The restoring thread's stack in the tests and the fuzzers: 256 KiB. */
constexpr std::size_t restoringStackBytes = 256 * 1024;

enum class ThreadRun
{
    returned,       // the work ran to its end
    stillRunning,   // the patience ran out first; the thread is left behind with its own copy of the work
    notStarted      // no thread of that stack size could be made
};

/** Runs `work` on a new thread of `stackBytes` and waits for it to return: without a limit, or at
    most `patience`, which only an endless loop should need. */
ThreadRun runOnThreadWithStack (std::size_t stackBytes, std::function<void()> work,
                                std::optional<std::chrono::seconds> patience = std::nullopt);

} // namespace quorlen::test
