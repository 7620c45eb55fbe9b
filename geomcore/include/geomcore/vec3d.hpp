#pragma once
// Vec3d: three doubles x, y, z and nothing else, with no invariant: any
// component may be -0.0, an infinity or NaN. Every operation is a pure function
// evaluated exactly in the order written, one rounding per operation, so that
// results are reproducible bit for bit (the build disables FMA contraction).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "geomcore/angle.hpp"
#include "geomcore/failure.hpp"

namespace geomcore {

// 2^-52, the machine epsilon of double. Every approximate test in geomcore is
// the strict absolute test |d| < epsilon, so a NaN difference always fails it.
inline constexpr double epsilon = 2.220446049250313e-16;

constexpr bool within_epsilon(double d) { return std::fabs(d) < epsilon; }

struct Vec3d {
    double x;
    double y;
    double z;

    static constexpr Vec3d zero() { return {0.0, 0.0, 0.0}; }
    static constexpr Vec3d i() { return {1.0, 0.0, 0.0}; }
    static constexpr Vec3d j() { return {0.0, 1.0, 0.0}; }
    static constexpr Vec3d k() { return {0.0, 0.0, 1.0}; }

    // The vector from `from` to `to`.
    static constexpr Vec3d new_from_to(const Vec3d& from, const Vec3d& to);

    // Position 0, 1 or 2; any other position is an internal failure.
    constexpr double operator[](std::size_t n) const {
        switch (n) {
            case 0: return x;
            case 1: return y;
            case 2: return z;
            default: fail("Index out of bounds");
        }
    }

    constexpr double dot(const Vec3d& b) const { return (x * b.x + y * b.y) + z * b.z; }

    // this x b, this on the left.
    constexpr Vec3d cross(const Vec3d& b) const {
        return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x};
    }

    double magnitude() const { return std::sqrt((x * x + y * y) + z * z); }

    // Divides by the magnitude; the zero vector gives (NaN, NaN, NaN).
    Vec3d normalize() const {
        const double m = magnitude();
        return {x / m, y / m, z / m};
    }

    bool is_unit() const { return within_epsilon(magnitude() + (-1.0)); }

    constexpr double distance_squared(const Vec3d& b) const;
    double distance_to(const Vec3d& b) const { return std::sqrt(distance_squared(b)); }

    // this . (b x c)
    constexpr double scalar_triple_product(const Vec3d& b, const Vec3d& c) const {
        const Vec3d w = b.cross(c);
        return (x * w.x + y * w.y) + z * w.z;
    }

    // Projection onto the plane through the origin with this normal; the
    // normal is used as given, so the result is orthogonal only for a unit one.
    constexpr Vec3d project_onto_plane(const Vec3d& normal) const {
        const Vec3d& n = normal;
        const double k = (x * n.x + y * n.y) + z * n.z;
        return {x - k * n.x, y - k * n.y, z - k * n.z};
    }

    // Projection onto the line through line_r and line_q, computed from
    // line_q; equal points give (NaN, NaN, NaN).
    constexpr Vec3d project_onto_line(const Vec3d& line_r, const Vec3d& line_q) const;

    // The unsigned angle to b, acos of the cosine dot / (|this| |b|). The
    // cosine is clamped to [-1, 1] first, since rounding can carry it just
    // past 1 for (nearly) parallel vectors (the angle of (1, 1, 1) with itself
    // would be NaN); a NaN cosine stays NaN, so a zero vector gives NaN.
    AngleRadians angle_to(const Vec3d& b) const;

    // Distance to the line through a and b, computed from a (a different
    // arrangement from project_onto_line, with its own rounding); equal points
    // give NaN.
    double distance_to_line(const Vec3d& a, const Vec3d& b) const;
};

constexpr Vec3d operator+(const Vec3d& a, const Vec3d& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr Vec3d operator-(const Vec3d& a, const Vec3d& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr Vec3d operator-(const Vec3d& a) { return {-a.x, -a.y, -a.z}; }
constexpr Vec3d operator*(const Vec3d& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
constexpr Vec3d operator*(double s, const Vec3d& a) { return a * s; }
// A division per component, not a multiplication by 1 / s.
constexpr Vec3d operator/(const Vec3d& a, double s) { return {a.x / s, a.y / s, a.z / s}; }

// Approximate: every component within epsilon. Not transitive, and a vector
// with a NaN component equals nothing, itself included.
constexpr bool operator==(const Vec3d& a, const Vec3d& b) {
    return within_epsilon(a.x - b.x) && within_epsilon(a.y - b.y) && within_epsilon(a.z - b.z);
}

constexpr Vec3d Vec3d::new_from_to(const Vec3d& from, const Vec3d& to) { return to - from; }

constexpr double Vec3d::distance_squared(const Vec3d& b) const {
    const Vec3d d = *this - b;
    return (d.x * d.x + d.y * d.y) + d.z * d.z;
}

constexpr Vec3d Vec3d::project_onto_line(const Vec3d& line_r, const Vec3d& line_q) const {
    const Vec3d& q = line_q;
    const Vec3d d = line_r - q;
    const Vec3d e = q - *this;
    const double t = ((e.x * d.x + e.y * d.y) + e.z * d.z) / ((d.x * d.x + d.y * d.y) + d.z * d.z);
    return {q.x - t * d.x, q.y - t * d.y, q.z - t * d.z};
}

inline double Vec3d::distance_to_line(const Vec3d& a, const Vec3d& b) const {
    const Vec3d d = b - a;
    const Vec3d e = *this - a;
    const double t = ((e.x * d.x + e.y * d.y) + e.z * d.z) / ((d.x * d.x + d.y * d.y) + d.z * d.z);
    const Vec3d foot{d.x * t + a.x, d.y * t + a.y, d.z * t + a.z};
    const Vec3d g = *this - foot;
    return std::sqrt((g.x * g.x + g.y * g.y) + g.z * g.z);
}

inline AngleRadians Vec3d::angle_to(const Vec3d& b) const {
    const double d = dot(b);
    const double c = d / (magnitude() * b.magnitude());
    const double clamped = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
    return AngleRadians(std::acos(clamped));
}

// SipHash-1-3 with the all-zero key over the 24 little-endian bytes of the
// canonical bit patterns of x, y, z: any NaN is 0x7ff8000000000000, any other
// value c is the pattern of c + 0.0 (so -0.0 hashes as +0.0). The same in
// every process and run.
std::uint64_t hash(const Vec3d& v);

// "Vec3d(x, y, z)" with each component in the text form of text.hpp.
std::string to_string(const Vec3d& v);

}  // namespace geomcore
