#pragma once
// Which NaN a formula gives, fixed by its operands and its written order.
//
// IEEE 754 leaves open which NaN an operation returns when an operand is NaN.
// x86 returns its first source operand (made quiet) when both are NaN, so the
// result depends on the order of the operands in the machine code, and a
// compiler may choose that order: it swaps the operands of a commutative + or
// * (to share a register, or lane by lane in a vectorised loop), and moves a
// negation across a product ((-a) * b as -(a * b)). Numbers come out the same
// whatever it does; NaN signs and payloads do not, so a formula inlined into
// two places can give two different NaNs.
//
// Ordered is a double whose every operation returns, when its result is NaN,
// the NaN that evaluating the formula as written on x86 gives: the left
// operand made quiet if it is NaN, else the right one made quiet if it is
// NaN, else (an invalid operation: inf - inf, 0 * inf, 0 / 0, sqrt(-1)) the
// default NaN 0xfff8000000000000. The hardware's own result is used whenever
// it is a number, so Ordered differs from double in NaN bits only.
//
// That check costs several instructions per operation, so `exactly`
// evaluates a formula with plain doubles first, and again with Ordered
// numbers only when the result holds a NaN. A NaN anywhere inside these
// formulas reaches the result (+, -, *, / and sqrt all pass it on), so a
// result without NaN had no NaN operand anywhere, and then the order of
// operands cannot change a bit. The outcome is the same on every path that
// uses `exactly`, however each is compiled.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace geomcore {

namespace ordered_detail {

inline constexpr std::uint64_t quiet_bit = 0x0008000000000000ULL;
inline constexpr double default_nan = std::bit_cast<double>(0xfff8000000000000ULL);

constexpr bool is_nan(double d) { return d != d; }
constexpr double quiet(double d) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) | quiet_bit); }

// `r`, the hardware's result of an operation on a and b, with a NaN result
// replaced by the one the written order gives.
constexpr double in_order(double r, double a, double b) {
    if (!is_nan(r)) return r;
    if (is_nan(a)) return quiet(a);
    if (is_nan(b)) return quiet(b);
    return default_nan;
}

}  // namespace ordered_detail

// The operations are found only through an Ordered operand, so no plain
// double expression ever picks them.
struct Ordered {
    double v;

    constexpr Ordered(double d) : v(d) {}  // literals mix into formulas

    friend constexpr Ordered operator+(Ordered a, Ordered b) { return ordered_detail::in_order(a.v + b.v, a.v, b.v); }
    friend constexpr Ordered operator-(Ordered a, Ordered b) { return ordered_detail::in_order(a.v - b.v, a.v, b.v); }
    friend constexpr Ordered operator*(Ordered a, Ordered b) { return ordered_detail::in_order(a.v * b.v, a.v, b.v); }
    friend constexpr Ordered operator/(Ordered a, Ordered b) { return ordered_detail::in_order(a.v / b.v, a.v, b.v); }
    // Negation flips the sign bit, of a NaN too.
    friend constexpr Ordered operator-(Ordered a) { return -a.v; }
    friend Ordered sqrt(Ordered a) { return ordered_detail::in_order(std::sqrt(a.v), a.v, a.v); }
};

// Between the plain and the ordered form of a value; each value type adds
// its own overloads beside its definition.
constexpr Ordered ordered(double d) { return d; }
constexpr double plain(Ordered d) { return d.v; }
constexpr bool has_nan(double d) { return ordered_detail::is_nan(d); }

// op(args...) in Ordered arithmetic, returned as plain values. Out of line:
// it runs only for results that hold a NaN, and inlined it would crowd the
// loops that test for them.
template <class Op, class... Args>
[[gnu::cold, gnu::noinline]] constexpr auto in_order(const Op& op, const Args&... args) {
    return plain(op(ordered(args)...));
}

// op(args...) with the NaN bits that the written order gives: the plain
// evaluation, or the ordered one where the plain result holds a NaN.
template <class Op, class... Args>
constexpr auto exactly(const Op& op, const Args&... args) {
    auto result = op(args...);
    if (has_nan(result)) [[unlikely]] result = in_order(op, args...);
    return result;
}

// to[i] = exactly(op, from[i], operands...) for a block of `count` elements:
// the plain formula over all of them first (a loop the compiler may
// vectorise), then the ordered one again for the rare result that holds a
// NaN.
template <class R, class In, class Op, class... Operands>
void exactly_each(const In* from, R* to, std::size_t count, const Op& op, const Operands&... operands) {
    for (std::size_t i = 0; i < count; ++i) to[i] = op(from[i], operands...);
    bool nan = false;
    for (std::size_t i = 0; i < count; ++i) nan |= has_nan(to[i]);
    if (nan) [[unlikely]] {
        for (std::size_t i = 0; i < count; ++i) {
            if (has_nan(to[i])) to[i] = in_order(op, from[i], operands...);
        }
    }
}

}  // namespace geomcore
