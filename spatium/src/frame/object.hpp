#pragma once
// Instances of bound classes and their type objects.
//
// Every bound core type T has a specialisation of Bound<T> (classes.hpp) with
// its Python class name and its definition (the class file's member table).
// An instance is the object header, the core value stored by value, and the
// in-use marker. Type objects are built once per process and then reached
// through a cached pointer (a Lazy, lazy.hpp).

#include <memory>
#include <type_traits>

#include "frame/lazy.hpp"
#include "frame/name.hpp"
#include "frame/python.hpp"
#include "frame/ref.hpp"
#include "frame/use.hpp"

namespace spatium::frame {

struct ClassDef;

template <class T>
struct Bound;

template <class T>
concept BoundClass = requires {
    Bound<T>::name;
    { Bound<T>::definition() } -> std::same_as<const ClassDef&>;
};

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
    Marker uses;
};

template <class T>
struct TypeCache {
    static constinit inline Lazy<PyTypeObject> type;
};

// The type object from `cache`, built and published there if it is not yet
// (lazy.hpp), or nullptr with the creation error set.
PyTypeObject* ready_type(const ClassDef& def, Lazy<PyTypeObject>& cache);

// For a type needed outside the import (a result of a class whose type does
// not exist yet): a creation error goes to the unraisable hook and the
// internal-failure exception is raised instead.
PyTypeObject* ready_type_for_use(const ClassDef& def, Lazy<PyTypeObject>& cache);

template <BoundClass T>
PyTypeObject* type_object() {
    if (PyTypeObject* t = TypeCache<T>::type.peek()) return t;
    return ready_type(Bound<T>::definition(), TypeCache<T>::type);
}

// The classes are final (no Py_TPFLAGS_BASETYPE), so an instance is an
// object of exactly the class; no subtype test is needed, which matters for
// the operand of the other type in every mixed binary operator.
template <BoundClass T>
bool is_instance(PyObject* o) {
    // No instance can exist before its type, so an unbuilt type means "no".
    PyTypeObject* t = TypeCache<T>::type.peek();
    return t != nullptr && Py_IS_TYPE(o, t);
}

template <BoundClass T>
Instance<T>* as_instance(PyObject* o) {
    return reinterpret_cast<Instance<T>*>(o);
}

// Freed instances of a small class kept for the next ones, as the
// interpreter keeps floats: with the global lock, which every allocation and
// every freeing of an instance holds, making and freeing the result is most
// of what a call that returns a vector costs otherwise. (Free-threaded, the
// interpreter's allocator keeps per-thread pages already.)
template <class T>
struct KeptInstances {
#ifndef Py_GIL_DISABLED
    static constexpr bool kept = ValueClass<T>;
    static constexpr int most = 64;
    static inline void* free[most];
    static inline int count = 0;
#else
    static constexpr bool kept = false;
#endif
};

// The allocation slot of every bound class. Instances hold no references to
// other objects, so they are not tracked by the cyclic GC.
template <BoundClass T>
[[gnu::always_inline]] inline PyObject* allocate_instance(PyTypeObject* type, Py_ssize_t) {
    void* memory;
    if constexpr (KeptInstances<T>::kept) {
        using K = KeptInstances<T>;
        memory = K::count > 0 ? K::free[--K::count] : PyObject_Malloc(sizeof(Instance<T>));
    } else {
        memory = PyObject_Malloc(sizeof(Instance<T>));
    }
    if (memory == nullptr) return PyErr_NoMemory();
    return PyObject_Init(static_cast<PyObject*>(memory), type);
}

// A new instance of T holding `value`, marker 0. (The type's allocation slot
// is allocate_instance<T>, called here directly.)
template <BoundClass T>
[[gnu::always_inline]] inline PyObject* wrap(T value) {
    PyTypeObject* t = TypeCache<T>::type.peek();
    if (t == nullptr) [[unlikely]] {
        t = ready_type_for_use(Bound<T>::definition(), TypeCache<T>::type);
        if (t == nullptr) return nullptr;
    }
    PyObject* o = allocate_instance<T>(t, 0);
    if (o == nullptr) return nullptr;
    auto* instance = as_instance<T>(o);
    std::construct_at(&instance->value, std::move(value));
    std::construct_at(&instance->uses);
    return o;
}

// (The classes are final, so the type's free slot is always PyObject_Free,
// called here directly.)
//
// An instance counts as a reference to its type. The free-threaded
// interpreter counts it on allocation in a per-thread array of the type's
// references, at no cost to other threads, but a Py_DECREF here changes the
// type's one shared count, which every thread that frees instances then
// fights over (from two threads on, that costs more than the call that
// made the instance). The module's type objects are never freed: the type
// cache keeps a reference to each until the process ends, which no
// instance can outlive. So on that interpreter the instance's reference is
// left with the type, which only makes its count larger than it needs to
// be; with the global lock the count is exact.
template <BoundClass T>
void deallocate_instance(PyObject* o) {
    [[maybe_unused]] PyTypeObject* type = Py_TYPE(o);
    if constexpr (!std::is_trivially_destructible_v<T>) std::destroy_at(&as_instance<T>(o)->value);
    if constexpr (KeptInstances<T>::kept) {
        using K = KeptInstances<T>;
        if (K::count < K::most) {
            K::free[K::count++] = o;
        } else {
            PyObject_Free(o);
        }
    } else {
        PyObject_Free(o);
    }
#ifndef Py_GIL_DISABLED
    Py_DECREF(type);
#endif
}

}  // namespace spatium::frame
