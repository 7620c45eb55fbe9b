#pragma once
// How an entry gets from the interpreter's arguments to the C++ call: the
// casters of the parameter types, their loading (the quick path of
// arguments that run no Python code, the converting path under uses, and
// the argument-error rule of a failed conversion), the restart of a binding
// that meets a conflict, the call itself with its result converted, and the
// receiver's kind of use. The entries (entries.hpp, slot_entries.hpp) are
// built from these; a change here changes every member's per-call path, so
// keep the always_inline helpers inlinable.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/bind.hpp"
#include "frame/callable.hpp"
#include "frame/convert.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"
#include "frame/use.hpp"

namespace spatium::frame {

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

}  // namespace spatium::frame
