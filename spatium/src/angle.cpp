// The Python classes AngleRadians and AngleDegrees.

#include "classes.hpp"

namespace spatium {
namespace {

using geomcore::AngleDegrees;
using geomcore::AngleRadians;

AngleRadians radians(double angle) { return AngleRadians(angle); }
// The member table takes function addresses as template arguments, and these named functions
// supply one for each operator. Operands come by value, so the Python objects they were read from
// stay as they are.
AngleRadians add(AngleRadians a, AngleRadians b) { return a + b; }
AngleRadians subtract(AngleRadians a, AngleRadians b) { return a - b; }
// The factor is a plain number and not an angle, so scaling by 2 or 0.5 gives an angle again.
AngleRadians scale(AngleRadians a, double s) { return a * s; }
AngleRadians divide(AngleRadians a, double s) { return a / s; }
AngleRadians negate(AngleRadians a) { return -a; }
// The comparisons and text form of both angle types.
template <class A> bool less(A a, A b) { return a < b; }
// Each comparison calls the operator of its own name and is not derived from another, so unordered
// values such as NaN give whatever A's operator gives.
template <class A> bool less_equal(A a, A b) { return a <= b; }
template <class A> bool equal(A a, A b) { return a == b; }
template <class A> bool greater(A a, A b) { return a > b; }
template <class A> bool greater_equal(A a, A b) { return a >= b; }
template <class A> std::string text(A a) { return geomcore::to_string(a); }

using R = frame::Members<AngleRadians>;

// No __ne__: != is the negation of the interpreter's ==.
constexpr frame::Member radians_members[] = {
    R::constructor<&radians, "angle">(),
    R::property<"angle", &AngleRadians::angle>(),
    R::static_method<"zero", &AngleRadians::zero>(),
    R::static_method<"pi", &AngleRadians::pi>(),
    R::static_method<"two_pi", &AngleRadians::two_pi>(),
    R::static_method<"half_pi", &AngleRadians::half_pi>(),
    R::static_method<"quarter_pi", &AngleRadians::quarter_pi>(),
    R::static_method<"third_pi", &AngleRadians::third_pi>(),
    R::static_method<"sixth_pi", &AngleRadians::sixth_pi>(),
    R::method<"sin", &AngleRadians::sin>(),
    R::method<"cos", &AngleRadians::cos>(),
    R::method<"tan", &AngleRadians::tan>(),
    R::method<"sec", &AngleRadians::sec>(),
    R::method<"csc", &AngleRadians::csc>(),
    R::method<"cot", &AngleRadians::cot>(),
    R::method<"to_degrees", &AngleRadians::to_degrees>(),
    R::add<&add, "other">(),
    R::sub<&subtract, "other">(),
    R::mul<&scale, "rhs">(),
    R::truediv<&divide, "rhs">(),
    R::neg<&negate>(),
    R::lt<&less<AngleRadians>, "other">(),
    R::le<&less_equal<AngleRadians>, "other">(),
    R::eq<&equal<AngleRadians>, "other">(),
    R::gt<&greater<AngleRadians>, "other">(),
    R::ge<&greater_equal<AngleRadians>, "other">(),
    R::repr<&text<AngleRadians>>(),
    R::copies(),
};

AngleDegrees degrees(double angle) { return AngleDegrees(angle); }
// As an overload of negate, this would make &negate in the table below name two functions.
AngleDegrees negate_degrees(AngleDegrees d) { return -d; }

using D = frame::Members<AngleDegrees>;

// Degrees have negation and comparisons but no sum, difference or scaling, so code that needs
// those goes through to_radians. A comparison takes two angles of one class, since its template
// has a single A for both sides.
constexpr frame::Member degrees_members[] = {
    D::constructor<&degrees, "angle">(),
    D::property<"angle", &AngleDegrees::angle>(),
    D::method<"to_radians", &AngleDegrees::to_radians>(),
    D::neg<&negate_degrees>(),
    D::lt<&less<AngleDegrees>, "other">(),
    D::le<&less_equal<AngleDegrees>, "other">(),
    D::eq<&equal<AngleDegrees>, "other">(),
    D::gt<&greater<AngleDegrees>, "other">(),
    D::ge<&greater_equal<AngleDegrees>, "other">(),
    D::repr<&text<AngleDegrees>>(),
    D::copies(),
};

// Both definition() functions below use these options, so a change here alters both angle classes
// alike.
constexpr frame::ClassOptions angle_options{.invalid_compareop_is_internal = true};

}  // namespace

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<geomcore::AngleRadians, radians_members>);
// The records are made from the same table as the class, so a member added there reaches both.
SPATIUM_PUBLISH_RECORDS(frame::class_records<geomcore::AngleDegrees, degrees_members>);

}  // namespace spatium

namespace spatium::frame {

const ClassDef& Bound<geomcore::AngleRadians>::definition() {
    // Built at compile time and kept in static storage, so the returned reference stays valid for
    // the whole run.
    static constexpr ClassDef def = define<geomcore::AngleRadians, radians_members, angle_options>();
    return def;
}

const ClassDef& Bound<geomcore::AngleDegrees>::definition() {
    static constexpr ClassDef def = define<geomcore::AngleDegrees, degrees_members, angle_options>();
    return def;
}

}  // namespace spatium::frame
