#pragma once
// Conversions chosen by C++ type. Arg<T> loads a Python argument into T
// (returning false with a Python exception set); to_python turns a core
// result into a new reference.
//
//   double            float conversion
//   std::size_t       unsigned index conversion
//   bool              bool conversion (True, False, numpy's bool)
//   a bound class T   class-instance conversion, holding a shared use of the
//                     argument until the Arg is destroyed

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/failure.hpp"
#include "frame/object.hpp"

namespace spatium::frame {

// TypeError "'{}' object is not an instance of '{}'" (or "'None' is not ...").
[[gnu::cold]] void raise_not_instance(PyObject* o, const char* class_name);

template <class T>
struct Arg;

template <>
struct Arg<double> {
    double value = 0.0;
    bool load(PyObject* o) {
        if (PyFloat_CheckExact(o)) [[likely]] {
            value = PyFloat_AS_DOUBLE(o);
            return true;
        }
        value = PyFloat_AsDouble(o);
        return !(value == -1.0 && PyErr_Occurred());
    }
    double get() const { return value; }
};

// Everything but a small non-negative int.
bool load_index(PyObject* o, std::size_t& out);

template <>
struct Arg<std::size_t> {
    std::size_t value = 0;
    bool load(PyObject* o) {
        if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) [[likely]] {
            const Py_ssize_t small = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
            if (small >= 0) {
                value = static_cast<std::size_t>(small);
                return true;
            }
        }
        return load_index(o, value);
    }
    std::size_t get() const { return value; }
};

bool load_bool(PyObject* o, bool& out);

template <>
struct Arg<bool> {
    bool value = false;
    bool load(PyObject* o) {
        if (o == Py_True) [[likely]] {
            value = true;
            return true;
        }
        if (o == Py_False) [[likely]] {
            value = false;
            return true;
        }
        return load_bool(o, value);
    }
    bool get() const { return value; }
};

template <BoundClass T>
struct Arg<T> {
    Instance<T>* instance = nullptr;
    SharedUse use;
    bool in_use = false;  // the argument had the right class but its use failed

    bool load(PyObject* o) {
        if (!is_instance<T>(o)) [[unlikely]] {
            raise_not_instance(o, Bound<T>::name.c_str());
            return false;
        }
        auto* candidate = as_instance<T>(o);
        if (!use.acquire(candidate->uses)) [[unlikely]] {
            in_use = true;
            return false;
        }
        instance = candidate;
        return true;
    }
    const T& get() const { return instance->value; }
};

// ---- results ---------------------------------------------------------------

template <class R>
PyObject* to_python(R&& result);

namespace detail {

// Arrays, vectors, spans and the module's buffers become lists.
template <class V>
concept ListLike = std::ranges::sized_range<const V> && !std::is_same_v<V, std::string>;

template <class>
inline constexpr bool is_tuple_like = false;
template <class A, class B>
inline constexpr bool is_tuple_like<std::pair<A, B>> = true;
template <class... E>
inline constexpr bool is_tuple_like<std::tuple<E...>> = true;

template <class>
inline constexpr bool is_optional = false;
template <class E>
inline constexpr bool is_optional<std::optional<E>> = true;

template <class>
inline constexpr bool is_expected = false;
template <class E>
inline constexpr bool is_expected<std::expected<E, Failure>> = true;

template <class Range>
PyObject* to_list(const Range& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(std::ranges::size(items)));
    if (list == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* o = to_python(item);
        if (o == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i++, o);
    }
    return list;
}

template <class Tuple>
PyObject* to_tuple(const Tuple& items) {
    constexpr std::size_t n = std::tuple_size_v<Tuple>;
    PyObject* tuple = PyTuple_New(n);
    if (tuple == nullptr) return nullptr;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
            PyObject* o = to_python(std::get<I>(items));
            if (o == nullptr) return false;
            PyTuple_SET_ITEM(tuple, I, o);
            return true;
        }() && ...);
    }(std::make_index_sequence<n>{});
    if (!ok) {
        Py_DECREF(tuple);
        return nullptr;
    }
    return tuple;
}

}  // namespace detail

template <class R>
PyObject* to_python(R&& result) {
    using V = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<V, double>) {
        return PyFloat_FromDouble(result);
    } else if constexpr (std::is_same_v<V, bool>) {
        return Py_NewRef(result ? Py_True : Py_False);
    } else if constexpr (std::is_same_v<V, std::size_t>) {
        return PyLong_FromSize_t(result);
    } else if constexpr (std::is_same_v<V, std::string>) {
        return PyUnicode_FromStringAndSize(result.data(), static_cast<Py_ssize_t>(result.size()));
    } else if constexpr (BoundClass<V>) {
        return wrap<V>(std::forward<R>(result));
    } else if constexpr (detail::ListLike<V>) {
        return detail::to_list(result);
    } else if constexpr (detail::is_tuple_like<V>) {
        return detail::to_tuple(result);
    } else if constexpr (detail::is_optional<V>) {
        if (!result) return Py_NewRef(Py_None);
        return to_python(*std::forward<R>(result));
    } else if constexpr (detail::is_expected<V>) {
        if (!result) {
            raise(result.error());
            return nullptr;
        }
        return to_python(*std::forward<R>(result));
    } else {
        static_assert(sizeof(V) == 0, "no Python conversion for this result type");
    }
}

}  // namespace spatium::frame
