#pragma once
// Conversions chosen by C++ type: one caster per converted type, holding
// every face of its conversion (nanobind's type casters keep the same three
// together):
//
//   bool load(PyObject*), get()  from Python, for an argument: false with a
//                                Python exception set
//   static bool quick(PyObject*) whether load runs no Python code for this
//                                object (an exact float, say); a caster
//                                without it is never quick (arguments.hpp)
//   static PyObject* cast(v)     to Python, for a result: a new reference, or
//                                null with a Python exception set
//   static std::string annotation()
//                                its annotation in the published records
//                                (annotations.hpp), at compile time
//
// A type converted one way only has that face and its annotation.
//
//   double            float conversion; float
//   std::size_t       unsigned index conversion; int
//   bool              bool conversion (True, False, numpy's bool); bool
//   std::string       str (results)
//   a bound class T   class-instance conversion, holding a shared use of the
//                     argument until the caster is destroyed; a new instance
//   ranges            list (results: arrays, vectors, spans, the buffers)
//   pair, tuple       tuple (results)
//   optional          the value or None (results)
//   expected          the value, or its Failure raised (results)
//   void              None (results)
//
// A conversion of the module's own (a sequence argument, say) specialises
// Caster beside its class.

#include <cstddef>
#include <expected>
#include <optional>
#include <ranges>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/annotations.hpp"
#include "frame/failure.hpp"
#include "frame/object.hpp"
#include "frame/ref.hpp"

namespace spatium::frame {

template <class T>
struct Caster;

// A result as a new reference, by the caster of its type.
template <class R>
[[gnu::always_inline]] inline PyObject* to_python(R&& result) {
    return Caster<std::remove_cvref_t<R>>::cast(std::forward<R>(result));
}

// The annotation of a parameter or result of C++ type T.
template <class T>
constexpr std::string annotation() {
    return Caster<std::remove_cvref_t<T>>::annotation();
}

// TypeError "'{}' object is not an instance of '{}'" (or "'None' is not ...").
[[gnu::cold]] void raise_not_instance(PyObject* o, const char* class_name);

template <>
struct Caster<double> {
    double value = 0.0;
    static bool quick(PyObject* o) { return PyFloat_CheckExact(o) || PyLong_CheckExact(o); }
    [[gnu::always_inline]] bool load(PyObject* o) {
        if (PyFloat_CheckExact(o)) [[likely]] {
            value = PyFloat_AS_DOUBLE(o);
            return true;
        }
        return load_other(o);
    }
    [[gnu::noinline]] bool load_other(PyObject* o) {
        // What PyFloat_AsDouble does for an int, without the exposed marks.
        if (PyLong_CheckExact(o)) {
            value = PyLong_AsDouble(o);
        } else {
            const ExposedUses exposed;  // __float__ or __index__
            value = PyFloat_AsDouble(o);
        }
        return !(value == -1.0 && PyErr_Occurred());
    }
    double get() const { return value; }

    static PyObject* cast(double v) { return PyFloat_FromDouble(v); }
    static constexpr std::string annotation() { return api::builtin("float"); }
};

// Everything but a small non-negative int. A negative value fails with
// OverflowError "must be 0 or more, not {value}" and sets `negative`, so that
// the binding can name the argument (arguments.hpp).
bool load_index(PyObject* o, std::size_t& out, bool& negative);

template <>
struct Caster<std::size_t> {
    std::size_t value = 0;
    bool negative = false;  // the argument failed for being negative
    static bool quick(PyObject* o) { return PyLong_CheckExact(o); }
    [[gnu::always_inline]] bool load(PyObject* o) {
        if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) [[likely]] {
            const Py_ssize_t small = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
            if (small >= 0) {
                value = static_cast<std::size_t>(small);
                return true;
            }
        }
        return load_other(o);
    }
    [[gnu::noinline]] bool load_other(PyObject* o) {
        if (PyLong_CheckExact(o)) return load_index(o, value, negative);
        const ExposedUses exposed;  // __index__
        return load_index(o, value, negative);
    }
    std::size_t get() const { return value; }

    static PyObject* cast(std::size_t v) { return PyLong_FromSize_t(v); }
    static constexpr std::string annotation() { return api::builtin("int"); }
};

// Everything but True and False.
bool load_bool(PyObject* o, bool& out);

template <>
struct Caster<bool> {
    bool value = false;
    static bool quick(PyObject* o) { return o == Py_True || o == Py_False; }
    [[gnu::always_inline]] bool load(PyObject* o) {
        if (o == Py_True) [[likely]] {
            value = true;
            return true;
        }
        if (o == Py_False) [[likely]] {
            value = false;
            return true;
        }
        return load_other(o);
    }
    [[gnu::noinline]] bool load_other(PyObject* o) {
        const ExposedUses exposed;  // __bool__, __len__
        return load_bool(o, value);
    }
    bool get() const { return value; }

    static PyObject* cast(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
    static constexpr std::string annotation() { return api::builtin("bool"); }
};

template <>
struct Caster<std::string> {
    static PyObject* cast(const std::string& s) {
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    static constexpr std::string annotation() { return api::builtin("str"); }
};

// What a function that returns nothing gives (the entries return None).
template <>
struct Caster<void> {
    static constexpr std::string annotation() { return api::name_node("None"); }
};

// An instance of the class. `load` holds a shared use of it until the caster
// is destroyed; `load_quick`, for a binding that runs no Python code, reads
// the value of a ValueClass without a use where no writer is at work
// (value_at in use.hpp; InPlace: the call keeps the interpreter until it
// ends).
template <BoundClass T>
struct Caster<T> {
    static constexpr bool by_value = ValueClass<T>;
    struct Empty {};
    Instance<T>* instance = nullptr;
    SharedUse use;
    [[no_unique_address]] std::conditional_t<by_value, ValueRoom<T>, Empty> room;
    const T* at = nullptr;     // where get() reads a ValueClass's value
    bool in_use = false;  // the argument had the right class but its use failed

    static bool quick(PyObject* o) { return is_instance<T>(o); }

    [[gnu::always_inline]] bool load(PyObject* o) {
        if (!is_instance<T>(o)) [[unlikely]] {
            raise_not_instance(o, Bound<T>::name.c_str());
            return false;
        }
        return hold(as_instance<T>(o));
    }

    template <bool InPlace>
    [[gnu::always_inline]] bool load_quick(PyObject* o) {
        auto* candidate = as_instance<T>(o);
        if constexpr (by_value) {
            at = value_at<InPlace>(candidate->value, candidate->uses, room);
            if (at != nullptr) [[likely]] {
                instance = candidate;
                return true;
            }
        }
        return hold(candidate);
    }

    const T& get() const {
        if constexpr (by_value) return *at;
        else return instance->value;
    }

    template <class V>
    [[gnu::always_inline]] static PyObject* cast(V&& result) {
        return wrap<T>(std::forward<V>(result));
    }
    static constexpr std::string annotation() { return api::id_node(api::class_id(Bound<T>::name.view())); }

private:
    bool hold(Instance<T>* candidate) {
        if (!use.acquire(candidate->uses)) [[unlikely]] {
            in_use = true;
            return false;
        }
        instance = candidate;
        if constexpr (by_value) at = &candidate->value;
        return true;
    }
};

// Arrays, vectors, spans and the module's buffers become lists.
template <class V>
concept ListLike = !BoundClass<V> && std::ranges::sized_range<const V> && !std::is_same_v<V, std::string>;

template <ListLike V>
struct Caster<V> {
    static PyObject* cast(const V& items) {
        Ref list(PyList_New(static_cast<Py_ssize_t>(std::ranges::size(items))));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (const auto& item : items) {
            PyObject* o = to_python(item);
            if (o == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), i++, o);  // which takes the reference over
        }
        return list.release();
    }
    static constexpr std::string annotation() {
        return api::subscript_node(api::builtin("list"), frame::annotation<std::ranges::range_value_t<const V>>());
    }
};

// Pairs and tuples, element by element.
template <class V, class... E>
struct TupleCaster {
    static PyObject* cast(const V& items) {
        constexpr std::size_t n = sizeof...(E);
        Ref tuple(PyTuple_New(n));
        if (!tuple) return nullptr;
        const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ([&] {
                PyObject* o = to_python(std::get<I>(items));
                if (o == nullptr) return false;
                PyTuple_SET_ITEM(tuple.get(), I, o);  // which takes the reference over
                return true;
            }() && ...);
        }(std::make_index_sequence<n>{});
        return ok ? tuple.release() : nullptr;
    }
    static constexpr std::string annotation() {
        return api::subscript_node(api::builtin("tuple"), api::tuple_node({frame::annotation<E>()...}));
    }
};

template <class A, class B>
struct Caster<std::pair<A, B>> : TupleCaster<std::pair<A, B>, A, B> {};
template <class... E>
struct Caster<std::tuple<E...>> : TupleCaster<std::tuple<E...>, E...> {};

template <class E>
struct Caster<std::optional<E>> {
    template <class V>
    static PyObject* cast(V&& result) {
        if (!result) return Py_NewRef(Py_None);
        return to_python(*std::forward<V>(result));
    }
    static constexpr std::string annotation() { return api::or_none(frame::annotation<E>()); }
};

// A binding function's result or the Python exception it asks for.
template <class E>
struct Caster<std::expected<E, Failure>> {
    template <class V>
    static PyObject* cast(V&& result) {
        if (!result) {
            raise(result.error());
            return nullptr;
        }
        return to_python(*std::forward<V>(result));
    }
    static constexpr std::string annotation() { return frame::annotation<E>(); }
};

}  // namespace spatium::frame
