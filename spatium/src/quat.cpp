// The Python class Quat over geomcore::Quat.

#include "classes.hpp"
#include "geomcore/elementwise.hpp"

namespace spatium {
namespace {

using geomcore::Quat;
using Q = frame::Members<Quat>;

// The scalar part comes first, and the order must match the names "w", "i", "j", "k" given to the
// constructor member, since the two are paired by position.
Quat construct(double w, double i, double j, double k) { return {w, i, j, k}; }
bool equal(const Quat& a, const Quat& b) { return a == b; }
bool not_equal(const Quat& a, const Quat& b) { return !(a == b); }
std::string text(const Quat& q) { return geomcore::to_string(q); }
// As a vector list rotates each element (geomcore::exactly).
geomcore::Vec3d rotate(const Quat& q, const geomcore::Vec3d& v) {
    // The vector goes first and the quaternion second, the reverse of this function's own
    // parameters, because the shared formula takes the list element first and the fixed operand
    // after it.
    return geomcore::exactly(geomcore::elementwise::rotate, v, q);
}

// There is an == member but no hash member, so quaternions are unhashable like Circle, whereas
// Vec3d supplies both.
constexpr frame::Member members[] = {
    Q::constructor<&construct, "w", "i", "j", "k">(),
    Q::property<"w", &Quat::w>(),
    Q::property<"i", &Quat::i>(),
    Q::property<"j", &Quat::j>(),
    Q::property<"k", &Quat::k>(),
    Q::static_method<"identity", &Quat::identity>(),
    Q::static_method<"from_axis_angle", &Quat::from_axis_angle, "axis", "angle">(),
    Q::method<"conjugate", &Quat::conjugate>(),
    Q::method<"magnitude", &Quat::magnitude>(),
    Q::method<"normalize", &Quat::normalize>(),
    Q::method<"is_unit", &Quat::is_unit>(),
    Q::method<"to_vec3d", &Quat::to_vec3d>(),
    Q::method<"to_axis_angle", &Quat::to_axis_angle>(),
    Q::method<"to_rotation_matrix", &Quat::to_rotation_matrix>(),
    Q::method<"rotate", &rotate, "v">(),
    Q::eq<&equal, "other">(),
    Q::ne<&not_equal, "other">(),
    Q::repr<&text>(),
    Q::copies(),
};

}  // namespace

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<geomcore::Quat, members>);

}  // namespace spatium

namespace spatium::frame {

const ClassDef& Bound<geomcore::Quat>::definition() {
    // Built at compile time from the table above and kept in static storage, so every call returns
    // a reference to the same object.
    static constexpr ClassDef def = define<geomcore::Quat, members, {.operand_in_use_is_internal = true}>();
    return def;
}

}  // namespace spatium::frame
