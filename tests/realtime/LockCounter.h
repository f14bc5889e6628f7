// Counts the locks the calling thread takes: every pthread mutex and read-write lock, which is
// what a juce::CriticalSection, a std::mutex and a condition variable's wait come down to, taken
// by anything in the process, the plug-in's code, JUCE, the standard library or a loaded module.
#pragma once

namespace quorlen::test
{

/** Counts the mutex and read-write lock acquisitions (and attempts) that the calling thread
    makes while it is alive. */
class ScopedLockCount
{
public:
    ScopedLockCount() noexcept;
    ~ScopedLockCount() noexcept;

    long count() const noexcept;

    ScopedLockCount (const ScopedLockCount&) = delete;
    ScopedLockCount& operator= (const ScopedLockCount&) = delete;

private:
    long startCount;
};

} // namespace quorlen::test
