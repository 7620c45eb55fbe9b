#pragma once
// Vec3d: three doubles x, y, z and nothing else, with no invariant: any
// component may be -0.0, an infinity or NaN. Every operation is a pure function
// evaluated exactly in the order written, one rounding per operation, so that
// results are reproducible bit for bit (the build disables FMA contraction).
// The formulas are written once over the number type N: Vec3d is the vector of
// doubles, BasicVec3<Ordered> evaluates the same formulas with the NaN rule of
// ordered.hpp.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "geomcore/angle.hpp"
#include "geomcore/failure.hpp"
#include "geomcore/ordered.hpp"

namespace geomcore {

// 2^-52, the machine epsilon of double. Every approximate test in geomcore is
// the strict absolute test |d| < epsilon, so a NaN difference always fails it.
inline constexpr double epsilon = 2.220446049250313e-16;

constexpr bool within_epsilon(double d) { return std::fabs(d) < epsilon; }

template <class N>
struct BasicVec3 {
    N x;
    N y;
    N z;

    static constexpr BasicVec3 zero() { return {0.0, 0.0, 0.0}; }
    static constexpr BasicVec3 i() { return {1.0, 0.0, 0.0}; }
    static constexpr BasicVec3 j() { return {0.0, 1.0, 0.0}; }
    static constexpr BasicVec3 k() { return {0.0, 0.0, 1.0}; }

    // The vector from `from` to `to`.
    static constexpr BasicVec3 new_from_to(const BasicVec3& from, const BasicVec3& to) { return to - from; }

    // Position 0, 1 or 2; any other position is an internal failure.
    constexpr N operator[](std::size_t n) const {
        switch (n) {
            case 0: return x;
            case 1: return y;
            case 2: return z;
            default: fail("Index out of bounds");
        }
    }

    constexpr N dot(const BasicVec3& b) const { return (x * b.x + y * b.y) + z * b.z; }

    // this x b, this on the left.
    constexpr BasicVec3 cross(const BasicVec3& b) const {
        return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x};
    }

    N magnitude() const {
        using std::sqrt;
        return sqrt(dot(*this));
    }

    // Divides by the magnitude; the zero vector gives (NaN, NaN, NaN).
    BasicVec3 normalize() const {
        const N m = magnitude();
        return {x / m, y / m, z / m};
    }

    bool is_unit() const { return within_epsilon(magnitude() + (-1.0)); }

    constexpr N distance_squared(const BasicVec3& b) const {
        const BasicVec3 d = *this - b;
        return d.dot(d);
    }

    N distance_to(const BasicVec3& b) const {
        using std::sqrt;
        return sqrt(distance_squared(b));
    }

    // this . (b x c)
    constexpr N scalar_triple_product(const BasicVec3& b, const BasicVec3& c) const {
        return dot(b.cross(c));
    }

    // Projection onto the plane through the origin with this normal; the
    // normal is used as given, so the result is orthogonal only for a unit one.
    constexpr BasicVec3 project_onto_plane(const BasicVec3& normal) const {
        const BasicVec3& n = normal;
        const N k = dot(n);
        return {x - k * n.x, y - k * n.y, z - k * n.z};
    }

    // Projection onto the line through line_r and line_q, computed from
    // line_q; equal points give (NaN, NaN, NaN).
    constexpr BasicVec3 project_onto_line(const BasicVec3& line_r, const BasicVec3& line_q) const {
        const BasicVec3& q = line_q;
        const BasicVec3 d = line_r - q;
        const BasicVec3 e = q - *this;
        const N t = e.dot(d) / d.dot(d);
        return {q.x - t * d.x, q.y - t * d.y, q.z - t * d.z};
    }

    // The unsigned angle to b, acos of the cosine dot / (|this| |b|). The
    // cosine is clamped to [-1, 1] first, since rounding can carry it just
    // past 1 for (nearly) parallel vectors (the angle of (1, 1, 1) with itself
    // would be NaN); a NaN cosine stays NaN, so a zero vector gives NaN.
    AngleRadians angle_to(const BasicVec3& b) const {
        const double d = dot(b);
        const double c = d / (magnitude() * b.magnitude());
        const double clamped = c > 1.0 ? 1.0 : (c < -1.0 ? -1.0 : c);
        return AngleRadians(std::acos(clamped));
    }

    // Distance to the line through a and b, computed from a (a different
    // arrangement from project_onto_line, with its own rounding); equal points
    // give NaN.
    N distance_to_line(const BasicVec3& a, const BasicVec3& b) const {
        const BasicVec3 d = b - a;
        const BasicVec3 e = *this - a;
        const N t = e.dot(d) / d.dot(d);
        const BasicVec3 foot{d.x * t + a.x, d.y * t + a.y, d.z * t + a.z};
        return (*this - foot).magnitude();
    }
};

using Vec3d = BasicVec3<double>;

template <class N>
constexpr BasicVec3<N> operator+(const BasicVec3<N>& a, const BasicVec3<N>& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <class N>
constexpr BasicVec3<N> operator-(const BasicVec3<N>& a, const BasicVec3<N>& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <class N>
constexpr BasicVec3<N> operator-(const BasicVec3<N>& a) {
    return {-a.x, -a.y, -a.z};
}
template <class N>
constexpr BasicVec3<N> operator*(const BasicVec3<N>& a, N s) {
    return {a.x * s, a.y * s, a.z * s};
}
template <class N>
constexpr BasicVec3<N> operator*(N s, const BasicVec3<N>& a) {
    return a * s;
}
// A division per component, not a multiplication by 1 / s.
template <class N>
constexpr BasicVec3<N> operator/(const BasicVec3<N>& a, N s) {
    return {a.x / s, a.y / s, a.z / s};
}

// Approximate: every component within epsilon. Not transitive, and a vector
// with a NaN component equals nothing, itself included.
constexpr bool operator==(const Vec3d& a, const Vec3d& b) {
    return within_epsilon(a.x - b.x) && within_epsilon(a.y - b.y) && within_epsilon(a.z - b.z);
}

constexpr BasicVec3<Ordered> ordered(const Vec3d& v) { return {v.x, v.y, v.z}; }
constexpr Vec3d plain(const BasicVec3<Ordered>& v) { return {v.x.v, v.y.v, v.z.v}; }
// Without short-circuit branches: a loop over many results that only tests
// them stays a vector loop.
constexpr bool has_nan(const Vec3d& v) { return has_nan(v.x) | has_nan(v.y) | has_nan(v.z); }

// SipHash-1-3 with the all-zero key over the 24 little-endian bytes of the
// canonical bit patterns of x, y, z: any NaN is 0x7ff8000000000000, any other
// value c is the pattern of c + 0.0 (so -0.0 hashes as +0.0). The same in
// every process and run.
std::uint64_t hash(const Vec3d& v);

// "Vec3d(x, y, z)" with each component in the text form of text.hpp.
std::string to_string(const Vec3d& v);

}  // namespace geomcore
