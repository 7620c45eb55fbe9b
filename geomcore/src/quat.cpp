/*
 * Writes a quaternion as text, w first, then i, j, k.
 */
#include "geomcore/quat.hpp"

#include "geomcore/text.hpp"

namespace geomcore {

std::string to_string(const Quat& q) { return format_call("Quat", {q.w, q.i, q.j, q.k}); }

}  // namespace geomcore
