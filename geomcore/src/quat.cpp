#include "geomcore/quat.hpp"

#include <cmath>

#include "geomcore/text.hpp"

namespace geomcore {

Quat Quat::from_axis_angle(const Vec3d& axis, AngleRadians angle) {
    const double h = angle.angle * -0.5;
    double s;
    double c;
    ::sincos(h, &s, &c);
    return {c, axis.x * s, axis.y * s, axis.z * s};
}

std::pair<Vec3d, AngleRadians> Quat::to_axis_angle() const {
    if (within_epsilon(w - 1.0)) return {Vec3d{1.0, 0.0, 0.0}, AngleRadians(0.0)};
    const double a = std::acos(w);
    const double theta = a + a;
    const double s = std::sin(theta * 0.5);
    return {Vec3d{i / s, j / s, k / s}, AngleRadians(theta)};
}

double Quat::magnitude() const { return std::sqrt(((w * w + i * i) + j * j) + k * k); }

Quat Quat::normalize() const {
    const double m = magnitude();
    return {w / m, i / m, j / m, k / m};
}

std::string to_string(const Quat& q) { return format_call("Quat", {q.w, q.i, q.j, q.k}); }

}  // namespace geomcore
