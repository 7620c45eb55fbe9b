/*
 * Intersects a plane with a line, a circle with a point and a circle with a circle, and gives the
 * text for each error. The two point tests share one comparison of radius and distance; only
 * circle_point checks the plane first. The circle functions return a miss as an IntersectionError,
 * whereas plane_line has no error path.
 */
#include "geomcore/geometry/intersection.hpp"

#include <cmath>

namespace geomcore {

const char* message(IntersectionError e) {
    switch (e) {
        case IntersectionError::TooFarApart:
            return "The given geometries are too far apart and do not intersect at all.";
        case IntersectionError::Contained:
            return "One of the given geometries is contained entirely within the other. The surfaces do not "
                   "intersect.";
        case IntersectionError::Identical: return "The given geometries are identical.";
        case IntersectionError::OutOfPlane: return "The given geometries are out of plane from each other";
    }
    fail("IntersectionError out of range");
}

Vec3d plane_line(const Plane& plane, const Vec3d& a, const Vec3d& b) {
    const Vec3d& n = plane.normal;
    const Vec3d u = b - a;
    // Solves n . (a + t * u) + distance = 0 for t. With n = (0, 0, 1), distance = -2, a = (0, 0,
    // 0) and b = (0, 0, 1), t is 2 and the point (0, 0, 2): t is not limited to [0, 1]. A line
    // parallel to the plane divides by zero and gives non-finite components.
    const double t = -(n.dot(a) + plane.distance) / n.dot(u);
    return {a.x + t * u.x, a.y + t * u.y, a.z + t * u.z};
}

namespace {

// Steps shared by both point tests: the signed gap between rim and point.
std::expected<void, IntersectionError> on_rim_or_inside(const Circle& circle, const Vec3d& point, bool inner) {
    const double d = (point - circle.center).magnitude();
    const double delta = circle.radius - d;
    // A NaN gap fails this test and the next, and so ends as TooFarApart.
    if (within_epsilon(delta)) return {};
    if (delta > epsilon) {
        if (inner) return {};
        return std::unexpected(IntersectionError::Contained);
    }
    return std::unexpected(IntersectionError::TooFarApart);
}

}  // namespace

std::expected<void, IntersectionError> circle_point(const Circle& circle, const Vec3d& point, bool inner) {
    const Vec3d n = circle.normal.normalize();
    // With a unit normal the difference is the point's distance from the plane. A zero normal
    // makes it NaN, which gives OutOfPlane.
    if (!within_epsilon(n.dot(point) - n.dot(circle.center))) return std::unexpected(IntersectionError::OutOfPlane);
    return on_rim_or_inside(circle, point, inner);
}

bool circle_point_unchecked(const Circle& circle, const Vec3d& point, bool inner) {
    return on_rim_or_inside(circle, point, inner).has_value();
}

std::expected<std::pair<Vec3d, Vec3d>, IntersectionError> circle_circle(const Circle& circle1, const Circle& circle2) {
    // Exactly equal circles would pass both distance checks below with d = 0 and make t the
    // quotient 0 / 0.
    if (circle1 == circle2) return std::unexpected(IntersectionError::Identical);
    if (!circle1.in_same_plane(circle2)) return std::unexpected(IntersectionError::OutOfPlane);
    const Vec3d& c1 = circle1.center;
    const Vec3d& c2 = circle2.center;
    const double r1 = circle1.radius;
    const double r2 = circle2.radius;
    const double d = (c1 - c2).magnitude();
    if (d > r1 + r2) return std::unexpected(IntersectionError::TooFarApart);
    // Strict, so circles touching from inside go on: r1 = 5, r2 = 3, d = 2 gives t = 2.5 and h =
    // 0, the touching point twice.
    if (std::fabs(r1 - r2) > d) return std::unexpected(IntersectionError::Contained);
    // P, the foot of the common chord, lies at t * d from c1 on the line of
    // centres; h is half the chord.
    const double t = (r1 * r1 - r2 * r2) / (d * d + d * d) + 0.5;
    const Vec3d towards = c2 - c1;
    const Vec3d p{c1.x + t * towards.x, c1.y + t * towards.y, c1.z + t * towards.z};
    // For touching circles rounding can make the true zero slightly
    // negative; NaN stays NaN.
    const double squared = r1 * r1 - (t * t) * (d * d);
    // For r1 = r2 = 5 and d = 6, t is 0.5, squared is 25 - 0.25 * 36 = 16 and h is 4.
    const double h = std::sqrt(squared < 0.0 ? 0.0 : squared);
    // Lies in the circles' plane, at right angles to the line of centres. Reversing circle2's
    // normal swaps the two points of the result.
    const Vec3d u = towards.cross(circle2.normal).normalize();
    const Vec3d offset = u * h;
    return std::pair{p + offset, p - offset};
}

}  // namespace geomcore
