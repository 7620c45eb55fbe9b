/*
 * Tests the angle types and Vec3d::angle_to in three parts: numeric results, comparisons and text.
 * The numeric results come from one table of small functions with expected values, run by a single
 * loop. They are compared with same instead of ==, because == takes -0 for +0 and would fail every
 * row that expects NaN.
 */
#include "geomcore/angle.hpp"

#include <gtest/gtest.h>

#include "bits.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geomcore/vec3d.hpp"

namespace {

using geomcore::AngleDegrees;
using geomcore::AngleRadians;
using geomcore::Vec3d;

using bits::default_nan;
using bits::inf;
using bits::nan;
using bits::same;

// One row of the table. op is a plain function pointer, so the lambdas in the rows must capture
// nothing; what identifies the row when it fails.
struct NumberCase {
    const char* what;
    double (*op)();
    double expected;
};

// No double equals pi / 2 exactly. half_pi lies about 6.1e-17 below it, so its tangent is about 1
// / 6.1e-17 = 1.6e16 instead of infinite; csc of pi is large but finite for the same reason. Rows
// expecting default_nan create a NaN from input that has none, such as 0 / 0, while rows expecting
// nan pass on a NaN they were given. The last digits of the trigonometric rows depend on the math
// library.
const NumberCase cases[] = {
    {"zero is +0", [] { return AngleRadians::zero().angle; }, 0.0},
    {"pi", [] { return AngleRadians::pi().angle; }, 3.141592653589793},
    {"two_pi", [] { return AngleRadians::two_pi().angle; }, 6.283185307179586},
    {"half_pi", [] { return AngleRadians::half_pi().angle; }, 1.5707963267948966},
    {"quarter_pi", [] { return AngleRadians::quarter_pi().angle; }, 0.7853981633974483},
    {"third_pi", [] { return AngleRadians::third_pi().angle; }, 1.0471975511965976},
    {"sixth_pi", [] { return AngleRadians::sixth_pi().angle; }, 0.5235987755982988},
    {"pi to degrees", [] { return AngleRadians::pi().to_degrees().angle; }, 180.0},
    {"one radian to degrees", [] { return AngleRadians(1.0).to_degrees().angle; }, 57.29577951308232},
    {"180 degrees to radians", [] { return AngleDegrees(180.0).to_radians().angle; }, 3.141592653589793},
    {"90 degrees to radians", [] { return AngleDegrees(90.0).to_radians().angle; }, 1.5707963267948966},
    {"45 degrees to radians", [] { return AngleDegrees(45.0).to_radians().angle; }, 0.7853981633974483},
    {"cot of +0", [] { return AngleRadians::zero().cot(); }, inf},
    {"cot of -0", [] { return (-AngleRadians::zero()).cot(); }, -inf},
    {"csc of +0", [] { return AngleRadians::zero().csc(); }, inf},
    {"tan of half_pi is finite", [] { return AngleRadians::half_pi().tan(); }, 1.633123935319537e16},
    {"sec of half_pi is finite", [] { return AngleRadians::half_pi().sec(); }, 1.633123935319537e16},
    {"csc of pi", [] { return AngleRadians::pi().csc(); }, 8165619676597685.0},
    {"cot is the reciprocal of tan", [] { return AngleRadians::quarter_pi().cot(); }, 1.0000000000000002},
    {"sin of inf", [] { return AngleRadians(inf).sin(); }, default_nan},
    {"cos of nan", [] { return AngleRadians(nan).cos(); }, nan},
    {"angles are never wrapped", [] { return (AngleRadians::two_pi() + AngleRadians::two_pi()).angle; },
     12.566370614359172},
    {"difference", [] { return (AngleRadians(1.0) - AngleRadians(3.0)).angle; }, -2.0},
    {"product", [] { return (AngleRadians(1.5) * 2.0).angle; }, 3.0},
    {"division by zero", [] { return (AngleRadians(1.0) / 0.0).angle; }, inf},
    {"zero by zero", [] { return (AngleRadians(0.0) / 0.0).angle; }, default_nan},
    {"negation flips the sign of zero", [] { return (-AngleRadians::zero()).angle; }, -0.0},
    {"degree negation", [] { return (-AngleDegrees(0.0)).angle; }, -0.0},
    {"angle_to orthogonal", [] { return Vec3d{1, 0, 0}.angle_to({0, 1, 0}).angle; }, 1.5707963267948966},
    {"angle_to opposite", [] { return Vec3d{1, 0, 0}.angle_to({-1, 0, 0}).angle; }, 3.141592653589793},
    {"angle_to itself, axis", [] { return Vec3d{1, 0, 0}.angle_to({1, 0, 0}).angle; }, 0.0},
    // dot 3 over |a||b| = 2.9999999999999996 is just above 1: clamped.
    {"angle_to itself, diagonal", [] { return Vec3d{1, 1, 1}.angle_to({1, 1, 1}).angle; }, 0.0},
    {"angle_to opposite diagonal", [] { return Vec3d{1, 1, 1}.angle_to({-1, -1, -1}).angle; }, 3.141592653589793},
    {"angle_to zero vector", [] { return Vec3d{0, 0, 0}.angle_to({1, 0, 0}).angle; }, default_nan},
    {"angle_to nan", [] { return Vec3d{nan, 0, 0}.angle_to({1, 0, 0}).angle; }, nan},
};

TEST(Angle, NumbersBitForBit) {
    for (const auto& c : cases) {
        const double got = c.op();
        // EXPECT, unlike ASSERT, lets the loop go on, so one run reports every failing row.
        EXPECT_TRUE(same(got, c.expected)) << c.what << ": " << got << " != " << c.expected;
    }
}

TEST(Angle, ComparisonsFollowIeee) {
    const AngleRadians n(nan), z(0.0), m(-0.0), one(1.0);
    EXPECT_TRUE(z == m);
    EXPECT_FALSE(n == n);
    EXPECT_TRUE(n != n);
    // All four operators are tried on NaN because one written as the negation of another, such as
    // a <= b as !(b < a), would be true here.
    EXPECT_FALSE(n < n || n <= n || n > n || n >= n);
    EXPECT_FALSE(n < one || one < n);
    EXPECT_TRUE(z < one && z <= one && one > z && one >= z && z <= m && z >= m);
    // The sum is 0.30000000000000004, about 5.6e-17 away from 0.3. That is less than epsilon, so
    // the approximate comparison used for Vec3d would call the two equal.
    EXPECT_FALSE(AngleRadians(0.1 + 0.2) == AngleRadians(0.3));  // no tolerance
    // An exact comparison: the conversion has to round to the very double that half_pi holds.
    EXPECT_TRUE(AngleDegrees(90.0).to_radians() == AngleRadians::half_pi());
    EXPECT_TRUE(AngleDegrees(1.0) < AngleDegrees(2.0));
    EXPECT_FALSE(AngleDegrees(nan) >= AngleDegrees(nan));
}

TEST(Angle, TextForms) {
    // Without a precision the shortest digits that read back as the same double are expected, and
    // the unit stays plural even for 1. With one, the number has that many decimals: 1.5 at
    // precision 0 is a tie that goes to the even digit, 2. The degree sign is written here as a
    // code point, which matches the two bytes the code appends only if string literals are encoded
    // as UTF-8.
    const std::pair<std::string, std::string> texts[] = {
        {to_string(AngleRadians(1.5)), "1.5 radians"},
        {to_string(AngleRadians(1.0)), "1 radians"},
        {to_string(-AngleRadians::zero()), "-0 radians"},
        {to_string(AngleRadians(nan)), "NaN radians"},
        {to_string(AngleRadians(inf)), "inf radians"},
        {to_string(AngleRadians::pi()), "3.141592653589793 radians"},
        {to_string(AngleRadians::two_pi() + AngleRadians::two_pi()), "12.566370614359172 radians"},
        {to_string(AngleDegrees(90.0)), "90\u00b0"},
        {to_string(AngleDegrees(-45.5)), "-45.5\u00b0"},
        {to_string(-AngleDegrees(0.0)), "-0\u00b0"},
        {to_string(AngleRadians(1.5), 2), "1.50 radians"},
        {to_string(AngleRadians(1.5), 0), "2 radians"},
        {to_string(AngleDegrees(90.0), 1), "90.0\u00b0"},
        {to_string(AngleRadians(nan), 3), "NaN radians"},
        {to_string(AngleDegrees(-inf), 2), "-inf\u00b0"},
    };
    for (const auto& [got, expected] : texts) EXPECT_EQ(got, expected);
}

}  // namespace
