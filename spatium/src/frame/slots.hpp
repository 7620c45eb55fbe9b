#pragma once
// The slots a class's table shares among its members: the number slots
// (+, -, *, / with the reflected *), which try the forward operator member
// and then the reflected one, and the rich comparison, which dispatches on
// the operator code; and define(), the class definition with those slots
// instantiated from the table. What a comparison does where classes differ
// is ClassOptions (member.hpp). Another shared slot goes here, with its
// ClassDef field (member.hpp) and its place in the type (type.cpp).

#include <cstddef>
#include <source_location>

#include "frame/failure.hpp"
#include "frame/member.hpp"
#include "frame/object.hpp"
#include "frame/slot_entries.hpp"
#include "frame/use.hpp"

namespace spatium::frame {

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

}  // namespace spatium::frame
