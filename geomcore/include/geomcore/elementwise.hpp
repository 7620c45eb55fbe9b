#pragma once
// The operations that apply to one vector and, in a vector list, to each of
// its elements: generic callables over the number type, for
// geomcore::exactly (ordered.hpp), with the element first and then the
// operands. Both paths evaluate them through exactly, so an element of a list
// gets the very bits the single-vector operation gives, NaN results included,
// however differently the compiler arranges the two.

#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore::elementwise {

inline constexpr auto add = [](const auto& e, const auto& o) { return e + o; };
inline constexpr auto subtract = [](const auto& e, const auto& o) { return e - o; };
inline constexpr auto scale = [](const auto& e, const auto& s) { return e * s; };
inline constexpr auto divide = [](const auto& e, const auto& s) { return e / s; };
inline constexpr auto cross = [](const auto& e, const auto& o) { return e.cross(o); };
inline constexpr auto normalize = [](const auto& e) { return e.normalize(); };
inline constexpr auto dot = [](const auto& e, const auto& o) { return e.dot(o); };
inline constexpr auto distance_to = [](const auto& e, const auto& o) { return e.distance_to(o); };
inline constexpr auto distance_squared = [](const auto& e, const auto& o) { return e.distance_squared(o); };
inline constexpr auto magnitude = [](const auto& e) { return e.magnitude(); };
inline constexpr auto rotate = [](const auto& e, const auto& q) { return q.rotate(e); };

}  // namespace geomcore::elementwise
