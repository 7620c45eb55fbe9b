#pragma once
// Bit-exact comparison for the tests: every result must have the very bits
// expected, so 0.0 and -0.0 differ, and so do NaNs of another sign or payload
// (the sign and payload of a NaN are part of every result, ordered.hpp).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"

namespace bits {

// The positive quiet NaN 0x7ff8000000000000, and the NaN this machine's
// invalid operations give (inf - inf, 0 / 0, inf * 0), computed here at run
// time rather than written down: x86-64 gives 0xfff8000000000000, the same
// but negative, AArch64 the positive one.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline const double default_nan = [] {
    volatile double zero = 0.0;  // kept from the compiler, which folds 0 / 0 as it likes
    return zero / zero;
}();
constexpr double inf = std::numeric_limits<double>::infinity();

constexpr bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The bits of each value, which the text forms do not show for a NaN.
template <class... D>
std::string hex(D... values) {
    std::string out;
    for (const double d : {values...}) {
        char text[24];
        std::snprintf(text, sizeof text, " %016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
        out += text;
    }
    return out;
}

inline testing::AssertionResult same(const geomcore::Vec3d& a, const geomcore::Vec3d& b) {
    if (same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << to_string(a) << " (" << hex(a.x, a.y, a.z) << ") is not bit for bit "
                                       << to_string(b) << " (" << hex(b.x, b.y, b.z) << ")";
}

inline testing::AssertionResult same(const geomcore::Quat& a, const geomcore::Quat& b) {
    if (same(a.w, b.w) && same(a.i, b.i) && same(a.j, b.j) && same(a.k, b.k)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << to_string(a) << " (" << hex(a.w, a.i, a.j, a.k) << ") is not bit for bit "
                                       << to_string(b) << " (" << hex(b.w, b.i, b.j, b.k) << ")";
}

}  // namespace bits
