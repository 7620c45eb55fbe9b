#pragma once
// Rows of three components into a list's storage: read from a strided source
// of float64 or float32 values in either byte order, or copied from rows of
// the list's own layout. Both run on the pool for long lists, so that a block
// fresh from the kernel is first touched (faulted in) by the workers in
// parallel, as the results of the whole-list operations are.

#include <cstddef>

#include "geomcore/list/buffer.hpp"
#include "geomcore/list/pool.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore::list {

// A list's rows as arrays, buffer views and copies see them: x, y, z
// doubles, 24 bytes apart.
static_assert(sizeof(Vec3d) == 3 * sizeof(double));

enum class Component { float64, float32 };

// `count` rows of three components at `base`, `row` bytes apart, each
// component `column` bytes after the one before. Either stride may be
// negative, and no component need be aligned.
struct StridedRows {
    const char* base;
    std::size_t count;
    std::ptrdiff_t row;
    std::ptrdiff_t column;
    Component component;
    bool swapped;  // stored in the other byte order than this machine's
};

// The kind of work both hand to the pool: a copy, bound by memory.
inline constexpr pool::Work rows_work = pool::Work::arithmetic;

// The rows as vectors; a float32 widens exactly.
Buffer<Vec3d> read_rows(const StridedRows& from);

// destination[0, count) = source[0, count); the two do not overlap.
void copy_rows(Vec3d* destination, const Vec3d* source, std::size_t count);

}  // namespace geomcore::list
