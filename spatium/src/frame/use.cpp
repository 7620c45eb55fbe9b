// The slow paths of the in-use marker: conflicts that wait or fail, the
// exposed marks, the restart of a binding, and the fork handlers (use.hpp).

#include "frame/use.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "geomcore/list/pool.hpp"

namespace spatium::frame {
namespace {

// The thread state a thread away in pool work gave up.
thread_local PyThreadState* away_state = nullptr;

// The depth of this thread's nested ExposedUses scopes.
thread_local std::uint32_t exposure_depth = 0;

// The binding of this thread that can start again, if any.
thread_local Restart* current_restart = nullptr;

bool no_more(const Use* u) noexcept { return u == nullptr || u == &detail::end_of_uses; }

// This thread's newest use, or the end of its list (whether it is enlisted
// yet or not).
const Use* newest_use() noexcept {
    const Use* held = detail::held_uses;
    return held != nullptr ? held : &detail::end_of_uses;
}

bool add_shared(std::atomic<std::int32_t>& count, std::int32_t current) noexcept {
#ifdef Py_GIL_DISABLED
    return count.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed);
#else
    count.store(current + 1, std::memory_order_relaxed);
    return true;
#endif
}

bool take_exclusive(std::atomic<std::int32_t>& count) noexcept {
    std::int32_t expected = 0;
    return count.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}

// A use another thread holds that is exposed (its holder runs Python code or
// waits) may last any time: a conflict with it fails at once.
bool holder_exposed(const Marker& marker) noexcept {
    return (marker.busy.load(std::memory_order_acquire) & Marker::exposed_mask) != 0;
}

// Sleeps until the count no longer reads `seen`, a release wakes the thread,
// or a millisecond has passed (the caller looks again either way: whatever
// it waits for, a change of the exposed marks say, it sees within that).
void sleep_on(Marker& marker, std::int32_t seen) noexcept {
    marker.busy.fetch_or(Marker::sleeping, std::memory_order_seq_cst);
    if (marker.count.load(std::memory_order_seq_cst) != seen) return;
    const timespec timeout{0, 1'000'000};
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&marker.count), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr,
            0);
}

// This binding holds uses it took since it began, so that it can let them go
// and start again instead of waiting while it holds them.
Restart* restartable() noexcept {
    Restart* r = current_restart;
    return r != nullptr && newest_use() != r->first_held() ? r : nullptr;
}

// How a refused use waits: with this thread's own uses exposed (a thread that
// waits must not be waited for), and the interpreter released while it yields
// or sleeps, never while it looks at the marker again: with the global lock
// the counts are written with plain stores by threads that hold the lock.
// Free-threaded, a conflict is most often with a use as short as this one,
// which ends within microseconds unless the system takes the processor from
// its holder: the thread yields a few times before it sleeps.
class ConflictWait {
public:
    ConflictWait() noexcept = default;
    ConflictWait(const ConflictWait&) = delete;
    ConflictWait& operator=(const ConflictWait&) = delete;

    // Returns when the count may no longer read `seen`.
    void until_change(Marker& marker, std::int32_t seen) noexcept {
        PyThreadState* state = PyEval_SaveThread();
#ifdef Py_GIL_DISABLED
        if (rounds_ < 64) {
            ++rounds_;
            std::this_thread::yield();
        } else {
            sleep_on(marker, seen);
        }
#else
        sleep_on(marker, seen);
#endif
        PyEval_RestoreThread(state);
    }

private:
    ExposedUses exposed_;
#ifdef Py_GIL_DISABLED
    int rounds_ = 0;
#endif
};

}  // namespace

// ---- the enlisted threads and the fork handlers ---------------------------------

// The enlisted threads, and the fork handlers that void the uses of the
// threads a child does not have (see use.hpp). Made, and the handlers
// registered, when the module is loaded, before any use exists.
struct ForkedUses {
    // What a fork's child must take off the markers for a thread it does not
    // have: the uses in its list with their exposed marks, and its waiting
    // writer's mark.
    struct Thread {
        Use** held = nullptr;          // the thread's held_uses
        Marker* waiting_on = nullptr;  // counted among the marker's waiting writers
        bool away = false;             // in pool work
        Thread* previous = nullptr;
        Thread* next = nullptr;
    };

    static inline std::mutex mutex;
    static inline Thread* threads = nullptr;
    // Its destructor takes an ending thread off the list.
    static inline pthread_key_t ending{};

    static void enlist(Thread& t) noexcept {
        t.held = &detail::held_uses;
        {
            const std::lock_guard lock(mutex);
            t.next = threads;
            if (threads != nullptr) threads->previous = &t;
            threads = &t;
        }
        pthread_setspecific(ending, &t);
    }

    // With the mutex held.
    static void unlink(Thread& t) noexcept {
        if (t.previous != nullptr) {
            t.previous->next = t.next;
        } else {
            threads = t.next;
        }
        if (t.next != nullptr) t.next->previous = t.previous;
        t.previous = t.next = nullptr;
    }

    static void on_thread_end(void* t) noexcept {
        const std::lock_guard lock(mutex);
        unlink(*static_cast<Thread*>(t));
    }

    // In the child, whose one thread is the forking one. An exclusive use is
    // the marker's only one, so a count of -1 is that use's. One kept
    // because the object may be half written is marked exposed for good, so
    // that every later conflict with it fails at once instead of waiting for
    // a thread the child does not have.
    static void void_uses_of(const Thread& t, bool keep_writes) noexcept {
        for (Use* u = *t.held; !no_more(u); u = u->next_) {
            Marker& m = *u->marker_;
            if (u->exposed_ != 0) m.busy.fetch_sub(Marker::one_exposed, std::memory_order_relaxed);
            const std::int32_t count = m.count.load(std::memory_order_relaxed);
            if (count == -1) {
                if (keep_writes && t.away) {
                    m.busy.fetch_add(Marker::one_exposed, std::memory_order_relaxed);
                } else {
                    m.count.store(0, std::memory_order_relaxed);
#ifdef Py_GIL_DISABLED
                    m.version.fetch_add(1, std::memory_order_relaxed);  // even again
#endif
                }
            } else if (count > 0) {
                m.count.store(count - 1, std::memory_order_relaxed);
            }
        }
        if (t.waiting_on != nullptr) t.waiting_on->busy.fetch_sub(Marker::one_waiting, std::memory_order_relaxed);
    }

    static void before_fork() noexcept { mutex.lock(); }
    static void after_fork_in_parent() noexcept { mutex.unlock(); }
    static void after_fork_in_child() noexcept;

    ForkedUses() noexcept {
        pthread_key_create(&ending, &on_thread_end);
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    }
};

namespace {

// Read on the slow paths and by the pool's hooks only.
thread_local ForkedUses::Thread enlisted;

const ForkedUses made_at_load;

}  // namespace

// Writes of calls whose pool work was still running when the fork went on
// are kept: the object may be half written in the child.
void ForkedUses::after_fork_in_child() noexcept {
    const bool keep_writes = geomcore::list::pool::forked_with_calls_in_flight();
    for (Thread* t = threads; t != nullptr;) {
        Thread* const next = t->next;
        if (t != &enlisted) {
            void_uses_of(*t, keep_writes);
            unlink(*t);
        }
        t = next;
    }
    mutex.unlock();
}

Use* detail::enlist_this_thread() noexcept {
    ForkedUses::enlist(enlisted);
    return &end_of_uses;
}

void detail::wake_sleepers(Marker& marker) noexcept {
    marker.busy.fetch_and(~Marker::sleeping, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&marker.count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// ---- exposed uses -------------------------------------------------------------------

void ExposedUses::mark() noexcept {
    depth_ = ++exposure_depth;
    for (Use* u = detail::held_uses; !no_more(u); u = u->next_) {
        if (u->exposed_ != 0) continue;
        u->exposed_ = depth_;
        u->marker_->busy.fetch_add(Marker::one_exposed, std::memory_order_acq_rel);
    }
}

void ExposedUses::unmark() noexcept {
    for (Use* u = detail::held_uses; !no_more(u); u = u->next_) {
        if (u->exposed_ != depth_) continue;
        u->exposed_ = 0;
        u->marker_->busy.fetch_sub(Marker::one_exposed, std::memory_order_acq_rel);
    }
    --exposure_depth;
}

// A use released while an enclosing scope still counts it as exposed.
void Use::unexpose() noexcept {
    exposed_ = 0;
    marker_->busy.fetch_sub(Marker::one_exposed, std::memory_order_acq_rel);
}

// ---- restarts -------------------------------------------------------------------------

Restart::Restart() noexcept : outer_(current_restart), first_held_(newest_use()) {
    current_restart = this;
}

Restart::~Restart() { current_restart = outer_; }

void Restart::wait_free() noexcept {
    Marker& marker = *blocked_;
    blocked_ = nullptr;
    ConflictWait wait;
    for (;;) {
        const std::int32_t count = marker.count.load(std::memory_order_acquire);
        if (exclusive_ ? count == 0 : count != -1) return;
        // Taken by another thread again meanwhile, or exposed: the binding
        // finds out which when it tries again.
        if (holder_exposed(marker)) return;
        wait.until_change(marker, count);
    }
}

bool detail::restarting() noexcept { return current_restart != nullptr && current_restart->blocked() != nullptr; }

// ---- the slow paths -------------------------------------------------------------------

bool held_by_this_thread(const Marker& marker) noexcept {
    for (const Use* u = detail::held_uses; !no_more(u); u = u->next_) {
        if (u->marker_ == &marker) return true;
    }
    return false;
}

namespace {

// A writer counted among those that wait is marked as such, for a fork's
// child to take off; a thread that waits before it holds any use is enlisted
// for that.
void start_waiting(Marker& marker) noexcept {
    if (detail::held_uses == nullptr) detail::held_uses = detail::enlist_this_thread();
    enlisted.waiting_on = &marker;
    marker.busy.fetch_add(Marker::one_waiting, std::memory_order_acq_rel);
}

// Readers that stood back may go on.
void stop_waiting(Marker& marker) noexcept {
    marker.busy.fetch_sub(Marker::one_waiting, std::memory_order_seq_cst);
    enlisted.waiting_on = nullptr;
    detail::after_release(marker);
}

}  // namespace

bool acquire_shared_slow(Marker& marker) noexcept {
    // A shared use nests in this thread's own shared use, even past a
    // waiting writer, which waits for that use anyway. And only a thread that
    // holds no other use stands back for a waiting writer: one that held
    // uses while it waited would make every other thread that meets them
    // fail, since they are exposed while it waits.
    const bool mine = held_by_this_thread(marker);
    const bool stands_back = no_more(detail::held_uses);
    std::optional<ConflictWait> wait;
    for (;;) {
        const std::int32_t count = marker.count.load(std::memory_order_acquire);
        const bool writer_waits = (marker.busy.load(std::memory_order_acquire) & Marker::waiting_mask) != 0;
        if (count != -1 && (mine || !stands_back || !writer_waits)) {
            if (add_shared(marker.count, count)) return true;
            continue;
        }
        if (count == -1) {
            // This thread's own exclusive use, or one whose holder may take
            // any time.
            if (mine || holder_exposed(marker)) return false;
            if (Restart* r = restartable()) {
                r->stop(marker, false);
                return false;
            }
        }
        if (!wait) wait.emplace();
        wait->until_change(marker, count);
    }
}

bool acquire_exclusive_slow(Marker& marker) noexcept {
    if (held_by_this_thread(marker)) return false;
    bool waiting = false;  // counted among the writers that wait
    bool taken = false;
    std::optional<ConflictWait> wait;
    for (;;) {
        if (take_exclusive(marker.count)) {
            taken = true;
            break;
        }
        const std::int32_t count = marker.count.load(std::memory_order_acquire);
        if (count == 0) continue;
        if (holder_exposed(marker)) break;
        if (Restart* r = restartable()) {
            r->stop(marker, true);
            break;
        }
        if (!waiting) {
            start_waiting(marker);
            waiting = true;
            continue;
        }
        if (!wait) wait.emplace();
        wait->until_change(marker, count);
    }
    if (waiting) stop_waiting(marker);
    return taken;
}

void away_for_pool() noexcept {
    enlisted.away = true;
    away_state = PyEval_SaveThread();
}

void back_from_pool() noexcept {
    PyEval_RestoreThread(away_state);
    enlisted.away = false;
}

}  // namespace spatium::frame
