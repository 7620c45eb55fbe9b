#pragma once
// The bound classes: each core type that Python sees, with its class name.
// Its definition (the member table) lives in the class's own file.

#include "frame/members.hpp"
#include "geomcore/vec3d.hpp"

namespace spatium::frame {

template <>
struct Bound<geomcore::Vec3d> {
    static constexpr Name name{"Vec3d"};
    static const ClassDef& definition();
};

}  // namespace spatium::frame
