/*
 * Checks vector arithmetic, products, projections, distances, equality, hashing and text, with
 * most numeric results compared bit for bit. Vector and scalar results each have a table whose
 * rows hold an operation and its expected value; a parameterised suite turns each row into a test
 * of its own. Equality, is_unit and the comparison helper loop over smaller tables inside a single
 * test. The rows fix the order of sums, the rounding of products and the kind of NaN, so
 * rearranging a formula in an algebraically equal way can fail here.
 */
#include "geomcore/vec3d.hpp"

#include <gtest/gtest.h>

#include "bits.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using geomcore::Vec3d;
using geomcore::to_string;

using bits::default_nan;
using bits::inf;
using bits::nan;
using bits::same;

// GoogleTest accepts only letters, digits and underscores in a parameterised test's name, and
// wants each name once per suite. Other characters become underscores, so "dot sums from the left"
// is named dot_sums_from_the_left; two rows that differ only in punctuation would collide.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

struct VectorCase {
    const char* what;
    // A lambda without captures converts to this pointer, so the operation runs inside the test
    // and not while the table is built.
    Vec3d (*op)();
    Vec3d expected;
};

// A NaN made by the operation, as in 0 / 0 or inf / inf, is expected as default_nan; one that came
// in with the input stays nan, with its sign flipped by negation. In the plane projection the
// normal (0, 0, 2) is used as given: z = 1 - 2 * 2 = -3. A line through two equal points has no
// direction and gives NaN.
const VectorCase vector_cases[] = {
    {"constructor keeps -0 and nan", [] { return Vec3d{-0.0, nan, -inf}; }, {-0.0, nan, -inf}},
    {"zero", [] { return Vec3d::zero(); }, {0.0, 0.0, 0.0}},
    {"i", [] { return Vec3d::i(); }, {1.0, 0.0, 0.0}},
    {"j", [] { return Vec3d::j(); }, {0.0, 1.0, 0.0}},
    {"k", [] { return Vec3d::k(); }, {0.0, 0.0, 1.0}},
    {"sum", [] { return Vec3d{1, 2, 3} + Vec3d{0.5, -2, 1e300}; }, {1.5, 0.0, 1e300}},
    {"difference", [] { return Vec3d{1, 2, 3} - Vec3d{0.5, -2, 3}; }, {0.5, 4.0, 0.0}},
    {"negation flips zero signs", [] { return -Vec3d{0, 0, 0}; }, {-0.0, -0.0, -0.0}},
    {"negation of nan flips its sign", [] { return -Vec3d{nan, 1, -1}; }, {-nan, -1, 1}},
    {"scaling", [] { return Vec3d{1, 2, 3} * 2.0; }, {2, 4, 6}},
    {"scaling from the left", [] { return 2.0 * Vec3d{1, 2, 3}; }, {2, 4, 6}},
    {"division by zero", [] { return Vec3d{1, 2, 3} / 0.0; }, {inf, inf, inf}},
    {"division of zero and signs by zero", [] { return Vec3d{0, 1, -1} / 0.0; }, {default_nan, inf, -inf}},
    // 0.1 / 3 and 0.1 * (1 / 3) differ in the last bit.
    {"division is not multiplication by the reciprocal", [] { return Vec3d{0.1, 0, 0} / 3.0; },
     {0.03333333333333333, 0, 0}},
    {"cross", [] { return Vec3d::i().cross(Vec3d::j()); }, {0, 0, 1}},
    {"cross is anticommutative", [] { return Vec3d::j().cross(Vec3d::i()); }, {0, 0, -1}},
    {"cross with itself", [] { return Vec3d{1, 2, 3}.cross(Vec3d{1, 2, 3}); }, {0, 0, 0}},
    // a*d - b*c with a*d inexact: a fused multiply-add would keep the 2^-54
    // that the separate product rounds away.
    {"cross rounds each product",
     [] {
         // x is a*a - b*b. a*a = 1 + 2^-26 + 2^-54 rounds to 1 + 2^-26, while b*b = 1 + 2^-25 +
         // 2^-52 is exact, so the result is -(2^-26 + 2^-52).
         const double a = 1 + 0x1p-27, b = 1 + 0x1p-26;
         return Vec3d{0, a, b}.cross(Vec3d{0, b, a});
     },
     {-0x1.0000004p-26, 0, 0}},
    {"normalize", [] { return Vec3d{3, 0, 4}.normalize(); }, {0.6, 0.0, 0.8}},
    {"normalize zero", [] { return Vec3d::zero().normalize(); }, {default_nan, default_nan, default_nan}},
    {"normalize infinite", [] { return Vec3d{inf, 0, 0}.normalize(); }, {default_nan, 0, 0}},
    {"new_from_to", [] { return Vec3d::new_from_to({1, 1, 1}, {2, 3, 4}); }, {1, 2, 3}},
    {"project_onto_plane keeps the normal unnormalised",
     [] { return Vec3d{1, 1, 1}.project_onto_plane({0, 0, 2}); }, {1, 1, -3}},
    {"project_onto_line", [] { return Vec3d{1, 2, 3}.project_onto_line({1, 0, 0}, {0, 0, 0}); }, {1, 0, 0}},
    {"project_onto_line from line_q",
     [] { return Vec3d{0, 5, 0}.project_onto_line({2, 0, 0}, {1, 0, 0}); }, {0, 0, 0}},
    {"project_onto_line with equal points",
     [] { return Vec3d{1, 2, 3}.project_onto_line({1, 1, 1}, {1, 1, 1}); }, {default_nan, default_nan, default_nan}},
};

// TEST_P takes its parameter type from the fixture, so vector and scalar cases need one each. The
// fixture's name also keeps the two suites apart, as both are instantiated under the prefix Vec3d.
class VectorResults : public testing::TestWithParam<VectorCase> {};

TEST_P(VectorResults, BitForBit) { EXPECT_TRUE(same(GetParam().op(), GetParam().expected)); }

INSTANTIATE_TEST_SUITE_P(Vec3d, VectorResults, testing::ValuesIn(vector_cases),
                         case_name<VectorCase>);

struct NumberCase {
    const char* what;
    double (*op)();
    double expected;
};

// The distance to a line does not depend on how far apart its two points are: (1, 1, 1) is sqrt(2)
// from the z axis though the second point lies at 5. Swapping the last two vectors of a triple
// product flips its sign.
const NumberCase number_cases[] = {
    {"dot", [] { return Vec3d{1, 2, 3}.dot({4, 5, 6}); }, 32.0},
    // (1 + 1e16) + -1e16 is 0; the other grouping would give 1.
    {"dot sums from the left", [] { return Vec3d{1, 1e16, -1e16}.dot({1, 1, 1}); }, 0.0},
    {"magnitude", [] { return Vec3d{1, 1, 1}.magnitude(); }, 1.7320508075688772},
    {"magnitude sums from the left", [] { return Vec3d{1, 1e8, 1e8}.magnitude(); }, 141421356.23730952},
    {"magnitude of nan", [] { return Vec3d{nan, 0, 0}.magnitude(); }, nan},
    {"distance_squared", [] { return Vec3d{1, 2, 3}.distance_squared({4, 6, 3}); }, 25.0},
    {"distance_to", [] { return Vec3d{1, 2, 3}.distance_to({4, 6, 3}); }, 5.0},
    {"scalar_triple_product i j k", [] { return Vec3d::i().scalar_triple_product(Vec3d::j(), Vec3d::k()); }, 1.0},
    {"scalar_triple_product i k j", [] { return Vec3d::i().scalar_triple_product(Vec3d::k(), Vec3d::j()); }, -1.0},
    {"distance_to_line", [] { return Vec3d{0, 1, 0}.distance_to_line({0, 0, 0}, {2, 0, 0}); }, 1.0},
    {"distance_to_line diagonal", [] { return Vec3d{1, 1, 1}.distance_to_line({0, 0, 0}, {0, 0, 5}); },
     1.4142135623730951},
    {"distance_to_line with equal points", [] { return Vec3d{1, 1, 1}.distance_to_line({2, 2, 2}, {2, 2, 2}); },
     default_nan},
    {"index 0", [] { return Vec3d{1, 2, 3}[0]; }, 1.0},
    {"index 1", [] { return Vec3d{1, 2, 3}[1]; }, 2.0},
    {"index 2", [] { return Vec3d{1, 2, 3}[2]; }, 3.0},
};

class NumberResults : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberResults, BitForBit) {
    const double got = GetParam().op();
    // EXPECT_EQ would not do here: it fails for a NaN that is expected and takes 0.0 and -0.0 as
    // equal.
    EXPECT_TRUE(same(got, GetParam().expected)) << got << " != " << GetParam().expected;
}

INSTANTIATE_TEST_SUITE_P(Vec3d, NumberResults, testing::ValuesIn(number_cases),
                         case_name<NumberCase>);

struct PredicateCase {
    Vec3d a;
    Vec3d b;
    bool equal;
};

// The tolerance is 2^-52 whatever the size of the numbers. 3 + 1e-16 already rounds to 3, so that
// row compares equal values, while 3.000000000000001 is two steps above 3, about 8.9e-16, and
// differs.
const PredicateCase equality_cases[] = {
    {{0, 0, 0}, {1e-16, 0, 0}, true},
    {{0, 0, 0}, {2.220446049250313e-16, 0, 0}, false},  // the test is strict
    {{1, 2, 3}, {1, 2, 3 + 1e-16}, true},
    {{1, 2, 3}, {1, 2, 3.000000000000001}, false},
    {{nan, 0, 0}, {nan, 0, 0}, false},
    {{inf, 0, 0}, {inf, 0, 0}, false},  // inf - inf is nan
    {{0.0, 0, 0}, {-0.0, 0, 0}, true},
};

TEST(Vec3dEquality, IsWithinEpsilonPerComponent) {
    for (const auto& c : equality_cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << to_string(c.a) << " == " << to_string(c.b);
        // != must be the exact opposite of ==, also for NaN, where == is false and != therefore
        // true.
        EXPECT_EQ(c.a != c.b, !c.equal) << to_string(c.a) << " != " << to_string(c.b);
    }
}

// The double just below 1 is 2^-53 away and passes; the next one above 1 is 2^-52 away and fails,
// because the limit itself is excluded. NaN and infinity fail the same comparison.
TEST(Vec3dIsUnit, StrictAbsoluteTolerance) {
    const std::pair<Vec3d, bool> cases[] = {
        {{0.6, 0.8, 0}, true},
        {{0.9999999999999999, 0, 0}, true},
        {{1.0000000000000002, 0, 0}, false},
        {{0, 0, 0}, false},
        {{nan, 0, 0}, false},
        {{inf, 0, 0}, false},
    };
    for (const auto& [v, unit] : cases) EXPECT_EQ(v.is_unit(), unit) << to_string(v);
}

TEST(Vec3dIndex, OutOfBoundsIsAnInternalFailure) {
    // Caught by hand because the message is checked along with the type. FAIL records the failure
    // and leaves the test if nothing is thrown.
    try {
        (void)Vec3d{1, 2, 3}[3];
        FAIL() << "no failure";
    } catch (const geomcore::InternalFailure& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
}

TEST(Vec3dHash, CanonicalisesZerosAndNaNs) {
    // Differs from nan in sign and payload, so the hash has to map NaNs to one value before it
    // uses the bits. The assertion below confirms the pattern really is a NaN.
    const double other_nan = std::bit_cast<double>(0xfff0000000000123ULL);
    ASSERT_TRUE(std::isnan(other_nan));
    EXPECT_EQ(geomcore::hash({0, 0, 0}), geomcore::hash({-0.0, -0.0, -0.0}));
    EXPECT_EQ(geomcore::hash({nan, 1, 2}), geomcore::hash({other_nan, 1, 2}));
    EXPECT_EQ(geomcore::hash({nan, 1, 2}), geomcore::hash({-nan, 1, 2}));
    EXPECT_NE(geomcore::hash({0, 0, 0}), geomcore::hash({1e-16, 0, 0}));  // equal under the tolerance, not in bits
    EXPECT_NE(geomcore::hash({1, 2, 3}), geomcore::hash({3, 2, 1}));      // the order of the components counts
}

TEST(Vec3dText, ComponentsInShortestPositionalForm) {
    EXPECT_EQ(to_string(Vec3d{1, 2, 3}), "Vec3d(1, 2, 3)");
    EXPECT_EQ(to_string(Vec3d{0.1, -0.0, nan}), "Vec3d(0.1, -0, NaN)");
    EXPECT_EQ(to_string(Vec3d{1e21, 0, 1e-7}), "Vec3d(1000000000000000000000, 0, 0.0000001)");
}

// The tests' own comparison: every bit counts, a NaN's sign and payload too.
struct SameCase {
    const char* what;
    double a;
    double b;
    bool same;
};

// Negating a NaN flips only its sign bit, so those rows differ in that one bit. Ordinary == would
// get the rows for zeros and for the same NaN wrong.
const SameCase same_cases[] = {
    {"equal numbers", 1.5, 1.5, true},
    {"zeros of both signs", 0.0, -0.0, false},
    {"the same NaN", nan, nan, true},
    {"NaNs of both signs", nan, -nan, false},
    {"the default NaN is the machine's, of one sign", default_nan, -default_nan, false},
    {"NaNs of two payloads", nan, std::bit_cast<double>(0x7ff8000000000abcULL), false},
    {"quiet and signalling", nan, std::bit_cast<double>(0x7ff0000000000001ULL), false},
};

TEST(Bits, SameComparesEveryBit) {
    for (const auto& c : same_cases) {
        EXPECT_EQ(same(c.a, c.b), c.same) << c.what;
        // The neighbours are equal, so the middle component alone decides. The cast turns the
        // vector overload's result into the bool that EXPECT_EQ compares.
        EXPECT_EQ(static_cast<bool>(same(Vec3d{1, c.a, 2}, Vec3d{1, c.b, 2})), c.same) << c.what;
    }
}

}  // namespace
