#pragma once
// Intersections of lines, points and circles with planes and circles. Errors
// are values: an IntersectionError says why two geometries do not meet.

#include <expected>
#include <string_view>
#include <utility>

#include "geomcore/geometry/circle.hpp"
#include "geomcore/geometry/plane.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore {

enum class IntersectionError {
    TooFarApart = 0,
    Contained = 1,
    Identical = 2,
    OutOfPlane = 3,
};

// The fixed message of each variant (static storage).
const char* message(IntersectionError e);

// Where the infinite line through a and b meets the plane: a + t (b - a) with
// t = -(n . a + D) / (n . (b - a)). Unguarded: a parallel line gives
// infinities or NaN (0 / 0 when it lies in the plane), and a = b gives NaN.
Vec3d plane_line(const Plane& plane, const Vec3d& a, const Vec3d& b);

// Success when `point` lies on the circle (or, with `inner`, strictly inside
// its disc), tested in this order: the plane (OutOfPlane), the rim, the disc
// (Contained without `inner`), else TooFarApart.
std::expected<void, IntersectionError> circle_point(const Circle& circle, const Vec3d& point, bool inner);

// The same decision without the plane test.
bool circle_point_unchecked(const Circle& circle, const Vec3d& point, bool inner);

// The two points where the circles meet, tested in this order: Identical,
// OutOfPlane, TooFarApart, Contained. `first` lies on the side of
// (c2 - c1) x circle2.normal. Touching circles give the touching point twice.
std::expected<std::pair<Vec3d, Vec3d>, IntersectionError> circle_circle(const Circle& circle1, const Circle& circle2);

}  // namespace geomcore
