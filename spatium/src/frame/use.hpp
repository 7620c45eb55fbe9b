#pragma once
// The in-use marker of an instance and its RAII uses. 0: not in use; n > 0:
// n shared uses; -1: one exclusive use. Uses guard against Python code that
// runs in the middle of a call (a __float__ of an argument, say) and against
// other threads where the interpreter runs without its global lock.
//
// On an interpreter with the global lock every use is taken and released with
// the lock held (the pool's workers never touch a marker), so no two threads
// can race on a marker: plain loads and stores do the work of the
// read-modify-write atomics there, at a fraction of their cost. Free-threaded
// builds keep the compare-and-swap.

#include <atomic>
#include <cstdint>

#include "frame/failure.hpp"
#include "frame/python.hpp"

namespace spatium::frame {

using Marker = std::atomic<std::int32_t>;

class SharedUse {
public:
    SharedUse() = default;
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;
    ~SharedUse() {
        if (marker_ == nullptr) return;
#ifdef Py_GIL_DISABLED
        marker_->fetch_sub(1, std::memory_order_release);
#else
        marker_->store(marker_->load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
#endif
    }

    // Without setting an error.
    bool try_acquire(Marker& marker) noexcept {
        std::int32_t current = marker.load(std::memory_order_relaxed);
#ifdef Py_GIL_DISABLED
        do {
            if (current == -1) return false;
        } while (!marker.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
#else
        if (current == -1) return false;
        marker.store(current + 1, std::memory_order_relaxed);
#endif
        marker_ = &marker;
        return true;
    }

    // RuntimeError "Already mutably borrowed" when it fails.
    bool acquire(Marker& marker) {
        if (try_acquire(marker)) return true;
        raise_mutably_borrowed();
        return false;
    }

private:
    Marker* marker_ = nullptr;
};

class ExclusiveUse {
public:
    ExclusiveUse() = default;
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;
    ~ExclusiveUse() {
        if (marker_ != nullptr) marker_->store(0, std::memory_order_release);
    }

    // RuntimeError "Already borrowed" when it fails.
    bool acquire(Marker& marker) {
#ifdef Py_GIL_DISABLED
        std::int32_t expected = 0;
        const bool free = marker.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                                         std::memory_order_relaxed);
#else
        const bool free = marker.load(std::memory_order_relaxed) == 0;
        if (free) marker.store(-1, std::memory_order_relaxed);
#endif
        if (free) [[likely]] {
            marker_ = &marker;
            return true;
        }
        raise_borrowed();
        return false;
    }

private:
    Marker* marker_ = nullptr;
};

}  // namespace spatium::frame
