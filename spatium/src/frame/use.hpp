#pragma once
// The in-use marker of an instance and its RAII uses. The count is 0 when the
// instance is not in use, n > 0 for n shared uses, -1 for one exclusive use.
// Uses guard against Python code that runs in the middle of a call (a
// __float__ of an argument, say) and against other threads.
//
// Whole-list work on the pool runs with the interpreter released (see
// away_for_pool below): other threads go on meanwhile, and may meet an object
// that such a call holds. That conflict lasts only as long as the pool work,
// which runs no Python code, so the other thread waits for it to end instead
// of failing; with the global lock, the result is the same as if the call had
// run to its end before the other thread went on. A conflict with a use held
// by this thread itself, or by a call of another thread that is running
// Python code or waiting itself, is an in-use error at once: such a use may
// last any time, and waiting for a thread that waits could wait for ever. On
// the free-threaded interpreter, where other threads' calls truly overlap, a
// conflict with another thread's use also waits a short while (ShortWait in
// use.cpp) before it is reported, so that short uses do not fail each other.
// A writer that waits holds new readers from other threads back (those that
// hold no other use), so that a stream of readers cannot starve it.
//
// Every thread keeps a list of the uses it holds (in acquisition order, newest
// first): that tells a re-entrant conflict from another thread's, and it is
// what the thread marks as away while it waits for the pool.
//
// A fork() copies every object with its marker, and the marks of threads the
// child does not have would stay for ever: the child would wait for them, or
// fail on them, with no thread to release them. So a thread's list is enlisted
// (use.cpp) the first time it holds a use, and in the child every enlisted
// thread but the forking one has its uses taken off their markers, its away
// marks and its waiting writer's mark with them: the child sees those objects
// free, as they were when the fork found them, and the forking thread's own
// uses stay held. A fork finds every list and marker whole: with the global
// lock the forking thread holds the lock, and the free-threaded interpreter
// stops every other thread first. One exception: a fork that went on while
// calls were still in flight (see geomcore's pool) leaves the exclusive uses
// of every call then away in pool work held in the child, since such an
// object may be half written there; it stays in use in the child for good.
//
// With the global lock every use is taken and released with the lock held
// (the pool's workers never touch a marker), so no two threads race on a
// count: plain loads and stores do the work of the read-modify-write
// atomics there, at a fraction of their cost. Free-threaded builds use
// compare-and-swap.

#include <atomic>
#include <cstdint>

#include "frame/failure.hpp"
#include "frame/python.hpp"

namespace spatium::frame {

struct Marker {
    std::atomic<std::int32_t> count{0};
    // Low half: how many of the uses are held by calls whose thread is away
    // in pool work. High half: how many exclusive uses wait for them to end
    // (new shared uses from other threads wait behind those). Every decrease
    // is notified (std::atomic::wait).
    std::atomic<std::uint32_t> busy{0};

    static constexpr std::uint32_t one_away = 1;
    static constexpr std::uint32_t one_waiting = std::uint32_t{1} << 16;
    static constexpr std::uint32_t away_mask = one_waiting - 1;
};

class Use;

namespace detail {
// The uses this thread holds, newest first, ending at end_of_uses; null until
// the thread is enlisted. Read and written on every call, so it is reached
// directly from the thread pointer (the initial-exec model: eight bytes of the
// static TLS room that every process keeps for modules loaded later) rather
// than through a call into the dynamic linker.
[[gnu::tls_model("initial-exec")]] inline thread_local Use* held_uses = nullptr;

// Enlists this thread's list (see above); returns end_of_uses.
[[gnu::cold]] Use* enlist_this_thread() noexcept;
}  // namespace detail

// A use held by this thread: its marker, and its place in the thread's list.
class Use {
public:
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

protected:
    constexpr Use() = default;
    ~Use() = default;

    void hold(Marker& marker) noexcept {
        marker_ = &marker;
        Use* const held = detail::held_uses;
        next_ = held != nullptr ? held : detail::enlist_this_thread();
        // A use leaves the list in its destructor (unhold), which GCC's
        // dangling-pointer analysis does not follow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
        detail::held_uses = this;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }

    // Uses are not always released in the reverse order of their taking
    // (the members of a tuple of arguments are not), so one may leave from
    // further down the list, which is a few uses long.
    void unhold() noexcept {
        Use** link = &detail::held_uses;
        while (*link != this) link = &(*link)->next_;
        *link = next_;
    }

    Marker* marker_ = nullptr;

private:
    friend bool held_by_this_thread(const Marker& marker) noexcept;
    friend void away_for_pool() noexcept;
    friend void back_from_pool() noexcept;
    friend struct ForkedUses;
    Use* next_ = nullptr;
};

namespace detail {
// The end of every enlisted thread's list.
struct EndOfUses final : Use {};
inline constinit EndOfUses end_of_uses;
}  // namespace detail

// Whether this thread holds a use of `marker`.
bool held_by_this_thread(const Marker& marker) noexcept;

// The pool's hooks around parallel work on the calling thread: every use the
// thread holds is marked away, then the interpreter is released (detached on
// the free-threaded interpreter); afterwards the thread takes the
// interpreter back, then clears the marks and wakes whoever waits for them.
void away_for_pool() noexcept;
void back_from_pool() noexcept;

// The slow paths, where the count alone does not allow the use: false when
// the conflict stands.
bool acquire_shared_slow(Marker& marker) noexcept;
bool acquire_exclusive_slow(Marker& marker) noexcept;

class SharedUse : public Use {
public:
    SharedUse() = default;
    ~SharedUse() {
        if (marker_ == nullptr) return;
        std::atomic<std::int32_t>& count = marker_->count;
#ifdef Py_GIL_DISABLED
        count.fetch_sub(1, std::memory_order_release);
#else
        count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
#endif
        unhold();
    }

    // Without setting an error.
    bool try_acquire(Marker& marker) noexcept {
        std::atomic<std::int32_t>& count = marker.count;
        std::int32_t current = count.load(std::memory_order_relaxed);
#ifdef Py_GIL_DISABLED
        for (;;) {
            if (current == -1 || marker.busy.load(std::memory_order_relaxed) >= Marker::one_waiting) [[unlikely]] {
                if (!acquire_shared_slow(marker)) return false;
                break;
            }
            if (count.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                break;
            }
        }
#else
        if (current == -1 || marker.busy.load(std::memory_order_relaxed) >= Marker::one_waiting) [[unlikely]] {
            if (!acquire_shared_slow(marker)) return false;
        } else {
            count.store(current + 1, std::memory_order_relaxed);
        }
#endif
        hold(marker);
        return true;
    }

    // RuntimeError "Already mutably borrowed" when it fails.
    bool acquire(Marker& marker) {
        if (try_acquire(marker)) [[likely]] return true;
        raise_mutably_borrowed();
        return false;
    }
};

class ExclusiveUse : public Use {
public:
    ExclusiveUse() = default;
    ~ExclusiveUse() {
        if (marker_ == nullptr) return;
        marker_->count.store(0, std::memory_order_release);
        unhold();
    }

    // Without setting an error.
    bool try_acquire(Marker& marker) noexcept {
        std::atomic<std::int32_t>& count = marker.count;
#ifdef Py_GIL_DISABLED
        std::int32_t expected = 0;
        const bool free = count.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                                        std::memory_order_relaxed);
#else
        const bool free = count.load(std::memory_order_relaxed) == 0;
        if (free) count.store(-1, std::memory_order_relaxed);
#endif
        if (!free && !acquire_exclusive_slow(marker)) [[unlikely]] return false;
        hold(marker);
        return true;
    }

    // RuntimeError "Already borrowed" when it fails.
    bool acquire(Marker& marker) {
        if (try_acquire(marker)) [[likely]] return true;
        raise_borrowed();
        return false;
    }
};

// The object's own lock on the free-threaded interpreter (a critical
// section, suspended while the thread is detached); nothing with the global
// lock, which serialises the same sections.
class ObjectLock {
public:
    explicit ObjectLock([[maybe_unused]] PyObject* o) noexcept {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_Begin(&section_, o);
#endif
    }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;
    ~ObjectLock() {
#ifdef Py_GIL_DISABLED
        PyCriticalSection_End(&section_);
#endif
    }

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

}  // namespace spatium::frame
