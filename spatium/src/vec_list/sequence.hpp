#pragma once
// The conversion of VecList's `list` argument: a buffer of float64 or
// float32 rows, another VecList, or any sequence of Vec3d but a str, into the
// storage of a new list. The reading of buffer formats and the messages
// about them live in sequence.cpp; what the argument converts from, and what
// it is published as, are touched here.

#include <string>
#include <utility>

#include "classes.hpp"
#include "frame/python.hpp"
#include "geomcore/list/buffer.hpp"
#include "geomcore/vec3d.hpp"

namespace spatium {

// The items of a Python sequence of Vec3d, collected for a new list.
struct VecSequence {
    geomcore::list::Buffer<geomcore::Vec3d> values;
};

}  // namespace spatium

namespace spatium::frame {

// An object that exports a buffer of float64 or float32 values of shape
// (n, 3) is read as the buffer describes it (any strides, any byte order),
// on the pool, straight into the list's storage. A VecList argument is
// copied as a block, on the pool when it is large, under a shared use of it,
// as its iterator would copy it (so the in-use rule applies as it would to
// iterating it; a buffer view of a list is a snapshot that is never refused,
// which is why it does not take the buffer path). Any other sequence of Vec3d
// but a str is read through its iterator, whose length is only a capacity
// hint.
template <>
struct Caster<VecSequence> {
    VecSequence value;
    // Of an argument whose buffer is not float64 or float32 values: what it
    // holds, for the error of an item that is not a Vec3d.
    std::string buffer_note;

    bool load(PyObject* o);
    VecSequence&& get() { return std::move(value); }

    // Published as collections.abc.Sequence[Vec3d] | collections.abc.Buffer.
    static constexpr std::string annotation() {
        const std::string abc = api::attribute_node(api::name_node("collections"), "abc");
        return api::union_node(
            api::subscript_node(api::attribute_node(abc, "Sequence"), frame::annotation<geomcore::Vec3d>()),
            api::attribute_node(abc, "Buffer"));
    }

private:
    enum class Read { done, failed, not_floating };

    bool load_vec_list(PyObject* o);
    bool load_tuple(PyObject* o);
    bool load_list(PyObject* o);
    bool load_item(PyObject* item);
    Read load_buffer(PyObject* o);
};

}  // namespace spatium::frame
