#include "geomcore/text.hpp"

#include "geomcore/failure.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace geomcore {

void append_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (std::isinf(value)) {
        out += "inf";
        return;
    }
    if (value == 0.0) {
        out += '0';
        return;
    }
    // The shortest round-trip digits come from the scientific form
    // ("d.ddde±XX"); `fixed` would print the exact binary value for large
    // numbers (1e23 as 99999999999999991611392) instead of those digits.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) fail("number does not fit its text buffer");
    char digits[20];
    int count = 0;
    const char* p = buf;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    // The digits are d.ddd x 10^exponent; the exponent is written "e+21" or "e-07".
    int exponent = 0;
    const bool negative_exponent = p[1] == '-';
    std::from_chars(p + 2, end, exponent);
    if (negative_exponent) exponent = -exponent;
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else if (exponent + 1 >= count) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
        out.append(digits, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
    }
}

std::string format_call(std::string_view name, std::initializer_list<double> values) {
    std::string out(name);
    out += '(';
    bool first = true;
    for (const double v : values) {
        if (!first) out += ", ";
        append_number(out, v);
        first = false;
    }
    out += ')';
    return out;
}

}  // namespace geomcore
