// The Python class spatium.geometry.Plane. No comparison and no text form of
// its own: planes compare and hash by identity.

#include "classes.hpp"

namespace spatium {
namespace {

using geomcore::Plane;
using P = frame::Members<Plane>;

constexpr frame::Member members[] = {
    P::constructor<&Plane::make, "normal", "distance">(),
    P::static_method<"xy", &Plane::xy>(),
    P::static_method<"xz", &Plane::xz>(),
    P::static_method<"yz", &Plane::yz>(),
    P::static_method<"from_point", &Plane::from_point, "normal", "point">(),
    P::static_method<"from_points", &Plane::from_points, "point1", "point2", "point3">(),
    P::method<"contains_point", &Plane::contains_point, "point">(),
    P::method<"distance_to_point", &Plane::distance_to_point, "point">(),
    P::property<"normal", &Plane::normal>(),
    P::property<"distance", &Plane::distance>(),
    P::copies(),
};

}  // namespace

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<geomcore::Plane, members>);

}  // namespace spatium

namespace spatium::frame {

const ClassDef& Bound<geomcore::Plane>::definition() {
    static constexpr ClassDef def = define<geomcore::Plane, members>();
    return def;
}

}  // namespace spatium::frame
