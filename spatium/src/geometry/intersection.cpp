/*
 * Fits two geomcore intersection queries to their Python signatures: one keeps only whether a
 * result exists, the other passes on the point pair or an error.
 */
#include "geometry/intersection.hpp"

namespace spatium::geometry {

bool circle_point(const geomcore::Circle& circle, const geomcore::Vec3d& point, bool inner) {
    return geomcore::circle_point(circle, point, inner).has_value();
}

std::expected<std::pair<geomcore::Vec3d, geomcore::Vec3d>, frame::Failure> circle_circle(
    const geomcore::Circle& circle1, const geomcore::Circle& circle2) {
    auto points = geomcore::circle_circle(circle1, circle2);
    // Returning here guarantees the dereference below finds a pair.
    if (!points) return std::unexpected(frame::Failure{frame::Exception::value_error, message(points.error())});
    return *points;
}

}  // namespace spatium::geometry
