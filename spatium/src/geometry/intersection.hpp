#pragma once
// The functions of spatium.geometry, declared once for the submodule's
// contents and its published records.

#include <expected>
#include <utility>

#include "classes.hpp"
#include "geomcore/geometry/intersection.hpp"

namespace spatium::geometry {

// True when the point is on the circle (or inside it, with `inner`): every
// IntersectionError is folded into False.
bool circle_point(const geomcore::Circle& circle, const geomcore::Vec3d& point, bool inner);

// An IntersectionError becomes a ValueError carrying its message.
std::expected<std::pair<geomcore::Vec3d, geomcore::Vec3d>, frame::Failure> circle_circle(
    const geomcore::Circle& circle1, const geomcore::Circle& circle2);

inline constexpr frame::Function circle_circle_function =
    frame::function<"circle_circle", &circle_circle, "circle1", "circle2">();
inline constexpr frame::Function circle_point_function =
    frame::function<"circle_point", &circle_point, "circle", "point", "inner">();
inline constexpr frame::Function circle_point_unchecked_function =
    frame::function<"circle_point_unchecked", &geomcore::circle_point_unchecked, "circle", "point", "inner">();
inline constexpr frame::Function plane_line_function =
    frame::function<"plane_line", &geomcore::plane_line, "plane", "a", "b">();

}  // namespace spatium::geometry
