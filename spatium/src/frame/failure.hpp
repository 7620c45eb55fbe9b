#pragma once
// Errors in one place. Inside the frame a failure is "a Python exception is
// set"; the entry of every slot and method (`guarded`) returns the error value
// once. C++ exceptions stop there: an internal failure of the core and any
// other escaping exception become the internal-failure exception, and
// std::bad_alloc becomes MemoryError (saying how many bytes were asked for,
// where the core's AllocationFailure tells).

#include <exception>
#include <new>
#include <source_location>
#include <string_view>

#include "frame/python.hpp"
#include "frame/ref.hpp"
#include "geomcore/failure.hpp"

namespace spatium::frame {

// Python exceptions that binding functions may ask for as a value.
enum class Exception { index_error, value_error };

// A Python exception to raise, returned by a binding function as the error of
// a std::expected result. The message has static storage.
struct Failure {
    Exception type;
    const char* message;
};

[[gnu::cold]] void raise(const Failure& failure);

// Reports `message` with its place on stderr, then sets the internal-failure
// exception. The exception class is created on first need, in no module.
[[gnu::cold]] void raise_internal(std::string_view message, const std::source_location& where);

// The in-use conflicts.
[[gnu::cold]] void raise_mutably_borrowed();
[[gnu::cold]] void raise_borrowed();

[[gnu::cold]] void translate_current_exception();

// What becomes the __cause__ of an exception raised in place of the one set.
enum class Cause {
    replaced,        // the replaced exception itself (raise ... from replaced)
    replaced_cause,  // the replaced exception's own __cause__, if any: a rewording of it
};

// Raises `make(replaced)` in place of the exception set, whose reference
// `make` borrows, with the __cause__ that `cause` says. `make` returns a new
// exception, or null with the error of making it set, which then stands in
// place of both.
template <class Make>
void replace_raised(Cause cause, Make&& make) {
    // Each reference is handed on as soon as it is taken: PyException_SetCause
    // and PyErr_SetRaisedException take theirs over, and
    // PyException_GetCause gives a new one.
    Ref replaced(PyErr_GetRaisedException());
    PyObject* replacement = make(replaced.get());
    if (replacement == nullptr) return;
    if (cause == Cause::replaced) {
        PyException_SetCause(replacement, replaced.release());
    } else if (PyObject* its_cause = PyException_GetCause(replaced.get())) {
        PyException_SetCause(replacement, its_cause);
    }
    replaced = Ref();
    PyErr_SetRaisedException(replacement);
}

template <class R, class F>
inline R guarded(R error_value, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return error_value;
    }
}

}  // namespace spatium::frame
