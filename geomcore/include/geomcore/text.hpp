#pragma once
// Text form of a double shared by every representation: the shortest decimal
// that reads back to the same value, written positionally (no exponent, no
// leading '+'): 1.0 -> "1", 1e21 -> "1000000000000000000000", 1e-7 ->
// "0.0000001", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".

#include <initializer_list>
#include <string>
#include <string_view>

namespace geomcore {

void append_number(std::string& out, double value);

inline std::string format_number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

// "name(a, b, ...)" with each number in the text form above.
std::string format_call(std::string_view name, std::initializer_list<double> values);

}  // namespace geomcore
