#pragma once
// The header a class file includes to write its member table: the
// declaration helpers of Members<T>, one per kind of member. Everyday work
// (adding, removing or renaming a member of a class) touches only the class
// file's table, never this header; a new kind of member is added here, with
// its row fields (member.hpp) and its entry (entries.hpp, slot_entries.hpp).
//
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
// and defines its class from it with define<T, table>() (slots.hpp) and
// publishes its records with class_records<T, table> (member_records.hpp).
//
// Each helper instantiates the entry function for that member from the C++
// callable (its parameter and result types choose the casters) and keeps
// the Python name, the parameter names and the text-signature docstring. The
// type object, its method and property tables and its slots are built from
// the table (type.cpp).

#include <type_traits>
#include <utility>

#include "frame/arguments.hpp"
#include "frame/callable.hpp"
#include "frame/copies.hpp"
#include "frame/entries.hpp"
#include "frame/failure.hpp"
#include "frame/lend.hpp"
#include "frame/member.hpp"
#include "frame/member_records.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"
#include "frame/records.hpp"
#include "frame/slot_entries.hpp"
#include "frame/slots.hpp"

namespace spatium::frame {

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

}  // namespace spatium::frame
