#pragma once
// Quat: w + i*I + j*J + k*K, four doubles with the scalar part first. Nothing
// normalises implicitly: every operation works on the four numbers as they
// are.
//
// Two sign conventions meet here. rotate applies v -> conj(q) * v * q and
// from_axis_angle uses a negative half-angle, so that rotating by
// from_axis_angle(axis, t) turns by +t about a unit axis (right-hand rule).
// to_axis_angle and to_rotation_matrix follow v -> q * v * conj(q): for
// from_axis_angle(axis, t) they report -axis (with the same t) and the matrix
// of a turn by -t.

#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "geomcore/angle.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore {

// Written once over the number type N, like BasicVec3: Quat is the
// quaternion of doubles.
template <class N>
struct BasicQuat {
    N w;
    N i;
    N j;
    N k;

    static constexpr BasicQuat identity() { return {1.0, 0.0, 0.0, 0.0}; }
    // The pure quaternion (0, x, y, z).
    static constexpr BasicQuat pure(const BasicVec3<N>& v) { return {0.0, v.x, v.y, v.z}; }

    // (cos h, axis * sin h) with h = angle * -0.5; the axis is used as given.
    static BasicQuat from_axis_angle(const BasicVec3<N>& axis, AngleRadians angle) {
        const double h = angle.angle * -0.5;
        double s;
        double c;
        ::sincos(h, &s, &c);
        return {c, axis.x * s, axis.y * s, axis.z * s};
    }

    // (1, 0, 0) and 0 when w is within epsilon of 1; otherwise theta =
    // 2 acos(w) and the vector part divided by sin(theta / 2). No guard: w
    // outside [-1, 1] gives NaN.
    std::pair<BasicVec3<N>, AngleRadians> to_axis_angle() const {
        if (within_epsilon(w - 1.0)) return {BasicVec3<N>{1.0, 0.0, 0.0}, AngleRadians(0.0)};
        const double a = std::acos(w);
        const double theta = a + a;
        const double s = std::sin(theta * 0.5);
        return {BasicVec3<N>{i / s, j / s, k / s}, AngleRadians(theta)};
    }

    constexpr BasicQuat conjugate() const { return {w, -i, -j, -k}; }

    N magnitude() const {
        using std::sqrt;
        return sqrt(((w * w + i * i) + j * j) + k * k);
    }

    // The zero quaternion gives four NaN.
    BasicQuat normalize() const {
        const N m = magnitude();
        return {w / m, i / m, j / m, k / m};
    }

    bool is_unit() const { return within_epsilon(magnitude() - 1.0); }

    // conj(q) * (0, v) * q, every term of both products computed: a
    // non-finite component of v meets the zero terms and gives NaN. For a
    // non-unit q the result is scaled by |q|^2.
    constexpr BasicVec3<N> rotate(const BasicVec3<N>& v) const;

    // Row-major; assumes a unit quaternion.
    constexpr std::array<std::array<N, 3>, 3> to_rotation_matrix() const;

    // The vector part as three numbers.
    constexpr std::tuple<N, N, N> to_vec3d() const { return {i, j, k}; }
};

using Quat = BasicQuat<double>;

// The Hamilton product a * b, each component's terms summed left to right.
template <class N>
constexpr BasicQuat<N> hamilton_product(const BasicQuat<N>& a, const BasicQuat<N>& b) {
    return {
        ((a.w * b.w - a.i * b.i) - a.j * b.j) - a.k * b.k,
        ((a.w * b.i + a.i * b.w) + a.j * b.k) - a.k * b.j,
        ((a.w * b.j + a.j * b.w) + a.k * b.i) - a.i * b.k,
        ((a.w * b.k + a.k * b.w) + a.i * b.j) - a.j * b.i,
    };
}

template <class N>
constexpr BasicVec3<N> BasicQuat<N>::rotate(const BasicVec3<N>& v) const {
    const BasicQuat r = hamilton_product(hamilton_product(conjugate(), pure(v)), *this);
    return {r.i, r.j, r.k};
}

template <class N>
constexpr std::array<std::array<N, 3>, 3> BasicQuat<N>::to_rotation_matrix() const {
    auto twice = [](N x) { return x + x; };
    return {{
        {1.0 - twice(j * j + k * k), twice(j * i - w * k), twice(k * i + w * j)},
        {twice(j * i + w * k), 1.0 - twice(k * k + i * i), twice(k * j - i * w)},
        {twice(k * i - w * j), twice(k * j + i * w), 1.0 - twice(j * j + i * i)},
    }};
}

// Every component within epsilon (absolute); not transitive, and NaN equals
// nothing.
constexpr bool operator==(const Quat& a, const Quat& b) {
    return within_epsilon(a.w - b.w) && within_epsilon(a.i - b.i) && within_epsilon(a.j - b.j) &&
           within_epsilon(a.k - b.k);
}

constexpr BasicQuat<Ordered> ordered(const Quat& q) { return {q.w, q.i, q.j, q.k}; }

// "Quat(w, i, j, k)" with each number in the text form of text.hpp.
std::string to_string(const Quat& q);

}  // namespace geomcore
