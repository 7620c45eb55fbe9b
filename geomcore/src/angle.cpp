/*
 * Computes the sine, cosine and tangent of an angle in radians and writes both angle types as
 * text; the two text forms share one number formatter and differ in the unit appended.
 */
#include "geomcore/angle.hpp"

#include <cmath>
#include <format>

#include "geomcore/text.hpp"

namespace geomcore {
namespace {

std::string number(double value, std::optional<int> precision) {
    // NaN and the infinities ignore the precision, so they read the same with and without one.
    if (!precision || !std::isfinite(value)) return format_number(value);
    return std::format("{:.{}f}", value, *precision < 0 ? 0 : *precision);
}

}  // namespace

double AngleRadians::sin() const { return std::sin(angle); }
double AngleRadians::cos() const { return std::cos(angle); }
double AngleRadians::tan() const { return std::tan(angle); }

std::string to_string(AngleRadians a, std::optional<int> precision) {
    return number(a.angle, precision) + " radians";
}

std::string to_string(AngleDegrees d, std::optional<int> precision) {
    return number(d.angle, precision) + "\xc2\xb0";  // U+00B0 DEGREE SIGN
}

}  // namespace geomcore
