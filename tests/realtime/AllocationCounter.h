// Counts heap allocations made on the calling thread, by anything in the process: the
// plug-in's code, JUCE, the standard library, or a module loaded into the host. The whole
// heap goes through this executable's malloc family, which forwards to glibc.
#pragma once

namespace quorlen::test
{

/** Counts the heap allocations (malloc, calloc, realloc, aligned forms, operator new)
    that the calling thread makes while it is alive. */
class ScopedAllocationCount
{
public:
    ScopedAllocationCount() noexcept;
    ~ScopedAllocationCount() noexcept;

    long count() const noexcept;

    ScopedAllocationCount (const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator= (const ScopedAllocationCount&) = delete;

private:
    long startCount;
};

} // namespace quorlen::test
