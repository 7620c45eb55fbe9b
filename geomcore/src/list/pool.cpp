#include "geomcore/list/pool.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <oneapi/tbb/global_control.h>

namespace geomcore::list::pool {
namespace {

// oneTBB's workers do not survive a fork: a child of a parent that has used
// them hangs on its first parallel call. So the pool is shut down before
// every fork and attached again, lazily, on the next use in either process.
//
// Shutting down fails while another thread of the process still belongs to
// the scheduler (a thread that has run parallel work stays attached until it
// exits). The workers then live on in the parent, which goes on using them,
// and the child holds a copy of a scheduler whose threads it does not have:
// it must never touch it again, so all its work runs on the calling thread,
// with the same results. Its own children inherit that.
std::mutex scheduler_mutex;
std::optional<tbb::task_scheduler_handle> scheduler;
// From the first attach until a shutdown succeeds.
bool workers_may_run = false;
// In a process forked while workers_may_run.
bool scheduler_lost = false;

// The mutex is held across the fork, so that no thread attaches between the
// shutdown and the fork.
void before_fork() {
    scheduler_mutex.lock();
    if (scheduler) {
        if (tbb::finalize(*scheduler, std::nothrow)) workers_may_run = false;
        scheduler.reset();
    }
}

void after_fork_in_parent() { scheduler_mutex.unlock(); }

void after_fork_in_child() {
    if (workers_may_run) scheduler_lost = true;
    scheduler_mutex.unlock();
}

std::atomic<const CallerHooks*> hooks{nullptr};

}  // namespace

void set_caller_hooks(const CallerHooks& h) noexcept { hooks.store(&h, std::memory_order_release); }

const CallerHooks* caller_hooks() noexcept { return hooks.load(std::memory_order_acquire); }

bool start() {
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
    std::lock_guard lock(scheduler_mutex);
    if (scheduler_lost) return false;
    if (!scheduler) {
        scheduler.emplace(tbb::attach{});
        workers_may_run = true;
    }
    return true;
}

}  // namespace geomcore::list::pool
