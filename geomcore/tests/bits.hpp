#pragma once
// Bit-exact comparison for the tests: any NaN matches any NaN (the sign and
// payload of a NaN result are not part of any result), everything else must
// have the same bits, so 0.0 and -0.0 differ.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"

namespace bits {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

inline bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline testing::AssertionResult same(const geomcore::Vec3d& a, const geomcore::Vec3d& b) {
    if (same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << to_string(a) << " is not bit for bit " << to_string(b);
}

inline testing::AssertionResult same(const geomcore::Quat& a, const geomcore::Quat& b) {
    if (same(a.w, b.w) && same(a.i, b.i) && same(a.j, b.j) && same(a.k, b.k)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << to_string(a) << " is not bit for bit " << to_string(b);
}

}  // namespace bits
