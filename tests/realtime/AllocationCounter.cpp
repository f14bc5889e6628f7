#include "AllocationCounter.h"

#include <cstddef>
#include <cstdlib>

// glibc's own allocator entry points, to which the replacements below forward.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);
}

namespace
{
// Initial-exec TLS of the executable itself: reading it never allocates.
thread_local long allocationsOnThisThread = 0;
thread_local int countingDepth = 0;

void noteAllocation() noexcept
{
    if (countingDepth > 0)
        ++allocationsOnThisThread;
}
} // namespace

// Defined in the executable, these take precedence over glibc's for every library in the
// process, the dlopen'ed plug-in bundle included; libstdc++'s operator new calls malloc.
extern "C"
{
void* malloc (std::size_t size)                         { noteAllocation(); return __libc_malloc (size); }
void* calloc (std::size_t count, std::size_t size)      { noteAllocation(); return __libc_calloc (count, size); }
void* realloc (void* block, std::size_t size)           { noteAllocation(); return __libc_realloc (block, size); }
void* memalign (std::size_t alignment, std::size_t size) { noteAllocation(); return __libc_memalign (alignment, size); }
void* aligned_alloc (std::size_t alignment, std::size_t size) { noteAllocation(); return __libc_memalign (alignment, size); }
void free (void* block)                                 { __libc_free (block); }

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : 12; // ENOMEM
}
}

namespace quorlen::test
{

ScopedAllocationCount::ScopedAllocationCount() noexcept
    : startCount (allocationsOnThisThread)
{
    ++countingDepth;
}

ScopedAllocationCount::~ScopedAllocationCount() noexcept
{
    --countingDepth;
}

long ScopedAllocationCount::count() const noexcept
{
    return allocationsOnThisThread - startCount;
}

} // namespace quorlen::test
