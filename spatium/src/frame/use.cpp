// The slow paths of the in-use marker: conflicts that wait, and the marks of
// a thread that is away in pool work (use.hpp).

#include "frame/use.hpp"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "geomcore/list/pool.hpp"

namespace spatium::frame {
namespace {

// The thread state a thread away in pool work gave up.
thread_local PyThreadState* away_state = nullptr;

bool no_more(const Use* u) noexcept { return u == nullptr || u == &detail::end_of_uses; }

// Waits, with the interpreter released, until `busy` no longer reads `seen`.
void wait_for_change(std::atomic<std::uint32_t>& busy, std::uint32_t seen) noexcept {
    PyThreadState* state = PyEval_SaveThread();
    busy.wait(seen, std::memory_order_acquire);
    PyEval_RestoreThread(state);
}

// How long a conflict with another thread's use that is not away may last
// before it is reported. With the global lock such a use belongs to a call
// that is running Python code, which may take any time: it is reported at
// once. Free-threaded, it is far more often a call that is just as short as
// this one (a len() beside an append), which ends within microseconds unless
// the system takes the processor from it, for a time slice of a few
// milliseconds when every core is busy: the conflict is retried, yielding
// the processor, for up to five milliseconds.
class ShortWait {
public:
    bool again() noexcept {
#ifdef Py_GIL_DISABLED
        const auto now = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            deadline_ = now + std::chrono::milliseconds(5);
        } else if (now >= deadline_) {
            return false;
        }
        std::this_thread::yield();
        return true;
#else
        return false;
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    bool started_ = false;
    std::chrono::steady_clock::time_point deadline_{};
#endif
};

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

}  // namespace

// The enlisted threads, and the fork handlers that void the uses of the
// threads a child does not have (see use.hpp). Made, and the handlers
// registered, when the module is loaded, before any use exists.
struct ForkedUses {
    // What a fork's child must take off the markers for a thread it does not
    // have: the uses in its list, its away marks and its waiting writer's mark.
    struct Thread {
        Use** held = nullptr;          // the thread's held_uses
        Marker* waiting_on = nullptr;  // counted among the marker's waiting writers
        bool away = false;             // its uses are marked away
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
    // the marker's only one, so a count of -1 is that use's.
    static void void_uses_of(const Thread& t, bool keep_writes) noexcept {
        for (const Use* u = *t.held; !no_more(u); u = u->next_) {
            Marker& m = *u->marker_;
            if (t.away) m.busy.fetch_sub(Marker::one_away, std::memory_order_relaxed);
            const std::int32_t count = m.count.load(std::memory_order_relaxed);
            if (count == -1) {
                if (!(keep_writes && t.away)) m.count.store(0, std::memory_order_relaxed);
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

namespace {

// A writer counted among those that wait is marked as such, for a fork's
// child to take off; a thread that waits before it holds any use is enlisted
// for that.
void start_waiting(Marker& marker) noexcept {
    if (detail::held_uses == nullptr) detail::held_uses = detail::enlist_this_thread();
    enlisted.waiting_on = &marker;
    marker.busy.fetch_add(Marker::one_waiting, std::memory_order_acq_rel);
}

void stop_waiting(Marker& marker) noexcept {
    marker.busy.fetch_sub(Marker::one_waiting, std::memory_order_acq_rel);
    enlisted.waiting_on = nullptr;
    marker.busy.notify_all();
}

}  // namespace

bool held_by_this_thread(const Marker& marker) noexcept {
    for (const Use* u = detail::held_uses; !no_more(u); u = u->next_) {
        if (u->marker_ == &marker) return true;
    }
    return false;
}

bool acquire_shared_slow(Marker& marker) noexcept {
    // A shared use nests in this thread's own shared use, even past a
    // waiting writer, which waits for that use anyway. And only a thread that
    // holds no other use stands back for a waiting writer: one that held
    // uses while it waited would make every other thread that meets them
    // fail, since they are not away.
    const bool mine = held_by_this_thread(marker);
    const bool stands_back = no_more(detail::held_uses);
    ShortWait patience;
    for (;;) {
        const std::int32_t count = marker.count.load(std::memory_order_acquire);
        const std::uint32_t busy = marker.busy.load(std::memory_order_acquire);
        const bool writer_waits = busy >= Marker::one_waiting;
        if (count != -1 && (mine || !stands_back || !writer_waits)) {
            if (add_shared(marker.count, count)) return true;
            continue;
        }
        // This thread's own exclusive use.
        if (mine) return false;
        if ((busy & Marker::away_mask) != 0 || (stands_back && writer_waits)) {
            wait_for_change(marker.busy, busy);
            continue;
        }
        if (!patience.again()) return false;
    }
}

bool acquire_exclusive_slow(Marker& marker) noexcept {
    if (held_by_this_thread(marker)) return false;
    ShortWait patience;
    bool waiting = false;  // counted among the writers that wait
    bool taken = false;
    for (;;) {
        if (take_exclusive(marker.count)) {
            taken = true;
            break;
        }
        const std::uint32_t busy = marker.busy.load(std::memory_order_acquire);
        if ((busy & Marker::away_mask) != 0) {
            if (!waiting) {
                start_waiting(marker);
                waiting = true;
                continue;
            }
            wait_for_change(marker.busy, busy);
            continue;
        }
        if (!patience.again()) break;
        if (!waiting) {
            start_waiting(marker);
            waiting = true;
        }
    }
    if (waiting) stop_waiting(marker);
    return taken;
}

void away_for_pool() noexcept {
    for (Use* u = detail::held_uses; !no_more(u); u = u->next_) {
        u->marker_->busy.fetch_add(Marker::one_away, std::memory_order_acq_rel);
    }
    enlisted.away = true;
    away_state = PyEval_SaveThread();
}

void back_from_pool() noexcept {
    PyEval_RestoreThread(away_state);
    enlisted.away = false;
    for (Use* u = detail::held_uses; !no_more(u); u = u->next_) {
        u->marker_->busy.fetch_sub(Marker::one_away, std::memory_order_acq_rel);
        u->marker_->busy.notify_all();
    }
}

Use* detail::enlist_this_thread() noexcept {
    ForkedUses::enlist(enlisted);
    return &end_of_uses;
}

}  // namespace spatium::frame
