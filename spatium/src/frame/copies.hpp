#pragma once
// copy.copy, copy.deepcopy and pickle, through copyreg. The classes'
// __module__ is "builtins", where their names do not exist, so neither copy
// nor pickle can find a class by its name; and a __reduce__ or __copy__
// member would be one more member of every class. So a class's table
// declares copies() instead, and the module's exec step registers with
// copyreg.pickle the class's reduction, where copy and pickle both look
// first. A reduction is an object of a small type that belongs to no module
// (copies.cpp), one per class and process:
//
//   reduction(x) == (reduction.rebuild, (state,))
//
// `state` holds every bit of the value (CopyState<T>): for a plain value an
// immutable bytes of it, which deepcopy treats as atomic, so a deep copy does
// not recurse; for a list a snapshot of its rows, a read-only view of the
// list's block, which copies nothing until rebuild makes the new list.
//
// A pickle names nothing of spatium by name, since nothing is found under
// its name. It writes rebuild as it writes every bound built-in method,
// getattr(reduction, "rebuild"), and the reduction as the place where the
// loading side finds it:
//
//   operator.getitem(pkgutil.resolve_name("copyreg:dispatch_table"),
//                    pkgutil.resolve_name("spatium:Vec3d"))
//
// Resolving the class imports spatium, whose exec step registers the same
// reductions in the loading process. A snapshot of rows pickles as
// memoryview(rows), the rows being a pickle.PickleBuffer over the list's
// block from protocol 5 on (out of band where a buffer_callback takes it,
// else written into the stream straight from the block) and bytes below.
// Anyone can reach a reduction through copyreg.dispatch_table, and a stream
// can call rebuild with anything, so both check what they are given.

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "frame/convert.hpp"
#include "frame/failure.hpp"
#include "frame/lazy.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"
#include "frame/python.hpp"
#include "frame/use.hpp"

namespace spatium::frame {

// States are the values' bytes as this machine holds them, and a pickle
// takes them to other machines: every platform the module is built for
// keeps doubles little-endian.
static_assert(std::endian::native == std::endian::little, "states are little-endian bytes");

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
// value owns more specialises it next to the class, with `repeated` true:
// its state is then a whole number of `unit`-byte rows, which are what the
// class's buffer export shows, and from_bytes makes a value of them.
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

// What a class's copies() declaration gives the module: the class's two
// functions, and the reduction object that the exec step makes of them once
// per process and registers.
struct CopyDef {
    const char* class_name;
    // A new state of an instance, or null with an error set.
    PyObject* (*state)(PyObject* object);
    // A new instance from a state, or null with an error set.
    PyObject* (*rebuild)(PyObject* state);
    // reduction.rebuild, the one every reduction names; it holds the
    // reduction (its __self__), so the two are published as one.
    Lazy<> rebuild_method{};
};

// copyreg.pickle(type, the reduction of `def`), the reduction being made on
// first use with the place of the class: `module` is the module object that
// holds it (spatium or spatium.geometry).
bool register_copies(PyObject* module, PyTypeObject* type, CopyDef& def);

// A snapshot of an instance's rows through its buffer export, or null with
// an error set.
PyObject* snapshot_rows(PyObject* object);

// A held read-only view of a rows state, released when it goes out of scope.
class StateView {
public:
    StateView() = default;
    StateView(const StateView&) = delete;
    StateView& operator=(const StateView&) = delete;
    ~StateView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False with TypeError if `state` is no C-contiguous bytes-like object.
    bool load(PyObject* state, const char* class_name);
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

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

template <BoundClass T>
struct CopyEntry {
    using State = CopyState<T>;

    // The state of an instance: a new bytes of the value, read under a shared
    // use, or a snapshot of its rows (which the export takes under one).
    static PyObject* state(PyObject* object) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            if (!is_instance<T>(object)) [[unlikely]] {
                raise_not_instance(object, Bound<T>::name.c_str());
                return nullptr;
            }
            if constexpr (State::repeated) {
                return snapshot_rows(object);
            } else {
                auto* instance = as_instance<T>(object);
                SharedUse use;
                if (!use.acquire(instance->uses)) return nullptr;
                const std::span<const std::byte> bytes = State::bytes(instance->value);
                return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size()));
            }
        });
    }

    // A new instance holding the value of `state`: exactly a bytes of the
    // value's size, or for rows any C-contiguous bytes-like object of whole
    // rows (what a pickle's buffers come back as). Nothing is made unless the
    // state is valid.
    static PyObject* rebuild(PyObject* state) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            if constexpr (State::repeated) {
                StateView view;
                if (!view.load(state, Bound<T>::name.c_str())) return nullptr;
                const std::span<const std::byte> bytes = view.bytes();
                if (bytes.size() % State::unit != 0) [[unlikely]] {
                    return raise_state_size(Bound<T>::name.c_str(), State::unit, true,
                                            static_cast<Py_ssize_t>(bytes.size()));
                }
                return wrap<T>(State::from_bytes(bytes));
            } else {
                if (!PyBytes_CheckExact(state)) [[unlikely]] return raise_state_type(Bound<T>::name.c_str(), state);
                const Py_ssize_t size = PyBytes_GET_SIZE(state);
                if (static_cast<std::size_t>(size) != State::unit) [[unlikely]] {
                    return raise_state_size(Bound<T>::name.c_str(), State::unit, false, size);
                }
                const std::span bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(state)), State::unit);
                return wrap<T>(State::from_bytes(bytes));
            }
        });
    }

    static constinit inline CopyDef def{Bound<T>::name.c_str(), &state, &rebuild};
};

}  // namespace spatium::frame
