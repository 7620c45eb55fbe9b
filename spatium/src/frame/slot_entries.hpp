#pragma once
// The entries of the slots a member fills: those that take the receiver
// alone (__repr__, __neg__, __iter__, __next__, __hash__, __len__),
// __getitem__, and the attempts of binary operators and comparisons, which
// the class slots (slots.hpp) combine. Flattened on the usual path, as the
// entries of entries.hpp are, with the same split to keep. A new slot that a
// member fills gets its entry here.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "frame/arguments.hpp"
#include "frame/failure.hpp"
#include "frame/member.hpp"
#include "frame/object.hpp"

namespace spatium::frame {

// Calls `f` with the receiver's value under a shared use, or read without one
// (a ValueClass with no writer at work): `f` runs no Python code. `failed`,
// with the in-use error set, when the use fails.
template <class T, class F>
[[gnu::always_inline]] inline decltype(auto) with_shared_value(Instance<T>* instance, F&& f,
                                                               decltype(f(instance->value)) failed) {
    if constexpr (ValueClass<T>) {
        ValueRoom<T> room;
        if (const T* value = value_at<true>(instance->value, instance->uses, room)) [[likely]] return f(*value);
    }
    SharedUse use;
    if (!use.acquire(instance->uses)) return failed;
    return f(std::as_const(instance->value));
}

// Slots taking the receiver alone: __repr__, __neg__, __iter__.
template <class T, auto F>
struct UnaryEntry {
    using M = AsMethod<F>;
    [[gnu::flatten]] static PyObject* call(PyObject* self) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            return with_shared_value(
                as_instance<T>(self), [](const T& value) { return to_python(M::call(value)); }, nullptr);
        });
    }
};

// __iter__ of an iterator: the object itself.
template <class T>
struct SelfEntry {
    static PyObject* call(PyObject* self) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            SharedUse use;
            if (!use.acquire(as_instance<T>(self)->uses)) return nullptr;
            return Py_NewRef(self);
        });
    }
};

// __next__: an exclusive use to advance; an empty optional ends the
// iteration (no object and no error set, which the interpreter reads as
// StopIteration).
template <class T, auto F>
struct NextEntry {
    using M = AsMethod<F>;
    static PyObject* call(PyObject* self) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            auto* instance = as_instance<T>(self);
            ExclusiveUse use;
            if (!use.acquire(instance->uses)) return nullptr;
            auto next = M::call(instance->value);
            if (!next) return nullptr;
            return to_python(*std::move(next));
        });
    }
};

template <class T, auto F>
struct HashEntry {
    using M = AsMethod<F>;
    static_assert(std::is_same_v<typename M::result, std::uint64_t>, "a hash is 64 bits");
    [[gnu::flatten]] static Py_hash_t call(PyObject* self) noexcept {
        return guarded<Py_hash_t>(-1, [&]() -> Py_hash_t {
            return with_shared_value(
                as_instance<T>(self),
                [](const T& value) -> Py_hash_t {
                    // Keep the low bits; -1 is the interpreter's error value.
                    const auto h = static_cast<Py_hash_t>(M::call(value));
                    return h == -1 ? -2 : h;
                },
                Py_hash_t{-1});
        });
    }
};

template <class T, auto F>
struct LengthEntry {
    using M = AsMethod<F>;
    [[gnu::flatten]] static Py_ssize_t call(PyObject* self) noexcept {
        return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
            return with_shared_value(
                as_instance<T>(self), [](const T& value) { return static_cast<Py_ssize_t>(M::call(value)); },
                Py_ssize_t{-1});
        });
    }
};

template <class T, auto F, Name P>
struct SubscriptEntry {
    using M = AsMethod<F>;
    using Args = ArgTuple<typename M::params>;
    static_assert(Args::size == 1, "__getitem__ takes one parameter");
    using Names = ParamNames<P>;

    [[gnu::flatten]] static PyObject* call(PyObject* self, PyObject* key) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            auto* instance = as_instance<T>(self);
            if (all_quick<typename Args::type>(&key)) [[likely]] {
                return with_shared_value(
                    instance,
                    [&](const T& value) -> PyObject* {
                        typename Args::type args;
                        if (!load_all_quick<keeps_interpreter<T, typename Args::type>>(args, &key, Names::names)) {
                            return nullptr;
                        }
                        return invoke(args, [&](auto&&... a) { return M::call(value, a...); });
                    },
                    nullptr);
            }
            SharedUse use;
            if (!use.acquire(instance->uses)) return nullptr;
            typename Args::type args;
            if (!load_all(args, &key, Names::names)) return nullptr;
            return invoke(args, [&](auto&&... a) { return M::call(instance->value, a...); });
        });
    }
};

// Binary operators and comparisons: the receiver must be an instance whose
// shared use can be taken, and the operand must pass the conversion of the
// declared parameter; otherwise the operator does not apply and the error is
// discarded.
template <class T, auto F>
struct OperatorEntry {
    using M = AsMethod<F>;
    using Args = ArgTuple<typename M::params>;
    static_assert(Args::size == 1, "an operator takes one operand");

    using Tuple = typename Args::type;

    // Reached through the table (Member::attempt), so only the slots' flattening
    // inlines it, where the compiler sees the pointer's value.
    static Attempt attempt(PyObject* receiver, PyObject* operand, PyObject** result) {
        if (!is_instance<T>(receiver)) return Attempt::not_applicable;
        auto* instance = as_instance<T>(receiver);
        if (!all_quick<Tuple>(&operand)) [[unlikely]] return attempt_converting(instance, operand, result);
        // No Python code runs from here to the end of the call.
        if constexpr (ValueClass<T>) {
            ValueRoom<T> room;
            if (const T* value = value_at<true>(instance->value, instance->uses, room)) [[likely]] {
                return apply(*value, operand, result, true);
            }
        }
        return attempt_held(instance, operand, result);
    }

private:
    [[gnu::noinline]] static Attempt attempt_converting(Instance<T>* instance, PyObject* operand, PyObject** result) {
        SharedUse use;
        if (!use.try_acquire(instance->uses)) return Attempt::not_applicable;
        return apply(instance->value, operand, result, false);
    }

    [[gnu::noinline]] static Attempt attempt_held(Instance<T>* instance, PyObject* operand, PyObject** result) {
        for (;;) {
            RestartOf<Tuple, true> restart;
            {
                SharedUse use;
                if (!use.try_acquire(instance->uses)) return Attempt::not_applicable;
                const Attempt a = apply(instance->value, operand, result, true);
                if (restart.blocked() == nullptr) return a;
            }
            restart.wait_free();
        }
    }

    [[gnu::always_inline]] static Attempt apply(const T& value, PyObject* operand, PyObject** result, bool quick) {
        Tuple args;
        auto& arg = std::get<0>(args);
        bool loaded;
        if constexpr (requires { arg.template load_quick<true>(operand); }) {
            constexpr bool in_place = keeps_interpreter<T, Tuple>;
            loaded = quick ? arg.template load_quick<in_place>(operand) : arg.load(operand);
        } else {
            loaded = arg.load(operand);
        }
        if (!loaded) {
            PyErr_Clear();
            if constexpr (requires { arg.in_use; }) {
                if (arg.in_use) return Attempt::operand_in_use;
            }
            return Attempt::not_applicable;
        }
        *result = invoke(args, [&](auto&&... a) { return M::call(value, a...); });
        return *result != nullptr ? Attempt::done : Attempt::error;
    }
};

}  // namespace spatium::frame
