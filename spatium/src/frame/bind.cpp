// Argument binding (bind.hpp): the arguments of a call placed at their
// parameters, the binding errors, and the argument-error rule.

#include <cstring>
#include <string>
#include <vector>

#include "frame/bind.hpp"
#include "frame/failure.hpp"
#include "frame/ref.hpp"

namespace spatium::frame {

namespace {

// A class named "A" with function "f" gives "A.f()", and a null class_name gives "f()". The
// parentheses are part of the result, so the messages below put their text straight after it.
std::string full_name(const Signature& sig) {
    std::string s;
    if (sig.class_name != nullptr) {
        s += sig.class_name;
        s += '.';
    }
    s += sig.function_name;
    s += "()";
    return s;
}

// Like the other error helpers here, it returns false with the exception set, so a caller can
// return its result directly. `given` leaves keywords out. "was" appears only when count is 0, as
// in "takes 0 positional arguments but 1 was given".
[[gnu::cold]] bool too_many_positional(const Signature& sig, std::size_t given) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                 full_name(sig).c_str(), sig.count, given, given == 1 ? "was" : "were");
    return false;
}

[[gnu::cold]] bool unexpected_keyword(const Signature& sig, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name(sig).c_str(), key);
    return false;
}

[[gnu::cold]] bool multiple_values(const Signature& sig, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", full_name(sig).c_str(), key);
    return false;
}

// Lists every parameter whose slot is still null, in declaration order. Two names read "'a' and
// 'b'"; three read "'a', 'b', and 'c'", since the comma is added only when more than two are
// missing.
[[gnu::cold]] bool missing_arguments(const Signature& sig, PyObject* const* out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.parameters[i]);
    }
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() > 2) list += ',';
            list += ' ';
            if (i + 1 == missing.size()) list += "and ";
        }
        list += '\'';
        list += missing[i];
        list += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", full_name(sig).c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
}

// Index of the parameter named `key`, or -1.
Py_ssize_t parameter_index(const Signature& sig, PyObject* key) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
    // A str that has no UTF-8 form (a lone surrogate) leaves an error behind. It is cleared so
    // that the caller can report the key as unexpected instead.
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        const char* p = sig.parameters[i];
        // The lengths are compared first, so memcmp stays inside both strings and a key with an
        // embedded null cannot match a shorter name.
        if (std::strlen(p) == static_cast<std::size_t>(length) && std::memcmp(p, text, length) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
    const Py_ssize_t i = parameter_index(sig, key);
    if (i < 0) return unexpected_keyword(sig, key);
    // A filled slot means that a positional argument or an earlier keyword took this parameter.
    // The test relies on bind having nulled the slots past the positional ones.
    if (out[i] != nullptr) return multiple_values(sig, key);
    out[i] = value;
    return true;
}

// Success costs one scan and no allocation; the list of names is built only on failure.
bool check_complete(const Signature& sig, PyObject* const* out) {
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (out[i] == nullptr) return missing_arguments(sig, out);
    }
    return true;
}

}  // namespace

// Keyword values follow the positional ones in `args`. For parameters a, b and the call f(1, b=2),
// args is {1, 2}, nargs is 1 and kwnames is ("b",), so out[1] comes from args[1 + 0]. nargs must
// be the plain count, without the vectorcall offset flag.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    const auto given = static_cast<std::size_t>(nargs);
    // Must come before the copy, as `out` has room for sig.count entries only.
    if (given > sig.count) return too_many_positional(sig, given);
    for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
    // With keywords present the shortcut is not taken even when every slot is full, so that each
    // keyword is still reported as a duplicate or unexpected.
    if (kwnames == nullptr && given == sig.count) [[likely]] return true;
    for (std::size_t i = given; i < sig.count; ++i) out[i] = nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_complete(sig, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    if (given > sig.count) return too_many_positional(sig, given);
    for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs == nullptr && given == sig.count) [[likely]] return true;
    for (std::size_t i = given; i < sig.count; ++i) out[i] = nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // Keys and values are borrowed from kwargs, so `out` is valid only while the caller keeps
        // both args and kwargs alive.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, key, value, out)) return false;
        }
    }
    return check_complete(sig, out);
}

namespace {

// TypeError "argument '{name}': {raised}", or null with the error of making
// it set.
PyObject* prefixed(PyObject* raised, const char* name) {
    const Ref text(PyObject_Str(raised));
    if (!text) return nullptr;
    const Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return nullptr;
    // Creates the exception without raising it; setting it is left to replace_raised.
    return PyObject_CallOneArg(PyExc_TypeError, message.get());
}

}  // namespace

bool argument_error(const char* name) {
    // Only an exception of exactly TypeError is reworded, keeping its cause;
    // an error in making the replacement replaces the conversion's.
    if (PyErr_Occurred() != PyExc_TypeError) return false;
    replace_raised(Cause::replaced_cause, [&](PyObject* raised) { return prefixed(raised, name); });
    return false;
}

bool negative_argument(const char* name) {
    // Takes the pending exception out of the thread state, so that str() below runs with none set.
    const Ref raised(PyErr_GetRaisedException());
    const Ref text(PyObject_Str(raised.get()));
    if (!text) return false;  // that error in place of the conversion's
    PyErr_Format(PyExc_OverflowError, "argument '%s': %U", name, text.get());
    return false;
}

}  // namespace spatium::frame
