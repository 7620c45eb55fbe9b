#include "geomcore/ordered.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <string>
#include <cstdint>
#include <limits>

#include "geomcore/elementwise.hpp"

namespace {

using geomcore::Ordered;

constexpr double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
constexpr std::uint64_t to_bits(double d) { return std::bit_cast<std::uint64_t>(d); }

constexpr std::uint64_t plus_nan = 0x7ff8000000000000;
constexpr std::uint64_t minus_nan = 0xfff8000000000000;  // also the default NaN
constexpr std::uint64_t payload_nan = 0x7ff8000000000abc;
constexpr std::uint64_t signalling = 0xfff0000000000001;  // quiet: 0xfff8000000000001
constexpr double inf = std::numeric_limits<double>::infinity();

struct OperationCase {
    const char* what;
    Ordered (*op)(Ordered, Ordered);
    double a;
    double b;
    std::uint64_t expected;
};

// Hardware (x86) would give the same for the operands in this order; the
// point is that Ordered gives it whatever order the compiler emits.
const OperationCase cases[] = {
    {"left NaN wins in plus", [](Ordered a, Ordered b) { return a + b; }, from_bits(plus_nan), from_bits(minus_nan),
     plus_nan},
    {"left NaN wins in plus reversed", [](Ordered a, Ordered b) { return a + b; }, from_bits(minus_nan),
     from_bits(plus_nan), minus_nan},
    {"left NaN wins in times", [](Ordered a, Ordered b) { return a * b; }, from_bits(payload_nan), from_bits(minus_nan),
     payload_nan},
    {"left NaN wins in minus", [](Ordered a, Ordered b) { return a - b; }, from_bits(minus_nan), from_bits(payload_nan),
     minus_nan},
    {"left NaN wins in divide", [](Ordered a, Ordered b) { return a / b; }, from_bits(payload_nan), from_bits(minus_nan),
     payload_nan},
    {"right NaN passes through", [](Ordered a, Ordered b) { return a * b; }, -2.0, from_bits(payload_nan),
     payload_nan},
    {"signalling NaN made quiet", [](Ordered a, Ordered b) { return a + b; }, from_bits(signalling), 1.0,
     0xfff8000000000001},
    {"inf - inf gives the default NaN", [](Ordered a, Ordered b) { return a - b; }, inf, inf, minus_nan},
    {"0 * inf gives the default NaN", [](Ordered a, Ordered b) { return a * b; }, 0.0, inf, minus_nan},
    {"negated product keeps the right NaN's sign", [](Ordered a, Ordered b) { return -a * b; }, 3.0,
     from_bits(plus_nan), plus_nan},
    {"numbers are the hardware's", [](Ordered a, Ordered b) { return a * b + a; }, 0.1, 3.0, to_bits(0.1 * 3.0 + 0.1)},
    {"signed zero kept", [](Ordered a, Ordered b) { return a * b; }, -0.0, 5.0, to_bits(-0.0)},
};

class OrderedOperation : public testing::TestWithParam<OperationCase> {};

TEST_P(OrderedOperation, GivesTheNanOfTheWrittenOrder) {
    const OperationCase& c = GetParam();
    EXPECT_EQ(to_bits(c.op(c.a, c.b).v), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, OrderedOperation, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<OperationCase>& row) {
                             std::string name;
                             for (const char* p = row.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Ordered, SqrtOfNanKeepsItAndOfNegativeGivesTheDefault) {
    EXPECT_EQ(to_bits(sqrt(Ordered(from_bits(payload_nan))).v), payload_nan);
    EXPECT_EQ(to_bits(sqrt(Ordered(-1.0)).v), minus_nan);
}

// The formulas through exactly: a NaN result is the written order's in every
// component, whatever the plain evaluation gave.
TEST(Exactly, FormulasTakeTheirNanFromTheWrittenOrder) {
    namespace ew = geomcore::elementwise;
    const geomcore::Vec3d a{from_bits(plus_nan), from_bits(minus_nan), from_bits(plus_nan)};
    const geomcore::Vec3d zero{0.0, 0.0, 0.0};
    // ((x*x + y*y) + z*z): +NaN*+NaN first, then + (-NaN): the left, +NaN.
    EXPECT_EQ(to_bits(geomcore::exactly(ew::distance_squared, a, zero)), plus_nan);
    EXPECT_EQ(to_bits(geomcore::exactly(ew::magnitude, a)), plus_nan);
    // conj(q) (0, v) q with q = (inf, 0, 0, 0), v = (0, 0, NaN): inf * 0 is
    // the default NaN, and it is the left operand wherever NaNs meet.
    const geomcore::Vec3d r =
        geomcore::exactly(ew::rotate, geomcore::Vec3d{0.0, 0.0, from_bits(plus_nan)}, geomcore::Quat{inf, 0.0, 0.0, 0.0});
    EXPECT_EQ(to_bits(r.x), minus_nan);
    EXPECT_EQ(to_bits(r.y), minus_nan);
    EXPECT_EQ(to_bits(r.z), minus_nan);
    // Results without NaN are the plain evaluation's.
    const geomcore::Vec3d b{1.0, -2.0, 0.5};
    EXPECT_EQ(to_bits(geomcore::exactly(ew::dot, b, b)), to_bits(b.dot(b)));
}

}  // namespace
