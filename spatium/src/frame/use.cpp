// The slow paths of the in-use marker: conflicts that wait, and the marks of
// a thread that is away in pool work (use.hpp).

#include "frame/use.hpp"

#include <chrono>
#include <thread>

namespace spatium::frame {
namespace {

// The thread state a thread away in pool work gave up.
thread_local PyThreadState* away_state = nullptr;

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

bool held_by_this_thread(const Marker& marker) noexcept {
    for (const Use* u = detail::held_uses; u != nullptr; u = u->next_) {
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
    const bool stands_back = detail::held_uses == nullptr;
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
                marker.busy.fetch_add(Marker::one_waiting, std::memory_order_acq_rel);
                waiting = true;
                continue;
            }
            wait_for_change(marker.busy, busy);
            continue;
        }
        if (!patience.again()) break;
        if (!waiting) {
            marker.busy.fetch_add(Marker::one_waiting, std::memory_order_acq_rel);
            waiting = true;
        }
    }
    if (waiting) {
        marker.busy.fetch_sub(Marker::one_waiting, std::memory_order_acq_rel);
        marker.busy.notify_all();
    }
    return taken;
}

void away_for_pool() noexcept {
    for (Use* u = detail::held_uses; u != nullptr; u = u->next_) {
        u->marker_->busy.fetch_add(Marker::one_away, std::memory_order_acq_rel);
    }
    away_state = PyEval_SaveThread();
}

void back_from_pool() noexcept {
    PyEval_RestoreThread(away_state);
    for (Use* u = detail::held_uses; u != nullptr; u = u->next_) {
        u->marker_->busy.fetch_sub(Marker::one_away, std::memory_order_acq_rel);
        u->marker_->busy.notify_all();
    }
}

}  // namespace spatium::frame
