#pragma once
// Binding the arguments of a call to the parameters of a member. Every
// parameter is positional-or-keyword and required; keywords are matched by
// their UTF-8 bytes against the stored names, no dictionary is built.

#include <cstddef>

#include "frame/python.hpp"

namespace spatium::frame {

struct Signature {
    const char* class_name;  // nullptr for module functions
    const char* function_name;
    const char* const* parameters;
    std::size_t count;
};

// Fills out[0 .. sig.count) with borrowed references, or returns false with
// the binding TypeError set. The fast-call form (positional array and a tuple
// of keyword names behind it) is used by methods and functions.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out);

// The tuple-and-dict form used by constructors.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The argument-error rule: an exception of exactly TypeError raised while
// converting parameter `name` is replaced by TypeError "argument '{}': {}"
// carrying the same __cause__; anything else stays as it is. Returns false.
[[gnu::cold]] bool argument_error(const char* name);

// The OverflowError of an index that failed for being negative, with the
// parameter's name put before its text: "argument '{}': {}". Returns false.
[[gnu::cold]] bool negative_argument(const char* name);

}  // namespace spatium::frame
