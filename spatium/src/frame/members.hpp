#pragma once
// One declaration per member. A class file lists its members once, in a
// table of frame::Member built with the helpers of Members<T>:
//
//   using V = frame::Members<geomcore::Vec3d>;
//   constexpr frame::Member members[] = {
//       V::constructor<&make, "x", "y", "z">(),
//       V::property<"x", &geomcore::Vec3d::x>(),
//       V::method<"dot", &geomcore::Vec3d::dot, "other">(),
//       V::add<&add, "other">(),
//       ...
//   };
//
// Each helper instantiates the entry function for that member from the C++
// callable (its parameter and result types choose the casters) and keeps
// the Python name, the parameter names and the text-signature docstring. The
// type object, its method and property tables and its slots are built from
// the table (type.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/bind.hpp"
#include "frame/convert.hpp"
#include "frame/copies.hpp"
#include "frame/failure.hpp"
#include "frame/lend.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"
#include "frame/records.hpp"

namespace spatium::frame {

enum class Kind : std::uint8_t {
    lt, le, eq, ne, gt, ge,
    add, sub, mul, rmul, truediv,
    constructor, method, static_method, property,
    repr, hash, getitem, length, iter, next, neg, buffer,
    // Not a member of the class: copies and pickles through copyreg
    // (copies.hpp), with no slot and no published record.
    copies,
};

// The outcome of trying an operator member on two operands.
enum class Attempt : std::uint8_t {
    done,            // *result holds the result
    not_applicable,  // wrong receiver, wrong operand or receiver in use; no error set
    operand_in_use,  // the operand has the right class but is in use; no error set
    error,           // a Python exception is set and must be raised
};
using AttemptFn = Attempt (*)(PyObject* receiver, PyObject* operand, PyObject** result);

// One row of a class table. Every field has a default, and a member sets
// only those its kind uses; type.cpp reads them by kind.
struct Member {
    Kind kind = Kind::method;
    const char* name = nullptr;
    const char* doc = nullptr;                        // constructor, methods: the text-signature docstring
    PyCFunctionFastWithKeywords fastcall = nullptr;   // methods with parameters
    PyCFunction noargs = nullptr;                     // methods without
    newfunc construct = nullptr;                      // constructor: the class called with a tuple
    vectorcallfunc construct_fast = nullptr;          // constructor: the class called directly
    getter get = nullptr;                             // property
    setter set = nullptr;                             // property of a field
    unaryfunc unary = nullptr;                        // repr, iter, next, neg
    hashfunc hash = nullptr;
    binaryfunc subscript = nullptr;                   // getitem
    lenfunc length = nullptr;
    AttemptFn attempt = nullptr;                      // operators and comparisons
    getbufferproc getbuffer = nullptr;                // buffer
    releasebufferproc releasebuffer = nullptr;        // buffer
    CopyDef* reducer = nullptr;                       // copies: what the module registers with copyreg
    api::Record record{};                             // published API description
    api::Record setter_record{};                      // a property's setter, if it has one
};

// What the comparison slot does in the cases where classes differ.
struct ClassOptions {
    // A comparison whose operand has the class but is in use raises the
    // internal-failure exception instead of answering NotImplemented.
    bool operand_in_use_is_internal = false;
    // An operator code outside the six comparisons raises the
    // internal-failure exception "invalid compareop" instead of answering
    // NotImplemented.
    bool invalid_compareop_is_internal = false;
};

struct ClassDef {
    const char* name;
    std::span<const Member> members;
    Py_ssize_t basicsize;
    allocfunc alloc;
    destructor dealloc;
    binaryfunc add_slot;
    binaryfunc subtract_slot;
    binaryfunc multiply_slot;
    binaryfunc divide_slot;
    richcmpfunc richcompare_slot;
};

// ---- callables ----------------------------------------------------------------

template <class... A>
struct Types {};

// A callable used as an instance member: a const member function, or a free
// function whose first parameter is the receiver.
template <auto F>
struct AsMethod;

template <class R, class C, class... A, R (C::*F)(A...) const>
struct AsMethod<F> {
    using receiver = C;
    using result = R;
    using params = Types<std::remove_cvref_t<A>...>;
    template <class... V>
    static R call(const C& self, V&&... v) {
        return (self.*F)(std::forward<V>(v)...);
    }
};

template <class R, class C, class... A, R (C::*F)(A...)>
struct AsMethod<F> {
    using receiver = C;
    using result = R;
    using params = Types<std::remove_cvref_t<A>...>;
    template <class... V>
    static R call(C& self, V&&... v) {
        return (self.*F)(std::forward<V>(v)...);
    }
};

template <class R, class S, class... A, R (*F)(S, A...)>
struct AsMethod<F> {
    using receiver = std::remove_cvref_t<S>;
    using result = R;
    using params = Types<std::remove_cvref_t<A>...>;
    template <class Self, class... V>
    static R call(Self& self, V&&... v) {
        return F(self, std::forward<V>(v)...);
    }
};

// A callable used without receiver: constructors and static methods.
template <auto F>
struct AsFunction;

template <class R, class... A, R (*F)(A...)>
struct AsFunction<F> {
    using result = R;
    using params = Types<std::remove_cvref_t<A>...>;
    template <class... V>
    static R call(V&&... v) {
        return F(std::forward<V>(v)...);
    }
};

template <class>
struct ArgTuple;
template <class... A>
struct ArgTuple<Types<A...>> {
    using type = std::tuple<Caster<A>...>;
    static constexpr std::size_t size = sizeof...(A);
};

// The failed conversion of parameter `name` under the argument-error rule;
// an index that failed for being negative is named too, as an OverflowError.
template <class C>
bool conversion_error(const C& caster, const char* name) {
    if constexpr (requires { caster.negative; }) {
        if (caster.negative) return negative_argument(name);
    }
    return argument_error(name);
}

// Converts every bound argument in parameter order; the first failure ends
// it, under the argument-error rule.
template <class Tuple>
bool load_all(Tuple& args, PyObject* const* objects, const char* const* names) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::get<I>(args).load(objects[I]) || conversion_error(std::get<I>(args), names[I])) && ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class A>
constexpr bool is_instance_param = false;
template <BoundClass A>
constexpr bool is_instance_param<Caster<A>> = true;

template <class C>
concept QuickCaster = requires(PyObject* o) {
    { C::quick(o) } -> std::same_as<bool>;
};

template <class C>
[[gnu::always_inline]] inline bool is_quick(PyObject* o) {
    if constexpr (QuickCaster<C>) return C::quick(o);
    else return false;
}

// Whether every argument converts without running Python code (use.hpp):
// then the binding may read values without uses, and start again.
template <class Tuple, std::size_t... I>
[[gnu::always_inline]] inline bool all_quick(PyObject* const* objects, std::index_sequence<I...>) {
    return (is_quick<std::tuple_element_t<I, Tuple>>(objects[I]) && ...);
}
template <class Tuple>
[[gnu::always_inline]] inline bool all_quick(PyObject* const* objects) {
    return all_quick<Tuple>(objects, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <bool InPlace, class C>
[[gnu::always_inline]] inline bool load_quick(C& arg, PyObject* o, const char* name) {
    bool loaded;
    if constexpr (requires { arg.template load_quick<InPlace>(o); }) loaded = arg.template load_quick<InPlace>(o);
    else loaded = arg.load(o);
    return loaded || (!detail::restarting() && conversion_error(arg, name));
}

// load_all for arguments that all_quick accepted, values read in place where
// the call keeps the interpreter until it ends (InPlace, use.hpp). A binding
// stopped to start again (Restart) fails with no error set.
template <bool InPlace, class Tuple, std::size_t... I>
[[gnu::always_inline]] inline bool load_all_quick(Tuple& args, PyObject* const* objects, const char* const* names,
                                                  std::index_sequence<I...>) {
    return (load_quick<InPlace>(std::get<I>(args), objects[I], names[I]) && ...);
}
template <bool InPlace, class Tuple>
[[gnu::always_inline]] inline bool load_all_quick(Tuple& args, PyObject* const* objects, const char* const* names) {
    return load_all_quick<InPlace>(args, objects, names, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Whether a call keeps the interpreter from start to end: its class and its
// arguments' classes are ValueClasses, whose members never hand work to the
// pool (which releases the interpreter).
template <class A>
constexpr bool keeps_interpreter_param = true;
template <BoundClass A>
constexpr bool keeps_interpreter_param<Caster<A>> = ValueClass<A>;

template <class Tuple, std::size_t... I>
constexpr bool keeps_interpreter_all(std::index_sequence<I...>) {
    return (keeps_interpreter_param<std::tuple_element_t<I, Tuple>> && ...);
}
template <class Receiver, class Tuple>
constexpr bool keeps_interpreter =
    (std::is_void_v<Receiver> || ValueClass<Receiver>) &&
    keeps_interpreter_all<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});

// The arguments of a function without receiver, quick where they can be
// (without instance arguments, the quick conversions are the others' usual
// paths).
template <class Tuple>
[[gnu::always_inline]] inline bool load_arguments(Tuple& args, PyObject* const* objects, const char* const* names) {
    constexpr bool instances = []<std::size_t... I>(std::index_sequence<I...>) {
        return (is_instance_param<std::tuple_element_t<I, Tuple>> || ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    if (instances && all_quick<Tuple>(objects)) [[likely]] {
        return load_all_quick<keeps_interpreter<void, Tuple>>(args, objects, names);
    }
    return load_all(args, objects, names);
}

// How many uses a binding may hold at once: the receiver's, and one for each
// argument of a bound class. From two on, a conflict on one of them may meet
// the binding holding another, and it can start again (Restart) instead.
template <class Tuple, bool Receiver>
constexpr bool may_restart = [] {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{Receiver} + ... + std::size_t{is_instance_param<std::tuple_element_t<I, Tuple>>}) >= 2;
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}();

struct NoRestart {
    static constexpr Marker* blocked() noexcept { return nullptr; }
    static void wait_free() noexcept {}
};

template <class Tuple, bool Receiver>
using RestartOf = std::conditional_t<may_restart<Tuple, Receiver>, Restart, NoRestart>;

// Calls `call(arg.get()...)` and converts the result (None for void).
template <class Tuple, class Call>
[[gnu::always_inline]] inline PyObject* invoke(Tuple& args, Call&& call) {
    return std::apply(
        [&](auto&... a) -> PyObject* {
            using R = decltype(call(a.get()...));
            if constexpr (std::is_void_v<R>) {
                call(a.get()...);
                return Py_NewRef(Py_None);
            } else {
                return to_python(call(a.get()...));
            }
        },
        args);
}

template <Name... Ps>
struct ParamNames {
    static constexpr const char* names[sizeof...(Ps) + 1] = {Ps.c_str()..., nullptr};
};

enum class ReceiverUse { shared, exclusive };

template <ReceiverUse U>
using UseOf = std::conditional_t<U == ReceiverUse::shared, SharedUse, ExclusiveUse>;

struct NoLock {
    explicit NoLock(PyObject*) noexcept {}
};

// A member that changes its receiver holds the receiver's lock too, which
// buffer views take their snapshot under (lend.hpp).
template <ReceiverUse U>
using LockOf = std::conditional_t<U == ReceiverUse::exclusive, ObjectLock, NoLock>;

// ---- entries ------------------------------------------------------------------
//
// The entries the interpreter calls are flattened: everything of a call's
// usual path is inlined into one function, whatever the inliner's budget
// says, and the paths that are not usual (conversions that may run Python
// code, conflicts, restarts) are functions of their own (noinline).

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

// ---- class slots ----------------------------------------------------------------

// The operator members of a class table, by kind, found at compile time so
// that the slots call them directly. (A found flag, not a null test: compile
// time code cannot compare these pointers under GCC's null sanitizers.)
struct OperatorLookup {
    AttemptFn attempt = nullptr;
    bool found = false;
};

template <std::size_t N>
constexpr OperatorLookup find_operator(const Member (&table)[N], Kind kind) {
    for (const Member& m : table) {
        if (m.kind == kind) return {m.attempt, true};
    }
    return {};
}

template <OperatorLookup Op>
[[gnu::always_inline]] inline Attempt try_operator(PyObject* receiver, PyObject* operand, PyObject** result) {
    if constexpr (!Op.found) return Attempt::not_applicable;
    else return Op.attempt(receiver, operand, result);
}

template <const auto& Table, Kind Forward, Kind Reflected>
[[gnu::flatten]] PyObject* number_slot(PyObject* left, PyObject* right) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* result = nullptr;
        switch (try_operator<find_operator(Table, Forward)>(left, right, &result)) {
            case Attempt::done: return result;
            case Attempt::error: return nullptr;
            default: break;
        }
        if constexpr (Reflected != Forward) {
            switch (try_operator<find_operator(Table, Reflected)>(right, left, &result)) {
                case Attempt::done: return result;
                case Attempt::error: return nullptr;
                default: break;
            }
        }
        Py_RETURN_NOTIMPLEMENTED;
    });
}

PyObject* compare_not_equal(PyObject* self, PyObject* other);

template <class T, const auto& Table, ClassOptions Options, Kind K>
PyObject* compare(PyObject* self, PyObject* other) {
    constexpr OperatorLookup op = find_operator(Table, K);
    if constexpr (op.found) {
        PyObject* result = nullptr;
        switch (op.attempt(self, other, &result)) {
            case Attempt::done: return result;
            case Attempt::error: return nullptr;
            case Attempt::operand_in_use:
                if constexpr (Options.operand_in_use_is_internal) {
                    raise_internal("Already mutably borrowed", std::source_location::current());
                    return nullptr;
                }
                Py_RETURN_NOTIMPLEMENTED;
            case Attempt::not_applicable: Py_RETURN_NOTIMPLEMENTED;
        }
        Py_RETURN_NOTIMPLEMENTED;
    } else if constexpr (K == Kind::ne && find_operator(Table, Kind::eq).found) {
        // != without __ne__: the negation of the interpreter's own ==.
        if (!is_instance<T>(self)) Py_RETURN_NOTIMPLEMENTED;
        SharedUse use;
        if (!use.try_acquire(as_instance<T>(self)->uses)) Py_RETURN_NOTIMPLEMENTED;
        const ExposedUses exposed;  // the interpreter's == runs any __eq__
        return compare_not_equal(self, other);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
}

template <class T, const auto& Table, ClassOptions Options>
[[gnu::flatten]] PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The interpreter calls a class's slot with an instance of it as
        // `self`; the operator members check both operands themselves.
        switch (op) {
            case Py_LT: return compare<T, Table, Options, Kind::lt>(self, other);
            case Py_LE: return compare<T, Table, Options, Kind::le>(self, other);
            case Py_EQ: return compare<T, Table, Options, Kind::eq>(self, other);
            case Py_NE: return compare<T, Table, Options, Kind::ne>(self, other);
            case Py_GT: return compare<T, Table, Options, Kind::gt>(self, other);
            case Py_GE: return compare<T, Table, Options, Kind::ge>(self, other);
            default: break;
        }
        if constexpr (Options.invalid_compareop_is_internal) {
            raise_internal("invalid compareop", std::source_location::current());
            return nullptr;
        }
        Py_RETURN_NOTIMPLEMENTED;
    });
}

// The class definition from its member table: the table must have static
// storage (a namespace-scope constexpr array), since the slots are
// instantiated from it.
template <BoundClass T, const auto& Table, ClassOptions Options = ClassOptions{}>
constexpr ClassDef define() {
    return ClassDef{
        .name = Bound<T>::name.c_str(),
        .members = Table,
        .basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>)),
        .alloc = &allocate_instance<T>,
        .dealloc = &deallocate_instance<T>,
        .add_slot = &number_slot<Table, Kind::add, Kind::add>,
        .subtract_slot = &number_slot<Table, Kind::sub, Kind::sub>,
        .multiply_slot = &number_slot<Table, Kind::mul, Kind::rmul>,
        .divide_slot = &number_slot<Table, Kind::truediv, Kind::truediv>,
        .richcompare_slot = &richcompare_slot<T, Table, Options>,
    };
}

// ---- the declaration helpers -------------------------------------------------------

// The published record of a class's function, built at compile time from its
// name, its C++ parameter and result types and its parameter names.
template <class T, Name Fn, class Args, class Result, api::Receiver R, api::Decoration D, Name... Ps>
inline constexpr auto function_json = detail::freeze<[] {
    return api::function_record<Args, Result>({Fn.view(), Bound<T>::name.view(), false, R, D},
                                               ParamNames<Ps...>::names);
}>();

template <class T, Name Fn, class Args, class Result, api::Receiver R, api::Decoration D, Name... Ps>
constexpr api::Record function_record() {
    const std::string_view role = D == api::Decoration::setter ? "setter" : "function";
    return {api::key_of(role, detail::text(Bound<T>::name.view()) + "." + detail::text(Fn.view())),
            function_json<T, Fn, Args, Result, R, D, Ps...>.data(), true};
}

template <BoundClass T>
struct Members {
    template <auto F, Name... Ps>
    static constexpr Member constructor() {
        using M = AsFunction<F>;
        return {.kind = Kind::constructor,
                .name = "__new__",
                .doc = signature_doc<Bound<T>::name, false, Ps...>.data(),
                .construct = &StaticEntry<T, "__new__", F, Ps...>::construct,
                .construct_fast = &StaticEntry<T, "__new__", F, Ps...>::vectorcall,
                .record = function_record<T, "__new__", typename M::params, T, api::Receiver::cls,
                                          api::Decoration::none, Ps...>()};
    }

    template <Name Fn, auto F, Name... Ps>
    static constexpr Member method() {
        return method_of<ReceiverUse::shared, Fn, F, Ps...>();
    }

    // A method that changes its receiver: an exclusive use for the call.
    template <Name Fn, auto F, Name... Ps>
    static constexpr Member mutating_method() {
        return method_of<ReceiverUse::exclusive, Fn, F, Ps...>();
    }

    template <Name Fn, auto F, Name... Ps>
    static constexpr Member static_method() {
        using E = StaticEntry<T, Fn, F, Ps...>;
        using M = AsFunction<F>;
        Member m{.kind = Kind::static_method,
                 .name = Fn.c_str(),
                 .doc = signature_doc<Fn, false, Ps...>.data(),
                 .record = function_record<T, Fn, typename M::params, typename M::result, api::Receiver::none,
                                           api::Decoration::staticmethod, Ps...>()};
        if constexpr (sizeof...(Ps) == 0) m.noargs = &E::noargs;
        else m.fastcall = &E::fastcall;
        return m;
    }

    // Get is a data member (read and write) or a function of the receiver
    // (read only).
    template <Name Fn, auto Get>
    static constexpr Member property() {
        using E = PropertyEntry<T, Get>;
        using Value = std::remove_cvref_t<decltype(E::read(std::declval<const T&>()))>;
        Member m{.kind = Kind::property,
                 .name = Fn.c_str(),
                 .get = &E::get,
                 .record = function_record<T, Fn, Types<>, Value, api::Receiver::self, api::Decoration::property>()};
        if constexpr (E::is_field) {
            m.set = &E::set;
            m.setter_record =
                function_record<T, Fn, Types<Value>, void, api::Receiver::self, api::Decoration::setter, "value">();
        }
        return m;
    }

    template <auto F>
    static constexpr Member repr() {
        return unary<Kind::repr, "__repr__", F>(&UnaryEntry<T, F>::call);
    }
    template <auto F>
    static constexpr Member neg() {
        return unary<Kind::neg, "__neg__", F>(&UnaryEntry<T, F>::call);
    }
    template <auto F>
    static constexpr Member iter() {
        return unary<Kind::iter, "__iter__", F>(&UnaryEntry<T, F>::call);
    }
    static constexpr Member iter_self() {
        return {.kind = Kind::iter,
                .name = "__iter__",
                .unary = &SelfEntry<T>::call,
                .record = function_record<T, "__iter__", Types<>, T, api::Receiver::self, api::Decoration::none>()};
    }
    template <auto F>
    static constexpr Member next() {
        return unary<Kind::next, "__next__", F>(&NextEntry<T, F>::call);
    }
    template <auto F>
    static constexpr Member hash() {
        Member m = unary<Kind::hash, "__hash__", F>(nullptr);
        m.hash = &HashEntry<T, F>::call;
        return m;
    }
    template <auto F>
    static constexpr Member length() {
        Member m = unary<Kind::length, "__len__", F>(nullptr);
        m.length = &LengthEntry<T, F>::call;
        return m;
    }
    template <auto F, Name P>
    static constexpr Member getitem() {
        using M = AsMethod<F>;
        return {.kind = Kind::getitem,
                .name = "__getitem__",
                .subscript = &SubscriptEntry<T, F, P>::call,
                .record = function_record<T, "__getitem__", typename M::params, typename M::result,
                                          api::Receiver::self, api::Decoration::none, P>()};
    }

    // A read-only buffer export of what F lends (a Lent); a slot, with no
    // published record.
    template <auto F>
    static constexpr Member buffer() {
        return {.kind = Kind::buffer,
                .name = "__buffer__",
                .getbuffer = &BufferEntry<T, F>::get,
                .releasebuffer = &BufferEntry<T, F>::release};
    }

    // copy.copy, copy.deepcopy and pickle of instances, through the class's
    // state (CopyState<T>, copies.hpp).
    static constexpr Member copies() {
        return {.kind = Kind::copies, .name = nullptr, .reducer = &CopyEntry<T>::def};
    }

    template <auto F, Name P> static constexpr Member add() { return op<Kind::add, "__add__", F, P>(); }
    template <auto F, Name P> static constexpr Member sub() { return op<Kind::sub, "__sub__", F, P>(); }
    template <auto F, Name P> static constexpr Member mul() { return op<Kind::mul, "__mul__", F, P>(); }
    template <auto F, Name P> static constexpr Member rmul() { return op<Kind::rmul, "__rmul__", F, P>(); }
    template <auto F, Name P> static constexpr Member truediv() { return op<Kind::truediv, "__truediv__", F, P>(); }
    template <auto F, Name P> static constexpr Member eq() { return op<Kind::eq, "__eq__", F, P>(); }
    template <auto F, Name P> static constexpr Member ne() { return op<Kind::ne, "__ne__", F, P>(); }
    template <auto F, Name P> static constexpr Member lt() { return op<Kind::lt, "__lt__", F, P>(); }
    template <auto F, Name P> static constexpr Member le() { return op<Kind::le, "__le__", F, P>(); }
    template <auto F, Name P> static constexpr Member gt() { return op<Kind::gt, "__gt__", F, P>(); }
    template <auto F, Name P> static constexpr Member ge() { return op<Kind::ge, "__ge__", F, P>(); }

private:
    template <ReceiverUse U, Name Fn, auto F, Name... Ps>
    static constexpr Member method_of() {
        using E = MethodEntry<T, Fn, F, U, Ps...>;
        using M = AsMethod<F>;
        Member m{.kind = Kind::method,
                 .name = Fn.c_str(),
                 .doc = signature_doc<Fn, true, Ps...>.data(),
                 .record = function_record<T, Fn, typename M::params, typename M::result, api::Receiver::self,
                                           api::Decoration::none, Ps...>()};
        if constexpr (sizeof...(Ps) == 0) m.noargs = &E::noargs;
        else m.fastcall = &E::fastcall;
        return m;
    }

    template <Kind K, Name Fn, auto F>
    static constexpr Member unary(unaryfunc entry) {
        using M = AsMethod<F>;
        return {.kind = K,
                .name = Fn.c_str(),
                .unary = entry,
                .record = function_record<T, Fn, Types<>, typename M::result, api::Receiver::self,
                                          api::Decoration::none>()};
    }

    template <Kind K, Name Fn, auto F, Name P>
    static constexpr Member op() {
        using M = AsMethod<F>;
        return {.kind = K,
                .name = Fn.c_str(),
                .attempt = &OperatorEntry<T, F>::attempt,
                .record = function_record<T, Fn, typename M::params, typename M::result, api::Receiver::self,
                                          api::Decoration::none, P>()};
    }
};

// The records of a class and of every function in its table, as assembly
// (an entry without a record, such as a buffer export or copies, publishes
// nothing; a buffer export is noted for the stubs, api::emit_slot).
template <BoundClass T, const auto& Table>
inline constexpr auto class_records = api::assemble<[] {
    std::string out;
    api::emit(out, api::class_id(Bound<T>::name.view()), api::class_record(Bound<T>::name.view()));
    for (const Member& m : Table) {
        if (m.record.present) api::emit(out, m.record.key, m.record.json);
        if (m.setter_record.present) api::emit(out, m.setter_record.key, m.setter_record.json);
        if (m.kind == Kind::buffer) api::emit_slot(out, Bound<T>::name.view(), "__buffer__");
    }
    return out;
}>();

}  // namespace spatium::frame
