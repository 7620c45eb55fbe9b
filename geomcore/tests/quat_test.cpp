/*
 * Checks how quaternions are built, rotate vectors, convert, measure themselves and print, largely
 * bit for bit, so that a changed rounding, zero sign or NaN fails. Two tables pair a quaternion
 * with its expected result; a test loops over each and names the failing row by its text. The
 * shared quarter_turn_z stands above the tables because they copy it while the file's globals are
 * initialised in order.
 */
#include "geomcore/quat.hpp"

#include <gtest/gtest.h>

#include "bits.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using geomcore::AngleRadians;
using geomcore::Quat;
using geomcore::Vec3d;

using bits::default_nan;
using bits::inf;
using bits::nan;
using bits::same;

const Quat quarter_turn_z = Quat::from_axis_angle({0, 0, 1}, AngleRadians::half_pi());

// A quarter turn about z gives w = cos(pi/4) and k = -sin(pi/4), and the axis's zeros become -0
// through the same sign. The axis is not normalised: (1, 1, 1) with 1 radian has magnitude
// sqrt(cos^2(0.5) + 3 sin^2(0.5)), about 1.208, so only a unit axis gives a unit quaternion.
TEST(Quat, FromAxisAngleUsesTheNegativeHalfAngle) {
    EXPECT_TRUE(same(quarter_turn_z, {0.7071067811865476, -0.0, -0.0, -0.7071067811865475}));
    EXPECT_EQ(Quat::from_axis_angle({1, 1, 1}, AngleRadians(1.0)).magnitude(), 1.2081794958249623);
    EXPECT_FALSE(Quat::from_axis_angle({1, 1, 1}, AngleRadians(1.0)).is_unit());
}

struct RotateCase {
    const char* what;
    Quat q;
    Vec3d v;
    Vec3d expected;
};

// Even the identity multiplies by zeros and adds: -0 and +0 sum to +0, and inf * 0 makes a NaN
// that reaches all three components. A NaN born in the arithmetic is default_nan; one passed in
// comes out as nan.
const RotateCase rotate_cases[] = {
    {"quarter turn about z", quarter_turn_z, {1, 0, 0}, {2.220446049250313e-16, 1.0, 0.0}},
    {"scaled by |q|^2", {2, 0, 0, 0}, {1, 2, 3}, {4, 8, 12}},
    {"identity keeps finite values", Quat::identity(), {1.5, -2, 1e300}, {1.5, -2, 1e300}},
    {"identity turns -0 into +0", Quat::identity(), {-0.0, -0.0, -0.0}, {0.0, 0.0, 0.0}},
    {"infinite component meets zero terms", Quat::identity(), {inf, 0, 0}, {default_nan, default_nan, default_nan}},
    {"infinite w", {inf, 0, 0, 0}, {1, 2, 3}, {default_nan, default_nan, default_nan}},
    {"nan component", Quat::identity(), {0, nan, 0}, {nan, nan, nan}},
};

TEST(Quat, RotateIsConjugateTimesVectorTimesQ) {
    for (const auto& c : rotate_cases) EXPECT_TRUE(same(c.q.rotate(c.v), c.expected)) << c.what;
}

// Times the column (1, 0, 0) this matrix gives about (0, -1, 0), while rotate takes that vector to
// about (0, 1, 0). The matrix turns the opposite way, so the two cannot be swapped.
TEST(Quat, RotationMatrixIsTheOtherConvention) {
    const auto m = quarter_turn_z.to_rotation_matrix();
    const double expected[3][3] = {{2.220446049250313e-16, 1.0, 0.0}, {-1.0, 2.220446049250313e-16, 0.0}, {0.0, 0.0, 1.0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(same(m[r][c], expected[r][c])) << r << "," << c << ": " << m[r][c];
    const auto id = Quat::identity().to_rotation_matrix();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(same(id[r][c], r == c ? 1.0 : 0.0));
}

struct AxisAngleCase {
    const char* what;
    Quat q;
    Vec3d axis;
    double angle;
};

// The angle is 2 acos(w): w = 0.5 gives 2pi/3, with axis components 0.5 / sqrt(1 - 0.25) = 0.577.
// Above 1 acos has no value, hence NaN. The axis can be zero, so it is not always a unit vector.
const AxisAngleCase axis_angle_cases[] = {
    {"quarter turn reports -axis", quarter_turn_z, {-0.0, -0.0, -1.0}, 1.5707963267948966},
    {"identity", Quat::identity(), {1, 0, 0}, 0.0},
    {"halves", {0.5, 0.5, 0.5, 0.5}, {0.5773502691896257, 0.5773502691896257, 0.5773502691896257}, 2.0943951023931957},
    {"w just below 1 takes the identity branch", {0.9999999999999999, 0.5, 0, 0}, {1, 0, 0}, 0.0},
    {"w above 1", {2, 0, 0, 0}, {nan, nan, nan}, nan},
    {"w of -1", {-1, 0, 0, 0}, {0, 0, 0}, 6.283185307179586},
    {"zero quaternion", {0, 0, 0, 0}, {0, 0, 0}, 3.141592653589793},
};

TEST(Quat, ToAxisAngle) {
    for (const auto& c : axis_angle_cases) {
        const auto [axis, angle] = c.q.to_axis_angle();
        EXPECT_TRUE(same(axis, c.axis)) << c.what;
        EXPECT_TRUE(same(angle.angle, c.angle)) << c.what << ": " << angle.angle;
    }
}

TEST(Quat, MeasuresAndNormalisation) {
    EXPECT_EQ(Quat::identity().magnitude(), 1.0);
    EXPECT_TRUE(Quat::identity().is_unit());
    EXPECT_EQ(Quat(0.5, 0.5, 0.5, 0.5).magnitude(), 1.0);
    EXPECT_TRUE(quarter_turn_z.is_unit());
    EXPECT_TRUE(same(Quat{0, 0, 0, 0}.normalize(), {default_nan, default_nan, default_nan, default_nan}));
    EXPECT_TRUE(same(Quat{2, 0, 0, 0}.normalize(), {1, 0, 0, 0}));
    // The distance from 1 must be below 2^-52: the double just under 1 is 2^-53 away and passes,
    // the one just over is 2^-52 away and fails.
    EXPECT_TRUE(Quat(0.9999999999999999, 0, 0, 0).is_unit());
    EXPECT_FALSE(Quat(1.0000000000000002, 0, 0, 0).is_unit());
    EXPECT_FALSE(Quat(nan, 0, 0, 0).is_unit());
    // ((w^2 + i^2) + j^2) + k^2 from the left: each 1 is lost against 1e16,
    // while 1e16 + (1 + 1) would give 100000000.00000001.
    EXPECT_EQ(Quat(1e8, 1, 1, 0).magnitude(), 100000000.0);
}

TEST(Quat, ConjugateAndVectorPart) {
    EXPECT_TRUE(same(Quat::identity().conjugate(), {1, -0.0, -0.0, -0.0}));
    EXPECT_TRUE(Quat::identity().conjugate() == Quat::identity());
    EXPECT_EQ(Quat(1, 2, 3, 4).to_vec3d(), std::make_tuple(2.0, 3.0, 4.0));
    EXPECT_TRUE(same(Quat::pure({1, 2, 3}), {0, 1, 2, 3}));
}

TEST(Quat, EqualityIsAbsolute) {
    EXPECT_TRUE(Quat(0, 0, 0, 0) == Quat(1e-17, 0, 0, 0));
    EXPECT_FALSE(Quat(1, 0, 0, 0) == Quat(1.0000000000000002, 0, 0, 0));
    EXPECT_TRUE(Quat(1, 0, 0, 0) != Quat(1.0000000000000002, 0, 0, 0));
    EXPECT_TRUE(Quat(1, 0, 0, 0) == Quat(0.9999999999999999, 0, 0, 0));
    // Any comparison with NaN is false, so this quaternion does not equal even itself.
    const Quat n{nan, 0, 0, 0};
    EXPECT_FALSE(n == n);
}

TEST(Quat, TextForm) {
    EXPECT_EQ(to_string(Quat::identity()), "Quat(1, 0, 0, 0)");
    EXPECT_EQ(to_string(quarter_turn_z), "Quat(0.7071067811865476, -0, -0, -0.7071067811865475)");
}

}  // namespace
