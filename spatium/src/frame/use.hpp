#pragma once
// The in-use marker of an instance and its uses. The count is 0 when the
// instance is not in use, n > 0 for n shared uses, -1 for one exclusive use.
// Uses guard against Python code that runs in the middle of a call (a
// __float__ of an argument, say) and against other threads.
//
// What a call pays for them depends on what can happen while it holds them:
//
// - A call that runs no Python code from its start to its end (every
//   argument an exact float, int, bool or instance of the parameter's class)
//   reads the values of the small classes (Vec3d, Quat, the angles, Plane,
//   Circle: ValueClass below) without a use at all: it copies the value and
//   checks that no writer was at work (read_value), or with the global lock
//   reads it in place where the call keeps the lock (value_at). Nothing can
//   run between the read and the call's end that a held use would have
//   turned away, so the call behaves as one holding the use; and a value
//   that many threads read is never written by their reads, so those reads
//   scale. A writer at work sends the reader to the marker, whose rules
//   then hold.
// - A property setter of such a class converts the new value first and then
//   holds the exclusive use for the store alone (WriteUse), with nothing
//   listed: no Python code runs inside it.
// - Every other use is a held use (SharedUse, ExclusiveUse): counted on the
//   marker and listed in this thread's list of held uses (newest first).
//   The list tells a re-entrant conflict from another thread's; Python code
//   that may run while uses are held (a conversion's __float__, __index__, a
//   sequence's iterator) marks every held use of the thread "exposed" for
//   its duration (ExposedUses), and so does a wait.
//
// A conflict between threads:
// - with a use this thread holds itself: an in-use error at once;
// - with a use whose holder is running Python code or waiting itself (an
//   exposed use): an in-use error at once, since such a use may last any
//   time, and waiting for a thread that waits could wait for ever;
// - with any other use: its holder runs only the module's own code (the
//   frame, the core, whole-list work on the pool with the interpreter
//   released), which ends soon, so the call waits until the use ends,
//   however long that takes, with the interpreter released. A call that
//   has taken other uses of its own before it meets the conflict, and has
//   run no Python code, lets them go while it waits and starts its binding
//   again (Restart), so that two calls taking the same two objects in
//   opposite orders do not fail each other.
// With the global lock a conflict with another thread arises only while the
// holder has released the lock: in pool work (a wait), in Python code (an
// error, as before any threads work) or waiting (an error). A writer that
// waits holds new readers from other threads back (those that hold no other
// use), so that a stream of readers cannot starve it.
//
// A fork() copies every object with its marker, and the marks of threads the
// child does not have would stay for ever. So a thread's list is enlisted
// (use.cpp) the first time it holds a use, and in the child every enlisted
// thread but the forking one has its uses taken off their markers, its
// exposed marks and its waiting writer's mark with them: the child sees those
// objects free, as they were when the fork found them, and the forking
// thread's own uses stay held. A fork finds every list and marker whole: with
// the global lock the forking thread holds the lock, and the free-threaded
// interpreter stops every other thread first (a thread inside a WriteUse or
// a value read is running, so it finishes them first). One exception: a fork
// that went on while calls were still in flight (see geomcore's pool) leaves
// the exclusive uses of every call then away in pool work held in the child,
// since such an object may be half written there.
//
// With the global lock every use is taken and released with the lock held
// (the pool's workers never touch a marker), so no two threads race on a
// count: plain loads and stores do the work of the read-modify-write
// atomics there, at a fraction of their cost. Free-threaded builds use
// compare-and-swap, and a version that every exclusive use makes odd while
// it lasts (a sequence lock, which read_value checks).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "frame/failure.hpp"
#include "frame/python.hpp"

namespace spatium::frame {

struct Marker {
    std::atomic<std::int32_t> count{0};
    // Low bits: how many holders of the uses are running Python code or
    // waiting (exposed). Middle bits: how many exclusive uses wait (new
    // shared uses from other threads wait behind those). Top bit: a thread
    // sleeps until the count changes, and a release wakes it.
    std::atomic<std::uint32_t> busy{0};
#ifdef Py_GIL_DISABLED
    // Odd while an exclusive use lasts; each one adds two.
    std::atomic<std::uint32_t> version{0};
#endif

    static constexpr std::uint32_t one_exposed = 1;
    static constexpr std::uint32_t one_waiting = std::uint32_t{1} << 15;
    static constexpr std::uint32_t sleeping = std::uint32_t{1} << 31;
    static constexpr std::uint32_t exposed_mask = one_waiting - 1;
    static constexpr std::uint32_t waiting_mask = sleeping - one_waiting;
};

// The classes whose values are read without a use: plain values of doubles,
// copied in a few words.
template <class T>
concept ValueClass = std::is_trivially_copyable_v<T> && sizeof(T) % sizeof(double) == 0 &&
                     alignof(T) == alignof(double) && sizeof(T) <= 64;

class Use;

namespace detail {
// The uses this thread holds, newest first, ending at end_of_uses; null until
// the thread is enlisted. Reached directly from the thread pointer (the
// initial-exec model: eight bytes of the static TLS room that every process
// keeps for modules loaded later) rather than through the dynamic linker.
[[gnu::tls_model("initial-exec")]] inline thread_local Use* held_uses = nullptr;

// Enlists this thread's list (see above); returns end_of_uses.
[[gnu::cold]] Use* enlist_this_thread() noexcept;

// Wakes the threads that sleep on `marker`'s count, once a release saw the
// flag.
[[gnu::cold]] void wake_sleepers(Marker& marker) noexcept;

inline void after_release(Marker& marker) noexcept {
#ifdef Py_GIL_DISABLED
    // The release was a read-modify-write of the count, sequentially
    // consistent, as the sleeper's setting of the flag is: one of the two
    // sees the other.
    if (marker.busy.load(std::memory_order_seq_cst) & Marker::sleeping) [[unlikely]] wake_sleepers(marker);
#else
    if (marker.busy.load(std::memory_order_relaxed) & Marker::sleeping) [[unlikely]] wake_sleepers(marker);
#endif
}
}  // namespace detail

// A held use: its marker, and its place in the thread's list.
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
        if (exposed_ != 0) [[unlikely]] unexpose();
    }

    Marker* marker_ = nullptr;

private:
    friend bool held_by_this_thread(const Marker& marker) noexcept;
    friend class ExposedUses;
    friend struct ForkedUses;
    [[gnu::cold]] void unexpose() noexcept;
    Use* next_ = nullptr;
    // The ExposedUses that marked this use exposed (its depth), or 0.
    std::uint32_t exposed_ = 0;
};

namespace detail {
// The end of every enlisted thread's list.
struct EndOfUses final : Use {};
inline constinit EndOfUses end_of_uses;
}  // namespace detail

// Whether this thread holds a use of `marker`.
bool held_by_this_thread(const Marker& marker) noexcept;

// For its lifetime, every use this thread holds is exposed: Python code may
// run (an argument's conversion), or the thread waits, and other threads that
// meet those uses fail at once instead of waiting. Nested scopes mark only
// what is not marked yet. Costs one load when the thread holds no use.
class ExposedUses {
public:
    ExposedUses() noexcept {
        if (holds_any()) [[unlikely]] mark();
    }
    ExposedUses(const ExposedUses&) = delete;
    ExposedUses& operator=(const ExposedUses&) = delete;
    ~ExposedUses() {
        if (depth_ != 0) [[unlikely]] unmark();
    }

private:
    static bool holds_any() noexcept {
        const Use* held = detail::held_uses;
        return held != nullptr && held != &detail::end_of_uses;
    }
    [[gnu::cold]] void mark() noexcept;
    [[gnu::cold]] void unmark() noexcept;
    std::uint32_t depth_ = 0;
};

// The pool's hooks around parallel work on the calling thread: the
// interpreter is released (the thread detached on the free-threaded
// interpreter) and the thread is marked away, for a fork's child; afterwards
// the thread takes the interpreter back.
void away_for_pool() noexcept;
void back_from_pool() noexcept;

// The slow paths, where the count alone does not allow the use: false when
// the conflict stands (or, within a Restart, when the call is to start
// again), with no error set.
bool acquire_shared_slow(Marker& marker) noexcept;
bool acquire_exclusive_slow(Marker& marker) noexcept;

namespace detail {
// Whether this thread's binding has just been stopped to start again (so that
// no in-use error is to be raised).
bool restarting() noexcept;
}  // namespace detail

// A binding that has run no Python code and can start again: within its
// scope, a conflict that would wait while the call holds uses of its own
// makes the acquisition fail instead and records the marker; the caller
// releases everything it took, waits until the marker is free (wait_free)
// and binds again.
class Restart {
public:
    Restart() noexcept;
    Restart(const Restart&) = delete;
    Restart& operator=(const Restart&) = delete;
    ~Restart();

    // The marker that stopped the binding, or null.
    Marker* blocked() const noexcept { return blocked_; }
    // With no use of the binding held: waits until `blocked()` could be
    // taken, with the interpreter released, and clears it.
    void wait_free() noexcept;

    // For the slow paths.
    const Use* first_held() const noexcept { return first_held_; }
    void stop(Marker& marker, bool exclusive) noexcept {
        blocked_ = &marker;
        exclusive_ = exclusive;
    }

private:
    Restart* outer_;
    const Use* first_held_;  // this thread's newest use when the binding began
    Marker* blocked_ = nullptr;
    bool exclusive_ = false;
};

class SharedUse : public Use {
public:
    SharedUse() = default;
    [[gnu::always_inline]] ~SharedUse() {
        if (marker_ != nullptr) release();
    }

private:
    void release() noexcept {
        std::atomic<std::int32_t>& count = marker_->count;
#ifdef Py_GIL_DISABLED
        count.fetch_sub(1, std::memory_order_seq_cst);
#else
        count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
#endif
        detail::after_release(*marker_);
        unhold();
    }

public:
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
        if (!detail::restarting()) raise_mutably_borrowed();
        return false;
    }
};

namespace detail {
// The version's odd and even steps around an exclusive use; the release
// fence orders the odd version before the writes that follow.
inline void begin_writing([[maybe_unused]] Marker& marker) noexcept {
#ifdef Py_GIL_DISABLED
    marker.version.store(marker.version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
#endif
}
inline void end_writing([[maybe_unused]] Marker& marker) noexcept {
#ifdef Py_GIL_DISABLED
    marker.version.store(marker.version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
#endif
}
inline void release_exclusive(Marker& marker) noexcept {
    end_writing(marker);
#ifdef Py_GIL_DISABLED
    marker.count.exchange(0, std::memory_order_seq_cst);
#else
    marker.count.store(0, std::memory_order_relaxed);
#endif
    after_release(marker);
}
inline bool take_exclusive_fast(Marker& marker) noexcept {
    std::atomic<std::int32_t>& count = marker.count;
#ifdef Py_GIL_DISABLED
    std::int32_t expected = 0;
    return count.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
#else
    if (count.load(std::memory_order_relaxed) != 0) return false;
    count.store(-1, std::memory_order_relaxed);
    return true;
#endif
}
}  // namespace detail

class ExclusiveUse : public Use {
public:
    ExclusiveUse() = default;
    [[gnu::always_inline]] ~ExclusiveUse() {
        if (marker_ != nullptr) release();
    }

    // Without setting an error.
    bool try_acquire(Marker& marker) noexcept {
        if (!detail::take_exclusive_fast(marker) && !acquire_exclusive_slow(marker)) [[unlikely]] return false;
        detail::begin_writing(marker);
        hold(marker);
        return true;
    }

    // RuntimeError "Already borrowed" when it fails.
    bool acquire(Marker& marker) {
        if (try_acquire(marker)) [[likely]] return true;
        if (!detail::restarting()) raise_borrowed();
        return false;
    }

private:
    void release() noexcept {
        detail::release_exclusive(*marker_);
        unhold();
    }
};

// The exclusive use of a store that runs nothing else (a property setter of
// a ValueClass): not listed, since no Python code can meet it; a conflict is
// settled by the marker's rules as an ExclusiveUse's would be. With the
// global lock nothing at all can run while it lasts, so it only checks that
// the object is free.
class WriteUse {
public:
    WriteUse() = default;
    WriteUse(const WriteUse&) = delete;
    WriteUse& operator=(const WriteUse&) = delete;
    ~WriteUse() {
        if (marker_ != nullptr) detail::release_exclusive(*marker_);
    }

    // RuntimeError "Already borrowed" when it fails.
    bool acquire(Marker& marker) {
#ifdef Py_GIL_DISABLED
        if (!detail::take_exclusive_fast(marker) && !acquire_exclusive_slow(marker)) [[unlikely]] {
            raise_borrowed();
            return false;
        }
        detail::begin_writing(marker);
        marker_ = &marker;
        return true;
#else
        if (marker.count.load(std::memory_order_relaxed) == 0) [[likely]] return true;
        if (!acquire_exclusive_slow(marker)) {
            raise_borrowed();
            return false;
        }
        marker_ = &marker;
        return true;
#endif
    }

private:
    Marker* marker_ = nullptr;
};

// ---- values read without a use ---------------------------------------------------

// Room for a copy of a ValueClass's value, which need not be
// default-constructible: the copy fills it in.
template <class T>
union ValueRoom {
    ValueRoom() noexcept {}
    T value;
};

// Copies `from` into `to` word by word: relaxed atomic loads and stores on
// the free-threaded interpreter, where a reader may copy while a writer
// stores (and then throws its copy away); a plain copy with the global lock.
template <ValueClass T>
[[gnu::always_inline]] inline void copy_words(const T& from, T& to) noexcept {
#ifdef Py_GIL_DISABLED
    constexpr std::size_t n = sizeof(T) / sizeof(double);
    auto* source = reinterpret_cast<double*>(const_cast<T*>(&from));
    auto* target = reinterpret_cast<double*>(&to);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < n; ++i) {
        std::atomic_ref<double>(target[i]).store(std::atomic_ref<double>(source[i]).load(std::memory_order_relaxed),
                                                 std::memory_order_relaxed);
    }
#else
    std::memcpy(static_cast<void*>(&to), &from, sizeof(T));
#endif
}

// The value as a shared use would read it, when no exclusive use is at work:
// true with the copy in `out`; false otherwise (take the use instead).
template <ValueClass T>
[[gnu::always_inline]] inline bool read_value(const T& value, const Marker& marker, T& out) noexcept {
#ifdef Py_GIL_DISABLED
    const std::uint32_t before = marker.version.load(std::memory_order_acquire);
    if (before & 1) [[unlikely]] return false;
    copy_words(value, out);
    std::atomic_thread_fence(std::memory_order_acquire);
    return marker.version.load(std::memory_order_relaxed) == before;
#else
    if (marker.count.load(std::memory_order_relaxed) == -1) [[unlikely]] return false;
    std::memcpy(static_cast<void*>(&out), &value, sizeof(T));
    return true;
#endif
}

// Where a binding that runs no Python code finds a ValueClass's value: a
// pointer to the value itself, or to `room`, holding a copy; null while an
// exclusive use is at work (take the use instead). With the global lock, a
// call that keeps the lock until it ends (`in_place`: no pool work) can read
// the value where it is, since nothing can change it meanwhile; otherwise,
// and always on the free-threaded interpreter, it reads a copy.
template <bool InPlace, ValueClass T>
[[gnu::always_inline]] inline const T* value_at(const T& value, const Marker& marker, ValueRoom<T>& room) noexcept {
#ifndef Py_GIL_DISABLED
    if constexpr (InPlace) {
        if (marker.count.load(std::memory_order_relaxed) == -1) [[unlikely]] return nullptr;
        return &value;
    }
#endif
    if (!read_value(value, marker, room.value)) [[unlikely]] return nullptr;
    return &room.value;
}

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
