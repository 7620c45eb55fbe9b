#pragma once
// An owned reference, released when it goes out of scope.

#include <utility>

#include "frame/python.hpp"

namespace spatium::frame {

// Takes over the reference it is made from (a "new reference" of the C API,
// or null). release() hands the reference on, to a function that steals it
// or to the caller as a result.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    Ref(Ref&& other) noexcept : o_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::exchange(o_, other.release()));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(o_); }

    PyObject* get() const noexcept { return o_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

}  // namespace spatium::frame
