// The functions of spatium.geometry. An IntersectionError from circle_circle
// becomes a ValueError carrying its message; circle_point folds every error
// into False.

#include <expected>
#include <utility>

#include "classes.hpp"
#include "frame/module.hpp"
#include "geomcore/geometry/intersection.hpp"

namespace spatium {
namespace {

using geomcore::Circle;
using geomcore::Vec3d;

bool circle_point(const Circle& circle, const Vec3d& point, bool inner) {
    return geomcore::circle_point(circle, point, inner).has_value();
}

std::expected<std::pair<Vec3d, Vec3d>, frame::Failure> circle_circle(const Circle& circle1, const Circle& circle2) {
    auto points = geomcore::circle_circle(circle1, circle2);
    if (!points) return std::unexpected(frame::Failure{frame::Exception::value_error, message(points.error())});
    return *points;
}

}  // namespace

const frame::Function geometry_functions[4] = {
    frame::function<"circle_circle", &circle_circle, "circle1", "circle2">(),
    frame::function<"circle_point", &circle_point, "circle", "point", "inner">(),
    frame::function<"circle_point_unchecked", &geomcore::circle_point_unchecked, "circle", "point", "inner">(),
    frame::function<"plane_line", &geomcore::plane_line, "plane", "a", "b">(),
};

}  // namespace spatium
