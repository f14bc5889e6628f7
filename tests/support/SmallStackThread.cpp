#include "SmallStackThread.h"

#include <pthread.h>

#include <ctime>
#include <memory>

namespace quorlen::test
{

ThreadRun runOnThreadWithStack (std::size_t stackBytes, std::function<void()> work,
                                std::optional<std::chrono::seconds> patience)
{
    pthread_attr_t attributes;

    if (pthread_attr_init (&attributes) != 0)
        return ThreadRun::notStarted;

    // The thread owns the work, so that a thread left behind never calls into a destroyed one.
    auto job = std::make_unique<std::function<void()>> (std::move (work));
    pthread_t thread {};
    const bool started = pthread_attr_setstacksize (&attributes, stackBytes) == 0
                      && pthread_create (&thread, &attributes, [] (void* arg) -> void*
                         {
                             const std::unique_ptr<std::function<void()>> owned (static_cast<std::function<void()>*> (arg));
                             (*owned)();
                             return nullptr;
                         }, job.get()) == 0;
    pthread_attr_destroy (&attributes);

    if (! started)
        return ThreadRun::notStarted;

    job.release();

    if (! patience.has_value())
        return pthread_join (thread, nullptr) == 0 ? ThreadRun::returned : ThreadRun::stillRunning;

    timespec deadline {};
    clock_gettime (CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t> (patience->count());
    return pthread_timedjoin_np (thread, nullptr, &deadline) == 0 ? ThreadRun::returned : ThreadRun::stillRunning;
}

} // namespace quorlen::test
