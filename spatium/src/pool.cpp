#include "pool.hpp"

#include <pthread.h>

#include <mutex>
#include <optional>

#include <oneapi/tbb/global_control.h>

namespace spatium::pool {
namespace {

// oneTBB's workers do not survive a fork: a child of a parent that has used
// them hangs on its first parallel call. So the pool is shut down before
// every fork and attached again, lazily, on the next use in either process.
std::mutex scheduler_mutex;
std::optional<tbb::task_scheduler_handle> scheduler;

void before_fork() {
    std::lock_guard lock(scheduler_mutex);
    if (scheduler) {
        tbb::finalize(*scheduler, std::nothrow);
        scheduler.reset();
    }
}

}  // namespace

void start() {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(&before_fork, nullptr, nullptr); });
    std::lock_guard lock(scheduler_mutex);
    if (!scheduler) scheduler.emplace(tbb::attach{});
}

}  // namespace spatium::pool
