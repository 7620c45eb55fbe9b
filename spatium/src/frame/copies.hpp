#pragma once
// copy.copy and copy.deepcopy through copyreg. The classes' __module__ is
// "builtins", where their names do not exist, so pickling by name cannot work
// for them; and a __reduce__ or __copy__ member would be one more member of
// every class. So a class's table declares copies() instead, and the module's
// exec step registers the class's reduction with copyreg.pickle, where the
// copy module looks first:
//
//   reduce(x) == (rebuild, (state,))
//
// `state` is an immutable bytes of the value (CopyState<T>), which deepcopy
// treats as atomic, so a deep copy does not recurse. `rebuild` is a built-in
// function with the class's name and module "builtins" that is added to no
// module and no class, so a pickler cannot find it by that name and fails
// ("... not found as builtins.Vec3d") instead of writing a stream. Anyone can
// reach both functions through copyreg.dispatch_table, so both check what
// they are given.

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "frame/convert.hpp"
#include "frame/failure.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"
#include "frame/python.hpp"
#include "frame/use.hpp"

namespace spatium::frame {

namespace detail {

// Every byte of T is a byte of some member. (Copied out of a T made from zero
// bytes, a padding byte is indeterminate, and reading it is not a constant
// expression: a padded T fails to compile here rather than leak stray bytes
// into its state.)
template <class T>
constexpr bool no_padding() {
    using Bytes = std::array<unsigned char, sizeof(T)>;
    const Bytes back = std::bit_cast<Bytes>(std::bit_cast<T>(Bytes{}));
    for (const unsigned char b : back) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace detail

// The state of a value: its bytes, and a value from bytes of a valid size.
// This default is for plain values, the state being the object
// representation (NaN payloads and signed zeros as they are). A class whose
// value owns more specialises it with the same members, next to the class.
template <class T>
struct CopyState {
    static_assert(std::is_trivially_copyable_v<T>, "a plain value is copied as its bytes");
    static_assert(detail::no_padding<T>(), "a plain value has no padding bytes");

    static constexpr std::size_t unit = sizeof(T);
    // false: the state is exactly `unit` bytes; true: any whole number of units.
    static constexpr bool repeated = false;

    // Read while the instance is in shared use.
    static std::span<const std::byte> bytes(const T& value) { return std::as_bytes(std::span(&value, 1)); }

    static T from_bytes(std::span<const std::byte> state) {
        std::array<std::byte, sizeof(T)> raw;
        std::memcpy(raw.data(), state.data(), sizeof(T));
        return std::bit_cast<T>(raw);
    }
};

// A built-in function of `def` with module "builtins", bound to nothing.
// `def` has static storage.
inline PyObject* builtin_function(PyMethodDef& def) {
    Ref module(PyUnicode_FromString("builtins"));
    if (!module) return nullptr;
    return PyCMethod_New(&def, nullptr, module.get(), nullptr);
}

[[gnu::cold, gnu::noinline]] inline PyObject* raise_state_type(const char* class_name, PyObject* state) {
    PyErr_Format(PyExc_TypeError, "%s state must be bytes, not %T", class_name, state);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] inline PyObject* raise_state_size(const char* class_name, std::size_t unit,
                                                               bool repeated, Py_ssize_t size) {
    if (repeated) {
        PyErr_Format(PyExc_ValueError, "%s state must be a whole number of %zu-byte rows, not %zd bytes",
                     class_name, unit, size);
    } else {
        PyErr_Format(PyExc_ValueError, "%s state must be %zu bytes, not %zd", class_name, unit, size);
    }
    return nullptr;
}

// The names and docstrings (with text signatures) of a class's two functions.
template <BoundClass T>
inline constexpr auto reduce_doc = detail::freeze<[] {
    return "reduce_" + detail::text(Bound<T>::name.view()) +
           "(object, /)\n--\n\nThe reduction of an instance for copy.copy and copy.deepcopy.";
}>();

template <BoundClass T>
inline constexpr auto rebuild_doc = detail::freeze<[] {
    const std::string name = detail::text(Bound<T>::name.view());
    return name + "(state, /)\n--\n\nA new " + name + " from the state of a reduction made for copy.copy and copy.deepcopy.";
}>();

template <BoundClass T>
inline constexpr auto reduce_name = detail::freeze<[] { return "reduce_" + detail::text(Bound<T>::name.view()); }>();

template <BoundClass T>
struct CopyEntry {
    using State = CopyState<T>;

    // reduce(x): (rebuild, (state,)).
    static PyObject* reduce(PyObject*, PyObject* object) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            if (!is_instance<T>(object)) [[unlikely]] {
                raise_not_instance(object, Bound<T>::name.c_str());
                return nullptr;
            }
            Ref state(save(as_instance<T>(object)));
            if (!state) return nullptr;
            Ref rebuild(builtin_function(rebuild_def));
            if (!rebuild) return nullptr;
            return Py_BuildValue("(O(O))", rebuild.get(), state.get());
        });
    }

    // rebuild(state): a new instance holding the value of `state`.
    static PyObject* rebuild(PyObject*, PyObject* state) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            if (!PyBytes_CheckExact(state)) [[unlikely]] return raise_state_type(Bound<T>::name.c_str(), state);
            const Py_ssize_t size = PyBytes_GET_SIZE(state);
            const auto n = static_cast<std::size_t>(size);
            if (State::repeated ? n % State::unit != 0 : n != State::unit) [[unlikely]] {
                return raise_state_size(Bound<T>::name.c_str(), State::unit, State::repeated, size);
            }
            const std::span bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(state)), n);
            return wrap<T>(State::from_bytes(bytes));
        });
    }

    static constinit inline PyMethodDef reduce_def{reduce_name<T>.data(), &reduce, METH_O, reduce_doc<T>.data()};
    static constinit inline PyMethodDef rebuild_def{Bound<T>::name.c_str(), &rebuild, METH_O, rebuild_doc<T>.data()};

private:
    // A new bytes of the value, read under a shared use.
    static PyObject* save(Instance<T>* instance) {
        SharedUse use;
        if (!use.acquire(instance->uses)) return nullptr;
        const std::span<const std::byte> bytes = State::bytes(instance->value);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    }
};

// copyreg.pickle(type, reduce) with the reduction of `reduce_def`.
inline bool register_copies(PyTypeObject* type, PyMethodDef& reduce_def) {
    Ref copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return false;
    Ref reduce(builtin_function(reduce_def));
    if (!reduce) return false;
    Ref done(PyObject_CallMethod(copyreg.get(), "pickle", "OO", reinterpret_cast<PyObject*>(type), reduce.get()));
    return static_cast<bool>(done);
}

}  // namespace spatium::frame
