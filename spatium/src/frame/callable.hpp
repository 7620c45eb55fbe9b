#pragma once
// What the frame reads of a C++ callable bound as a member: its receiver,
// its parameter and result types, and how to call it. Only the shapes of
// callables belong here (a member function, a free function taking the
// receiver first, a free function without receiver); what is done with the
// types is in arguments.hpp and the entries. A new shape of callable is
// added here, as one more specialisation.

#include <type_traits>
#include <utility>

namespace spatium::frame {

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

}  // namespace spatium::frame
