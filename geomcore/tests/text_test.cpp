/*
 * Checks that numbers print in plain decimal notation, never with an exponent, using the fewest
 * digits that read back as the same double.
 */
#include "geomcore/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

struct TextCase {
    double value;
    std::string text;
};

TEST(NumberText, ShortestRoundTripDigitsPlacedPositionally) {
    // Zeros fill the places the digits do not reach: 1.633123935319537e16 has 16 digits and needs
    // 17 places, so one 0 is added. Zero keeps its sign but NaN does not. The last two rows are
    // the smallest subnormal and the largest finite double.
    const TextCase cases[] = {
        {1.0, "1"},
        {-2.0, "-2"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-45.5, "-45.5"},
        {123.456, "123.456"},
        {0.001, "0.001"},
        {1e21, "1000000000000000000000"},
        // `fixed` formatting would print the binary value, 99999999999999991611392.
        {1e23, "100000000000000000000000"},
        {12345678901234567890.0, "12345678901234567000"},
        {1e-7, "0.0000001"},
        {3.141592653589793, "3.141592653589793"},
        {1.633123935319537e16, "16331239353195370"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
    };
    for (const auto& c : cases) EXPECT_EQ(geomcore::format_number(c.value), c.text) << c.text;
}

}  // namespace
