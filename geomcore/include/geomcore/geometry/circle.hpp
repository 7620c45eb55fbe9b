#pragma once
// Circle: a centre, a radius and the normal of the circle's plane. The
// constructor makes the radius non-negative and the normal unit; the fields
// may be written directly afterwards, and every operation then works on the
// stored values as they stand.

#include <bit>
#include <cstdint>

#include "geomcore/geometry/plane.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore {

struct Circle {
    Vec3d center;
    double radius;
    Vec3d normal;

    static Circle make(const Vec3d& center, double radius, const Vec3d& normal) {
        return {center, std::fabs(radius), normal.normalize()};
    }

    // The placeholder: centre 0, radius 0 and a NaN normal (the canonical
    // positive quiet NaN); degenerate, and equal to nothing.
    static Circle none() {
        const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
        return {Vec3d::zero(), 0.0, {nan, nan, nan}};
    }

    // (radius * radius) * pi, with no absolute value taken.
    double area() const { return (radius * radius) * 3.141592653589793; }

    // The plane through the centre, the normal normalised again.
    Plane get_plane() const { return Plane::from_point(normal, center); }

    bool is_degenerate() const { return radius == 0.0; }

    // The normals are parallel (the same direction tested first, then the
    // opposite one) and the planes' offsets agree within epsilon, taking the
    // direction into account; the stored normals are not normalised.
    bool in_same_plane(const Circle& other) const;
};

// Same direction of the stored normals, per component within epsilon.
inline bool same_direction(const Vec3d& a, const Vec3d& b) {
    return within_epsilon(a.x - b.x) && within_epsilon(a.y - b.y) && within_epsilon(a.z - b.z);
}

inline bool opposite_direction(const Vec3d& a, const Vec3d& b) {
    return within_epsilon(a.x + b.x) && within_epsilon(a.y + b.y) && within_epsilon(a.z + b.z);
}

inline bool Circle::in_same_plane(const Circle& other) const {
    const Circle& a = *this;
    const Circle& b = other;
    if (same_direction(a.normal, b.normal)) {
        return within_epsilon(b.normal.dot(b.center) - a.normal.dot(a.center));
    }
    if (opposite_direction(a.normal, b.normal)) {
        return within_epsilon(b.normal.dot(b.center) + a.normal.dot(a.center));
    }
    return false;
}

// Centres within epsilon per component, radii exactly equal, normals the same
// or opposite within epsilon. Not transitive.
inline bool operator==(const Circle& a, const Circle& b) {
    return within_epsilon(a.center.x - b.center.x) && within_epsilon(a.center.y - b.center.y) &&
           within_epsilon(a.center.z - b.center.z) && a.radius == b.radius &&
           (same_direction(a.normal, b.normal) || opposite_direction(a.normal, b.normal));
}

}  // namespace geomcore
