#pragma once
// The values behind VecList and its iterator: contiguous, unboxed Vec3d
// storage. A list is the only writer of its storage, which read-only buffer
// views may share; an iterator owns a private copy.

#include <cstddef>

#include "geomcore/list/buffer.hpp"
#include "geomcore/list/shared_buffer.hpp"
#include "geomcore/vec3d.hpp"

namespace spatium {

struct VecList {
    geomcore::list::SharedBuffer<geomcore::Vec3d> items;
};

// A private copy of a list's elements taken by iter(), and the next position.
struct VecListIterator {
    geomcore::list::Buffer<geomcore::Vec3d> items;
    std::size_t position = 0;
};

}  // namespace spatium
