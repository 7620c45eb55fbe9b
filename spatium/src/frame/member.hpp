#pragma once
// The row of a class table (Member) with its kinds, and the class
// definition a type object is built from (ClassDef). The declaration helpers
// (members.hpp) fill the rows, type.cpp reads them by kind and slots.hpp
// fills the definition's slots. A new kind of member adds its Kind and the
// fields it needs here, and its case in type.cpp; nothing else belongs here.

#include <cstdint>
#include <span>

#include "frame/copies.hpp"
#include "frame/python.hpp"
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

// What the comparison slot does where classes differ.
struct ClassOptions {
    // A comparison whose operand has the class but whose use cannot be taken
    // (another call holds it exclusively) raises the internal-failure
    // exception "Already mutably borrowed" instead of answering
    // NotImplemented. Vec3d and Quat set it: their == and != answer for the
    // values, and an operand whose value cannot be read has no answer, where
    // NotImplemented would let the interpreter answer by identity (v == w
    // False, v != w True) as if the values differed. The other classes keep
    // the rule of every operator, NotImplemented. (A receiver whose use
    // cannot be taken answers NotImplemented in every class.)
    bool operand_in_use_is_internal = false;
    // An operator code outside the six comparisons raises the
    // internal-failure exception "invalid compareop" instead of answering
    // NotImplemented: the angles' rule. The interpreter never passes such a
    // code, but C code calling the slot can, and for the angles that is a
    // caller's broken precondition, not an operand to decline.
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

}  // namespace spatium::frame
