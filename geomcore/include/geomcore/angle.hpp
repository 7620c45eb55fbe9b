#pragma once
// Plane angles with the unit in the type. AngleRadians is the working unit
// (constants, trigonometry, arithmetic); AngleDegrees is for entry and
// display (conversion, negation, comparison, text). Neither converts into the
// other implicitly, and neither wraps its number into a range: the stored
// double is exactly what the caller gave, NaN and infinities included.

#include <compare>
#include <optional>
#include <string>

namespace geomcore {

struct AngleDegrees;

struct AngleRadians {
    double angle;

    constexpr explicit AngleRadians(double radians) : angle(radians) {}

    static constexpr AngleRadians zero() { return AngleRadians(0.0); }
    static constexpr AngleRadians pi() { return AngleRadians(3.141592653589793); }
    // The doubles that double arithmetic gives from pi().
    static constexpr AngleRadians two_pi() { return AngleRadians(pi().angle * 2.0); }
    static constexpr AngleRadians half_pi() { return AngleRadians(pi().angle / 2.0); }
    static constexpr AngleRadians quarter_pi() { return AngleRadians(pi().angle / 4.0); }
    static constexpr AngleRadians third_pi() { return AngleRadians(pi().angle / 3.0); }
    static constexpr AngleRadians sixth_pi() { return AngleRadians(pi().angle / 6.0); }

    // The C library's functions; the reciprocals divide 1.0 by its result, so
    // an exact zero gives a signed infinity and a pole that double cannot hit
    // gives a large finite number.
    double sin() const;
    double cos() const;
    double tan() const;
    double cot() const { return 1.0 / tan(); }
    double sec() const { return 1.0 / cos(); }
    double csc() const { return 1.0 / sin(); }

    // (angle * 180) / pi
    constexpr AngleDegrees to_degrees() const;

    // IEEE comparison of the numbers: no tolerance, 0.0 == -0.0, NaN unordered.
    friend constexpr bool operator==(AngleRadians, AngleRadians) = default;
    friend constexpr auto operator<=>(AngleRadians, AngleRadians) = default;
};

struct AngleDegrees {
    double angle;

    constexpr explicit AngleDegrees(double degrees) : angle(degrees) {}

    // (angle * pi) / 180
    constexpr AngleRadians to_radians() const { return AngleRadians((angle * AngleRadians::pi().angle) / 180.0); }

    friend constexpr bool operator==(AngleDegrees, AngleDegrees) = default;
    friend constexpr auto operator<=>(AngleDegrees, AngleDegrees) = default;
};

constexpr AngleDegrees AngleRadians::to_degrees() const { return AngleDegrees((angle * 180.0) / pi().angle); }

constexpr AngleRadians operator+(AngleRadians a, AngleRadians b) { return AngleRadians(a.angle + b.angle); }
constexpr AngleRadians operator-(AngleRadians a, AngleRadians b) { return AngleRadians(a.angle - b.angle); }
constexpr AngleRadians operator*(AngleRadians a, double s) { return AngleRadians(a.angle * s); }
constexpr AngleRadians operator/(AngleRadians a, double s) { return AngleRadians(a.angle / s); }
constexpr AngleRadians operator-(AngleRadians a) { return AngleRadians(-a.angle); }
constexpr AngleDegrees operator-(AngleDegrees d) { return AngleDegrees(-d.angle); }

// "{} radians" and "{}°" with the number in the text form of text.hpp; with a
// precision, the number in fixed notation with that many decimals instead
// (NaN and the infinities keep their own spellings).
std::string to_string(AngleRadians a, std::optional<int> precision = std::nullopt);
std::string to_string(AngleDegrees d, std::optional<int> precision = std::nullopt);

}  // namespace geomcore
