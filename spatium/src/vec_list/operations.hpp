#pragma once
// The whole-list operations of VecList, and the one declaration of each:
// its member, the kind of work it hands to the pool, the single-vector member
// that gives each element's bits, and how the tests call it. A new
// whole-list operation gets a row here and its function in operations.cpp;
// the member table (vec_list.cpp) binds the function, and the pool's notes
// (notes.cpp), the tests and the benchmarks take the rest from the row.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "classes.hpp"
#include "geomcore/list/buffer.hpp"
#include "geomcore/list/pool.hpp"
#include "geomcore/list/rows.hpp"
#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"

namespace spatium::whole_list {

namespace pool = geomcore::list::pool;

// The words of a row, in Python, are evaluated by the tests with `vl` a
// list, `rows` a buffer of as many rows, `O` a Vec3d, `S` a float and `Q` a
// Quat; `element` with `e`, one element of `vl`.
struct Operation {
    std::string_view member;  // VecList.<member>; "copies" stands for copy, deepcopy and pickle's loads
    // From how many elements its work runs on the pool (pool::inline_below).
    pool::Work work;
    // The single-vector member whose bits each element's result is
    // ("Vec3d.normalize"), or none where there is none to compare with
    // element by element: a copy, a text, or results with no formula.
    std::string_view scalar;
    std::string_view element;  // that member's call on `e`: "e.normalize()"
    std::string_view call;     // the call of the list's member: "vl.normalize()"
};

inline constexpr std::string_view none = "none";

using enum pool::Work;

inline constexpr Operation operations[] = {
    // From a buffer or a VecList (read_rows, copy_rows); another sequence
    // is read on the calling thread.
    {"__new__", geomcore::list::rows_work, none, none, "VecList(rows)"},
    {"copies", geomcore::list::rows_work, none, none, "copy.copy(vl)"},  // read_rows
    {"__iter__", geomcore::list::rows_work, none, none, "iter(vl)"},     // the snapshot (copy_rows)
    {"extend", geomcore::list::rows_work, none, none, "VecList.empty().extend(vl)"},  // copy_rows
    {"to_array", for_python, "Vec3d.to_array", "e.to_array()", "vl.to_array()"},
    {"__repr__", heavy, none, none, "repr(vl)"},
    {"__add__", arithmetic, "Vec3d.__add__", "e + O", "vl + O"},
    {"__sub__", arithmetic, "Vec3d.__sub__", "e - O", "vl - O"},
    {"__mul__", arithmetic, "Vec3d.__mul__", "e * S", "vl * S"},
    {"__rmul__", arithmetic, "Vec3d.__rmul__", "S * e", "S * vl"},
    {"__truediv__", arithmetic, "Vec3d.__truediv__", "e / S", "vl / S"},
    {"cross", arithmetic, "Vec3d.cross", "e.cross(O)", "vl.cross(O)"},
    {"normalize", heavy, "Vec3d.normalize", "e.normalize()", "vl.normalize()"},
    {"collapse", arithmetic, none, none, "vl.collapse(0)"},  // components copied or set to +0.0
    {"dot", for_python, "Vec3d.dot", "e.dot(O)", "vl.dot(O)"},
    {"distance_to", for_python, "Vec3d.distance_to", "e.distance_to(O)", "vl.distance_to(O)"},
    {"distance_squared", for_python, "Vec3d.distance_squared", "e.distance_squared(O)", "vl.distance_squared(O)"},
    {"magnitude", for_python, "Vec3d.magnitude", "e.magnitude()", "vl.magnitude()"},
    {"is_unit", for_python, "Vec3d.is_unit", "e.is_unit()", "vl.is_unit()"},
    {"rotate", heavy, "Quat.rotate", "Q.rotate(e)", "vl.rotate(Q)"},  // in place
    // A search over the elements searched at once (the list's length at
    // stride 1); the distance it gives is that of the element it finds.
    {"minimum_distance_to", pool::nearest_work, "Vec3d.distance_to", "e.distance_to(O)",
     "vl.minimum_distance_to(O, 1)"},
};

// The declared kind of work of `member`; no declaration, no build.
consteval pool::Work work_of(std::string_view member) {
    for (const Operation& op : operations) {
        if (op.member == member) return op.work;
    }
    throw "a whole-list operation without a row in whole_list::operations";
}

geomcore::list::Buffer<std::array<double, 3>> to_array(const VecList& v);
std::string text(const VecList& v);
VecList add(const VecList& v, const geomcore::Vec3d& o);
VecList subtract(const VecList& v, const geomcore::Vec3d& o);
VecList scale(const VecList& v, double s);
VecList divide(const VecList& v, double s);
VecList cross(const VecList& v, const geomcore::Vec3d& o);
VecList normalize(const VecList& v);
VecList collapse(const VecList& v, std::size_t axis);
geomcore::list::Buffer<double> dot(const VecList& v, const geomcore::Vec3d& o);
geomcore::list::Buffer<double> distance_to(const VecList& v, const geomcore::Vec3d& o);
geomcore::list::Buffer<double> distance_squared(const VecList& v, const geomcore::Vec3d& o);
geomcore::list::Buffer<double> magnitude(const VecList& v);
geomcore::list::Buffer<bool> is_unit(const VecList& v);
void rotate(VecList& v, const geomcore::Quat& quat);
std::pair<std::size_t, double> minimum_distance_to(const VecList& v, const geomcore::Vec3d& other,
                                                   std::size_t stride);

}  // namespace spatium::whole_list
