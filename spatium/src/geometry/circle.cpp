// The Python class spatium.geometry.Circle. It defines == (so it is
// unhashable) and no text form of its own; != is the negation of the
// interpreter's ==.

#include "classes.hpp"

namespace spatium {
namespace {

using geomcore::Circle;
using C = frame::Members<Circle>;

bool equal(const Circle& a, const Circle& b) { return a == b; }

constexpr frame::Member members[] = {
    C::constructor<&Circle::make, "center", "radius", "normal">(),
    C::static_method<"none", &Circle::none>(),
    C::property<"area", &Circle::area>(),
    C::method<"get_plane", &Circle::get_plane>(),
    C::method<"in_same_plane", &Circle::in_same_plane, "other">(),
    C::method<"is_degenerate", &Circle::is_degenerate>(),
    C::property<"center", &Circle::center>(),
    C::property<"radius", &Circle::radius>(),
    C::property<"normal", &Circle::normal>(),
    C::eq<&equal, "other">(),
    C::copies(),
};

}  // namespace

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<geomcore::Circle, members>);

}  // namespace spatium

namespace spatium::frame {

const ClassDef& Bound<geomcore::Circle>::definition() {
    static constexpr ClassDef def = define<geomcore::Circle, members>();
    return def;
}

}  // namespace spatium::frame
