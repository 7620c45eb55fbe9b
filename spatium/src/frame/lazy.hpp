#pragma once
// An object made on first need and kept for the rest of the process: the one
// way the frame caches what it makes lazily (the type objects, the helper
// types of copies, the internal-failure class, the submodule, a class's
// reduction, the library functions a pickle names). Every such cache is a
// Lazy; add no other once-guard.
//
// fork() copies the process in whatever state its other threads are in
// (geomcore's pool.cpp lists them), and a guard copied "being made" (a
// function-local static's, a mutex another thread held) would stay so in
// the child for ever, with no thread left to finish. So there is no guard:
// the object is made outside any lock and published with one
// compare-and-swap; a thread that lost the race (free-threaded, or with the
// global lock where making the object let another thread run) releases the
// object it made and takes the published one. A child forked meanwhile finds
// the cell empty and makes its own. A failed making sets the Python error
// and publishes nothing, so the next need tries again.

#include <atomic>
#include <utility>

#include "frame/python.hpp"

namespace spatium::frame {

template <class T = PyObject>
class Lazy {
public:
    constexpr Lazy() noexcept = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    // The object once it is published, else null (with no error set).
    [[gnu::always_inline]] T* peek() const noexcept { return cell_.load(std::memory_order_acquire); }

    // The object (borrowed: the cell keeps it), made by `make` if it is not
    // published yet. `make` returns a new reference, or null with an error
    // set; then so does this.
    template <class Make>
    [[gnu::always_inline]] T* get(Make&& make) {
        if (T* published = peek()) [[likely]] return published;
        return publish(std::forward<Make>(make)());
    }

    // Publishes `made` (a new reference, or null with an error set, which is
    // returned as it is) unless another thread published first: then `made`
    // is released and the published object returned.
    T* publish(T* made) noexcept {
        if (made == nullptr) return nullptr;
        T* published = nullptr;
        if (cell_.compare_exchange_strong(published, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return made;
        }
        Py_DECREF(reinterpret_cast<PyObject*>(made));
        return published;
    }

private:
    std::atomic<T*> cell_{nullptr};
};

}  // namespace spatium::frame
