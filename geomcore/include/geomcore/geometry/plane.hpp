#pragma once
// Plane: the points p with normal . p + distance = 0. The constructors give a
// unit normal; the fields may be written directly afterwards, and every
// operation then works on the stored values as they stand (nothing is
// normalised again). Tolerance tests are the absolute |x| < epsilon.

#include "geomcore/vec3d.hpp"

namespace geomcore {

struct Plane {
    Vec3d normal;
    double distance;

    // From a normal (normalised here) and the plane's offset along it: the
    // stored constant term is the negated offset, so offset 0.0 stores -0.0.
    // A zero normal gives NaN.
    static Plane make(const Vec3d& normal, double offset) { return {normal.normalize(), -offset}; }

    // The planes z = 0, y = 0 and x = 0, each as make(axis, 0.0) gives it.
    static Plane xy() { return make(Vec3d::k(), 0.0); }
    static Plane xz() { return make(Vec3d::j(), 0.0); }
    static Plane yz() { return make(Vec3d::i(), 0.0); }

    // Through `point` with the direction of `normal` (its length is irrelevant).
    static Plane from_point(const Vec3d& normal, const Vec3d& point) {
        const Vec3d n = normal.normalize();
        return {n, -n.dot(point)};
    }

    // Through three points, normal along (point2 - point1) x (point3 - point1);
    // collinear points give NaN.
    static Plane from_points(const Vec3d& point1, const Vec3d& point2, const Vec3d& point3) {
        const Vec3d u = point2 - point1;
        const Vec3d v = point3 - point1;
        return from_point(u.cross(v), point1);
    }

    bool contains_point(const Vec3d& point) const { return within_epsilon(normal.dot(point) + distance); }

    // |normal . point + distance|: the geometric distance while the normal
    // has unit length.
    double distance_to_point(const Vec3d& point) const { return std::fabs(normal.dot(point) + distance); }
};

}  // namespace geomcore
