/*
 * Specialises Bound for the types that cross into Python as class instances. The name is known at
 * compile time wherever this header is included, while definition() is only declared, so users of
 * a type need not see its member table. A specialisation must be declared before any use that
 * would instantiate Bound for its type.
 */
#pragma once
// The bound classes: each core type that Python sees, with its class name.
// Its definition (the member table) lives in the class's own file.

#include "frame/members.hpp"
#include "frame/module.hpp"
#include "geomcore/angle.hpp"
#include "geomcore/geometry/circle.hpp"
#include "geomcore/geometry/plane.hpp"
#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"
#include "vec_list.hpp"

namespace spatium::frame {

template <>
struct Bound<geomcore::Vec3d> {
    // The caster puts this name in its not-an-instance error and hashes "class:Vec3d" into the id
    // used by annotations, so renaming changes that id.
    static constexpr Name name{"Vec3d"};
    static const ClassDef& definition();
};

template <>
struct Bound<geomcore::AngleRadians> {
    static constexpr Name name{"AngleRadians"};
    static const ClassDef& definition();
};

template <>
struct Bound<geomcore::AngleDegrees> {
    static constexpr Name name{"AngleDegrees"};
    static const ClassDef& definition();
};

template <>
struct Bound<geomcore::Quat> {
    static constexpr Name name{"Quat"};
    static const ClassDef& definition();
};

template <>
struct Bound<VecList> {
    static constexpr Name name{"VecList"};
    static const ClassDef& definition();
};

template <>
struct Bound<VecListIterator> {
    static constexpr Name name{"VecListIterator"};
    static const ClassDef& definition();
};

template <>
struct Bound<geomcore::Plane> {
    static constexpr Name name{"Plane"};
    static const ClassDef& definition();
};

template <>
struct Bound<geomcore::Circle> {
    static constexpr Name name{"Circle"};
    static const ClassDef& definition();
};

}  // namespace spatium::frame

