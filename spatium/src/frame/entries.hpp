#pragma once
// The entries of the members the interpreter calls by name: methods (with
// and without parameters), static methods and constructors, and property
// getters and setters. Each is instantiated from its member's C++ callable
// by the declaration helpers (members.hpp). The entries of slots that take
// the receiver alone or one operand are in slot_entries.hpp.
//
// The entries the interpreter calls are flattened: everything of a call's
// usual path is inlined into one function, whatever the inliner's budget
// says, and the paths that are not usual (conversions that may run Python
// code, conflicts, restarts) are functions of their own (noinline). Keep that
// split when an entry changes: flatten, not always_inline, on the entries
// themselves, which older GCC refuses for functions reached through the
// member table.

#include <functional>
#include <type_traits>
#include <utility>

#include "frame/arguments.hpp"
#include "frame/bind.hpp"
#include "frame/failure.hpp"
#include "frame/object.hpp"

namespace spatium::frame {

template <class T, Name Fn, auto F, ReceiverUse U, Name... Ps>
struct MethodEntry {
    using M = AsMethod<F>;
    using Args = ArgTuple<typename M::params>;
    static_assert(std::is_same_v<typename M::receiver, T>, "the receiver is not the class");
    static_assert(Args::size == sizeof...(Ps), "one name per parameter");
    using Names = ParamNames<Ps...>;
    static constexpr Signature signature{Bound<T>::name.c_str(), Fn.c_str(), Names::names,
                                         sizeof...(Ps)};
    static constexpr bool in_place = keeps_interpreter<T, typename Args::type>;

    // The path of every call whose arguments are all quick is inlined into
    // the entry; the others are calls of their own.
    [[gnu::always_inline]] static PyObject* call(PyObject* self, PyObject* const* bound) {
        auto* instance = as_instance<T>(self);
        if (!all_quick<typename Args::type>(bound)) [[unlikely]] return call_converting(self, instance, bound);
        // No Python code runs from here to the end of the call.
        if constexpr (U == ReceiverUse::shared && ValueClass<T>) {
            ValueRoom<T> room;
            if (const T* receiver = value_at<true>(instance->value, instance->uses, room)) [[likely]] {
                typename Args::type args;
                if (!load_all_quick<in_place>(args, bound, Names::names)) return nullptr;
                return invoke(args, [&](auto&&... a) { return M::call(*receiver, std::forward<decltype(a)>(a)...); });
            }
            // A writer is at work: under the use, as any other receiver.
        }
        return call_held(self, instance, bound);
    }

    // Conversions that may run Python code, under the uses.
    [[gnu::noinline]] static PyObject* call_converting(PyObject* self, Instance<T>* instance, PyObject* const* bound) {
        UseOf<U> use;
        if (!use.acquire(instance->uses)) return nullptr;
        const LockOf<U> lock(self);
        typename Args::type args;
        if (!load_all(args, bound, Names::names)) return nullptr;
        return invoke(args, [&](auto&&... a) { return M::call(instance->value, std::forward<decltype(a)>(a)...); });
    }

    // Quick conversions under the receiver's use, started again if they meet
    // a conflict (Restart).
    [[gnu::noinline]] static PyObject* call_held(PyObject* self, Instance<T>* instance, PyObject* const* bound) {
        for (;;) {
            RestartOf<typename Args::type, true> restart;
            {
                UseOf<U> use;
                if (!use.acquire(instance->uses)) return nullptr;
                const LockOf<U> lock(self);
                typename Args::type args;
                if (load_all_quick<in_place>(args, bound, Names::names)) {
                    return invoke(args, [&](auto&&... a) {
                        return M::call(instance->value, std::forward<decltype(a)>(a)...);
                    });
                }
                if (restart.blocked() == nullptr) return nullptr;
            }
            restart.wait_free();
        }
    }

    [[gnu::flatten]] static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            // All arguments by position: they are already in parameter order.
            if (kwnames == nullptr && nargs == sizeof...(Ps)) [[likely]] return call(self, args);
            PyObject* bound[sizeof...(Ps)];
            if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
            return call(self, bound);
        });
    }

    [[gnu::flatten]] static PyObject* noargs(PyObject* self, PyObject*) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return call(self, nullptr); });
    }
};

template <class T, Name Fn, auto F, Name... Ps>
struct StaticEntry {
    using M = AsFunction<F>;
    using Args = ArgTuple<typename M::params>;
    static_assert(Args::size == sizeof...(Ps), "one name per parameter");
    using Names = ParamNames<Ps...>;
    static constexpr Signature signature{Bound<T>::name.c_str(), Fn.c_str(), Names::names,
                                         sizeof...(Ps)};

    [[gnu::always_inline]] static PyObject* call(PyObject* const* bound) {
        typename Args::type args;
        if (!load_arguments(args, bound, Names::names)) return nullptr;
        return invoke(args, [](auto&&... a) { return M::call(std::forward<decltype(a)>(a)...); });
    }

    [[gnu::flatten]] static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            if (kwnames == nullptr && nargs == sizeof...(Ps)) [[likely]] return call(args);
            PyObject* bound[sizeof...(Ps)];
            if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
            return call(bound);
        });
    }

    [[gnu::flatten]] static PyObject* noargs(PyObject*, PyObject*) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return call(nullptr); });
    }

    // Calling the class: arguments arrive as an array, no tuple is built.
    [[gnu::flatten]] static PyObject* vectorcall(PyObject*, PyObject* const* args, std::size_t nargsf,
                                                 PyObject* kwnames) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
            if (kwnames == nullptr && nargs == sizeof...(Ps)) [[likely]] return call(args);
            PyObject* bound[sizeof...(Ps) > 0 ? sizeof...(Ps) : 1];
            if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
            return call(bound);
        });
    }

    static PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
        static_assert(std::is_same_v<std::remove_cvref_t<typename M::result>, T>,
                      "a constructor returns the class's value");
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            PyObject* bound[sizeof...(Ps) > 0 ? sizeof...(Ps) : 1];
            if (!bind(signature, args, kwargs, bound)) return nullptr;
            return call(bound);
        });
    }
};

// Properties: Get is a data member pointer (read and write) or a function of
// the receiver (read only).
template <class T, auto Get>
struct PropertyEntry {
    static constexpr bool is_field = std::is_member_object_pointer_v<decltype(Get)>;

    static decltype(auto) read(const T& value) { return std::invoke(Get, value); }

    [[gnu::flatten]] static PyObject* get(PyObject* self, void*) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            auto* instance = as_instance<T>(self);
            if constexpr (ValueClass<T>) {
                ValueRoom<T> room;
                if (const T* value = value_at<true>(instance->value, instance->uses, room)) [[likely]] {
                    return to_python(read(*value));
                }
            }
            SharedUse use;
            if (!use.acquire(instance->uses)) return nullptr;
            return to_python(read(instance->value));
        });
    }

    [[gnu::flatten]] static int set(PyObject* self, PyObject* value, void*) noexcept {
        static_assert(is_field, "only fields are written");
        using V = std::remove_cvref_t<decltype(std::declval<T&>().*Get)>;
        return guarded<int>(-1, [&] {
            if (value == nullptr) {
                PyErr_SetString(PyExc_AttributeError, "property has no deleter");
                return -1;
            }
            Caster<V> arg;
            if (!arg.load(value)) return conversion_error(arg, "value"), -1;
            auto* instance = as_instance<T>(self);
            if constexpr (ValueClass<T>) {
                // Stored in words, which a reader may copy meanwhile.
                WriteUse use;
                if (!use.acquire(instance->uses)) return -1;
                ValueRoom<T> updated;
                updated.value = instance->value;
                updated.value.*Get = arg.get();
                copy_words(updated.value, instance->value);
            } else {
                ExclusiveUse use;
                if (!use.acquire(instance->uses)) return -1;
                instance->value.*Get = arg.get();
            }
            return 0;
        });
    }
};

}  // namespace spatium::frame
