// The Python class Vec3d over geomcore::Vec3d.

#include <array>
#include <cstdint>
#include <expected>

#include "classes.hpp"
#include "geomcore/elementwise.hpp"

namespace spatium {
namespace {

using geomcore::Vec3d;
using V = frame::Members<Vec3d>;

Vec3d construct(double x, double y, double z) { return {x, y, z}; }

// What a vector list also computes for each element goes through
// geomcore::exactly, so both give the same bits, NaN results included.
namespace ew = geomcore::elementwise;
// ew::add is the same object VecList's + hands to map_vectors. Writing a + b here instead could
// give a NaN result different sign or payload bits from the list's.
Vec3d add(const Vec3d& a, const Vec3d& b) { return geomcore::exactly(ew::add, a, b); }
Vec3d subtract(const Vec3d& a, const Vec3d& b) { return geomcore::exactly(ew::subtract, a, b); }
// Serves both operand orders: v * 2.0 arrives through mul and 2.0 * v through rmul, and both end
// up as scale(v, 2.0).
Vec3d scale(const Vec3d& a, double s) { return geomcore::exactly(ew::scale, a, s); }
// Registered for truediv only, with the vector on the left; there is no member for a number
// divided by a vector.
Vec3d divide(const Vec3d& a, double s) { return geomcore::exactly(ew::divide, a, s); }
Vec3d cross(const Vec3d& a, const Vec3d& b) { return geomcore::exactly(ew::cross, a, b); }
Vec3d normalize(const Vec3d& a) { return geomcore::exactly(ew::normalize, a); }
double dot(const Vec3d& a, const Vec3d& b) { return geomcore::exactly(ew::dot, a, b); }
double distance_to(const Vec3d& a, const Vec3d& b) { return geomcore::exactly(ew::distance_to, a, b); }
double distance_squared(const Vec3d& a, const Vec3d& b) { return geomcore::exactly(ew::distance_squared, a, b); }
double magnitude(const Vec3d& a) { return geomcore::exactly(ew::magnitude, a); }

// VecList has no negation, so there is no list result to match bit for bit and the plain operator
// is enough.
Vec3d negate(const Vec3d& a) { return -a; }
bool equal(const Vec3d& a, const Vec3d& b) { return a == b; }
// Derived from == so that the two operators give opposite answers for any pair, including vectors
// with NaN components. Comparing the components separately with != would leave two definitions to
// keep in step.
bool not_equal(const Vec3d& a, const Vec3d& b) { return !(a == b); }
// The order x, y, z matches the rows VecList's to_array produces for the same vectors.
std::array<double, 3> to_array(const Vec3d& v) { return {v.x, v.y, v.z}; }
geomcore::Quat to_quat(const Vec3d& v) { return geomcore::Quat::pure(v); }
std::string text(const Vec3d& v) { return geomcore::to_string(v); }

// The position is checked here, so the core's own check never fires.
std::expected<double, frame::Failure> component(const Vec3d& v, std::size_t index) {
    // The index is unsigned, so one upper bound is a full check: 0, 1 and 2 go on to the read
    // below, while 3 becomes a Python IndexError instead of reaching the core's own failure path.
    if (index > 2) return std::unexpected(frame::Failure{frame::Exception::index_error, "Index out of bounds"});
    return v[index];
}

// Because the table has both eq and hash, Python's dict and set rules apply: vectors that compare
// equal must hash equal. A change to Vec3d's == therefore needs a matching look at geomcore::hash,
// or lookups would miss keys that are present.
constexpr frame::Member members[] = {
    V::constructor<&construct, "x", "y", "z">(),
    V::property<"x", &Vec3d::x>(),
    V::property<"y", &Vec3d::y>(),
    V::property<"z", &Vec3d::z>(),
    V::static_method<"zero", &Vec3d::zero>(),
    V::static_method<"i", &Vec3d::i>(),
    V::static_method<"j", &Vec3d::j>(),
    V::static_method<"k", &Vec3d::k>(),
    V::static_method<"new_from_to", &Vec3d::new_from_to, "from", "to">(),
    V::method<"to_quat", &to_quat>(),
    V::method<"to_array", &to_array>(),
    V::method<"magnitude", &magnitude>(),
    V::method<"is_unit", &Vec3d::is_unit>(),
    V::method<"normalize", &normalize>(),
    V::method<"dot", &dot, "other">(),
    V::method<"cross", &cross, "other">(),
    V::method<"angle_to", &Vec3d::angle_to, "other">(),
    V::method<"scalar_triple_product", &Vec3d::scalar_triple_product, "b", "c">(),
    V::method<"distance_to", &distance_to, "other">(),
    V::method<"distance_squared", &distance_squared, "other">(),
    V::method<"distance_to_line", &Vec3d::distance_to_line, "a", "b">(),
    V::method<"project_onto_plane", &Vec3d::project_onto_plane, "normal">(),
    V::method<"project_onto_line", &Vec3d::project_onto_line, "line_r", "line_q">(),
    V::add<&add, "other">(),
    V::sub<&subtract, "other">(),
    V::mul<&scale, "rhs">(),
    V::rmul<&scale, "lhs">(),
    V::truediv<&divide, "rhs">(),
    V::neg<&negate>(),
    V::eq<&equal, "other">(),
    V::ne<&not_equal, "other">(),
    V::hash<&geomcore::hash>(),
    V::repr<&text>(),
    V::getitem<&component, "index">(),
    V::copies(),
};

}  // namespace

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<geomcore::Vec3d, members>);

}  // namespace spatium

namespace spatium::frame {

const ClassDef& Bound<geomcore::Vec3d>::definition() {
    // Quat sets the same option, while VecList, Circle and Plane keep the default. The definition
    // is a compile-time constant, so no initialisation happens on the first call.
    static constexpr ClassDef def = define<geomcore::Vec3d, members, {.operand_in_use_is_internal = true}>();
    return def;
}

}  // namespace spatium::frame
