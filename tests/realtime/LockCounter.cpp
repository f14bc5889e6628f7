#include "LockCounter.h"

#include <dlfcn.h>
#include <pthread.h>

namespace
{
// Initial-exec TLS of the executable itself: reading it never allocates or locks.
thread_local long locksOnThisThread = 0;
thread_local int countingDepth = 0;

void noteLock() noexcept
{
    if (countingDepth > 0)
        ++locksOnThisThread;
}

/** glibc's own function of this name, found past this executable's replacement the first time
    it is needed (dlsym itself takes glibc's internal locks, not these). */
template <typename Function>
Function* next (Function*& cached, const char* name) noexcept
{
    if (cached == nullptr)
        cached = reinterpret_cast<Function*> (::dlsym (RTLD_NEXT, name));

    return cached;
}
} // namespace

#define QUORLEN_COUNTED_LOCK(name, Lock)                                    \
    int name (Lock* lock) noexcept                                          \
    {                                                                       \
        static int (*glibcFunction) (Lock*) noexcept = nullptr;             \
        noteLock();                                                         \
        return next (glibcFunction, #name) (lock);                          \
    }

// Defined in the executable, these take precedence over glibc's for every library in the
// process, the dlopen'ed plug-in bundle included.
extern "C"
{
QUORLEN_COUNTED_LOCK (pthread_mutex_lock, pthread_mutex_t)
QUORLEN_COUNTED_LOCK (pthread_mutex_trylock, pthread_mutex_t)
QUORLEN_COUNTED_LOCK (pthread_rwlock_rdlock, pthread_rwlock_t)
QUORLEN_COUNTED_LOCK (pthread_rwlock_wrlock, pthread_rwlock_t)
QUORLEN_COUNTED_LOCK (pthread_rwlock_tryrdlock, pthread_rwlock_t)
QUORLEN_COUNTED_LOCK (pthread_rwlock_trywrlock, pthread_rwlock_t)
}

#undef QUORLEN_COUNTED_LOCK

namespace quorlen::test
{

ScopedLockCount::ScopedLockCount() noexcept
    : startCount (locksOnThisThread)
{
    ++countingDepth;
}

ScopedLockCount::~ScopedLockCount() noexcept
{
    --countingDepth;
}

long ScopedLockCount::count() const noexcept
{
    return locksOnThisThread - startCount;
}

} // namespace quorlen::test
