/*
 * Checks planes, circles and their intersections against exact expected results, comparing bits
 * where the sign of a zero or the kind of NaN matters. Single values are tested one by one, while
 * the pair and intersection tests loop over tables whose text names the failing case. A plane
 * stores a unit normal and the negated offset along it, and the coplanarity and intersection cases
 * build on that convention. The tables are initialised at namespace scope in the order they are
 * written, so shared circles must stand above the tables that copy them.
 */
#include <gtest/gtest.h>

#include "bits.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "geomcore/geometry/circle.hpp"
#include "geomcore/geometry/intersection.hpp"
#include "geomcore/geometry/plane.hpp"

namespace {

using geomcore::Circle;
using geomcore::IntersectionError;
using geomcore::Plane;
using geomcore::Vec3d;

using bits::default_nan;
using bits::inf;
using bits::nan;
using bits::same;

// Expects the stored constant term, not the offset handed to Plane::make, so the plane z = 3 is
// checked with -3.0. It joins the overloads from bits, which compare the parts.
testing::AssertionResult same(const Plane& p, const Vec3d& normal, double distance) {
    if (same(p.normal, normal) && same(p.distance, distance)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "plane " << to_string(p.normal) << ", " << p.distance << " ("
                                       << bits::hex(p.normal.x, p.normal.y, p.normal.z, p.distance) << ")";
}

// Goes through Circle::make, so a negative radius loses its sign and the normal is scaled to
// length 1. A case that needs a raw negative radius must build the Circle directly.
Circle circle(Vec3d center, double radius, Vec3d normal) { return Circle::make(center, radius, normal); }

// ---- planes ---------------------------------------------------------------------------------

TEST(Plane, Constructors) {
    // The second argument is negated but not divided by the normal's length: {0, 0, 2} with 3.0
    // gives n . p - 3 = 0 for the unit n, which is z = 3.
    EXPECT_TRUE(same(Plane::make({0, 0, 2}, 3.0), {0, 0, 1}, -3.0));
    // Negating an offset of 0.0 gives -0.0, and the bitwise comparison tells the two apart.
    EXPECT_TRUE(same(Plane::make({0, 0, 1}, 0.0), {0, 0, 1}, -0.0));
    // A zero normal is not refused. Dividing by its length is 0 / 0 in each component, while the
    // constant term is still the plain negation.
    EXPECT_TRUE(same(Plane::make({0, 0, 0}, 1.0), {default_nan, default_nan, default_nan}, -1.0));
    EXPECT_TRUE(same(Plane::xy(), {0, 0, 1}, -0.0));
    // y = 0 and x = 0, as their names say.
    EXPECT_TRUE(same(Plane::xz(), {0, 1, 0}, -0.0));
    EXPECT_TRUE(same(Plane::yz(), {1, 0, 0}, -0.0));
    // The offset is the point's dot product with the unit normal: {0, 0, 1} . {1, 2, 3} = 3,
    // stored as -3. With the raw normal it would be 30.
    EXPECT_TRUE(same(Plane::from_point({0, 0, 10}, {1, 2, 3}), {0, 0, 1}, -3.0));
    // The normal is the cross product of the edges from the first point, (1,0,0) x (0,1,0) =
    // (0,0,1). Exchanging the last two points, as in the next check, reverses it.
    EXPECT_TRUE(same(Plane::from_points({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), {0, 0, 1}, -0.0));
    EXPECT_TRUE(same(Plane::from_points({0, 0, 0}, {0, 1, 0}, {1, 0, 0}), {0, 0, -1}, -0.0));
    // The normal's 0 / 0 NaNs, and their negated dot product as the constant term.
    EXPECT_TRUE(same(Plane::from_points({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), {default_nan, default_nan, default_nan}, nan));
}

TEST(Plane, ContainmentAndDistance) {
    const Plane p = Plane::make({0, 0, 2}, 3.0);
    EXPECT_TRUE(p.contains_point({0, 0, 3}));
    EXPECT_TRUE(p.contains_point({1, 1, 3}));
    // Containment has no tolerance that would hide rounding: 3 + 1e-15 is stored as about 3 +
    // 8.9e-16, two steps above 3, and that is already off the plane.
    EXPECT_FALSE(p.contains_point({0, 0, 3 + 1e-15}));
    EXPECT_EQ(p.distance_to_point({0, 0, 5}), 2.0);
    EXPECT_EQ(p.distance_to_point({0, 0, 1}), 2.0);  // never negative
    for (const Plane& axis_plane : {Plane::xy(), Plane::xz(), Plane::yz()}) {
        EXPECT_TRUE(axis_plane.contains_point({0, 0, 0}));
        EXPECT_FALSE(axis_plane.contains_point({1, 1, 1}));
    }
    EXPECT_TRUE(Plane::xy().contains_point({5, 7, 0}));
    EXPECT_TRUE(Plane::xz().contains_point({5, 0, 7}));
    EXPECT_TRUE(Plane::yz().contains_point({0, 5, 7}));
    EXPECT_FALSE(Plane::xz().contains_point({5, 7, 0}));
    Plane raw = p;
    raw.normal = {0, 0, 2};  // stored as written, not normalised
    // The distance formula trusts the normal to have length 1 and does not divide by it: |2 * 5 -
    // 3| = 7, where the unit normal gave 2.
    EXPECT_EQ(raw.distance_to_point({0, 0, 5}), 7.0);
    const Plane broken = Plane::make({0, 0, 0}, 0.0);
    // Comparisons with NaN are false, so a plane without a direction contains no point, not even
    // the origin, and its distance is NaN rather than an error.
    EXPECT_FALSE(broken.contains_point({0, 0, 0}));
    EXPECT_TRUE(std::isnan(broken.distance_to_point({0, 0, 0})));
}

// ---- circles ---------------------------------------------------------------------------------

TEST(Circle, ConstructionAndMeasures) {
    // Construction takes the absolute value of the radius and normalises the normal. The -0.0 case
    // below shows that even the sign of a zero radius is dropped.
    const Circle c = circle({0, 0, 0}, -2.0, {0, 3, 0});
    EXPECT_EQ(c.radius, 2.0);
    EXPECT_TRUE(same(c.normal, {0, 1, 0}));
    EXPECT_TRUE(same(circle({0, 0, 0}, -0.0, {0, 0, 1}).radius, 0.0));
    EXPECT_EQ(circle({0, 0, 0}, 2.0, {0, 0, 1}).area(), 12.566370614359172);
    Circle negative = c;
    // A direct write skips the constructor's absolute value. The area squares the radius, so -1
    // still gives pi, and a negative radius does not count as degenerate.
    negative.radius = -1.0;
    EXPECT_EQ(negative.area(), 3.141592653589793);
    EXPECT_FALSE(negative.is_degenerate());
    EXPECT_TRUE(circle({0, 0, 0}, -0.0, {0, 0, 1}).is_degenerate());
    // 5e-324 is the smallest positive double, so the degenerate test compares with zero itself and
    // uses no epsilon.
    EXPECT_FALSE(circle({0, 0, 0}, 5e-324, {0, 0, 1}).is_degenerate());
    EXPECT_TRUE(same(circle({1, 2, 3}, 1, {0, 0, 1}).get_plane(), {0, 0, 1}, -3.0));
    Circle written = circle({1, 2, 3}, 1, {0, 0, 1});
    // The offset must come from the renormalised normal as well: {0, 0, 1} . {1, 2, 3} = 3,
    // whereas the written {0, 0, 4} would give 12.
    written.normal = {0, 0, 4};
    EXPECT_TRUE(same(written.get_plane(), {0, 0, 1}, -3.0));  // normalised again
}

// The circle that stands for no result has a NaN normal. That NaN makes it unequal even to itself,
// so code must recognise it by is_degenerate() and not by comparing with Circle::none().
TEST(Circle, NoneIsDegenerateAndEqualToNothing) {
    const Circle n = Circle::none();
    EXPECT_TRUE(same(n.center, {0, 0, 0}));
    EXPECT_EQ(n.radius, 0.0);
    std::uint64_t bits;
    std::memcpy(&bits, &n.normal.x, sizeof bits);
    // This is the positive quiet NaN on every machine, not the NaN an invalid operation happens to
    // give, whose sign depends on the processor.
    EXPECT_EQ(bits, 0x7ff8000000000000u);
    EXPECT_TRUE(n.is_degenerate());
    EXPECT_EQ(n.area(), 0.0);
    EXPECT_FALSE(n == n);
}

struct PairCase {
    const char* what;
    Circle a;
    Circle b;
    bool expected;
};

// Opposite normals must be compared with the offset's sign turned. For z = 1 the offsets are 1 and
// -1, yet it is one plane; z = 1 facing up and z = -1 facing down both have offset 1, yet they are
// parallel planes. Crossing planes through the origin share offset 0, so the normals have to be
// compared too.
const PairCase coplanar_cases[] = {
    {"same normal, same offset", circle({0, 0, 1}, 1, {0, 0, 1}), circle({5, 5, 1}, 1, {0, 0, 1}), true},
    // The offsets 1 and -1 describe the same plane z = 1 seen from both sides.
    {"opposite normals, one plane", circle({0, 0, 1}, 1, {0, 0, 1}), circle({5, 5, 1}, 1, {0, 0, -1}), true},
    {"opposite normals through the origin", circle({0, 0, 0}, 1, {0, 0, 1}), circle({5, 5, 0}, 1, {0, 0, -1}), true},
    {"opposite normals, parallel planes", circle({0, 0, 1}, 1, {0, 0, 1}), circle({5, 5, -1}, 1, {0, 0, -1}), false},
    {"parallel planes", circle({0, 0, 0}, 1, {0, 0, 1}), circle({1, 0, 1}, 1, {0, 0, 1}), false},
    {"crossing planes", circle({0, 0, 0}, 1, {0, 0, 1}), circle({0, 0, 0}, 1, {0, 1, 0}), false},
    {"nan normal", Circle::none(), Circle::none(), false},
};

TEST(Circle, InSamePlane) {
    for (const auto& c : coplanar_cases) EXPECT_EQ(c.a.in_same_plane(c.b), c.expected) << c.what;
}

// The tolerance is strict: a centre 1e-16 away is accepted, but a difference of exactly 2^-52,
// about 2.2e-16, is refused for the centre and the radius alike. A circle has no facing side, so a
// reversed normal is still equal.
const PairCase equality_cases[] = {
    {"reversed normal", circle({0, 0, 0}, 1, {0, 0, 1}), circle({1e-16, 0, 0}, 1, {0, 0, -1}), true},
    {"radius differs in the last bit", circle({0, 0, 0}, 1, {0, 0, 1}), circle({0, 0, 0}, 1.0000000000000002, {0, 0, 1}),
     false},
    {"centre off by epsilon", circle({0, 0, 0}, 1, {0, 0, 1}), circle({2.220446049250313e-16, 0, 0}, 1, {0, 0, 1}), false},
    {"crossing normals", circle({0, 0, 0}, 1, {0, 0, 1}), circle({0, 0, 0}, 1, {0, 1, 0}), false},
};

TEST(Circle, Equality) {
    for (const auto& c : equality_cases) EXPECT_EQ(c.a == c.b, c.expected) << c.what;
}

// ---- intersections -------------------------------------------------------------------------------

TEST(Intersection, Messages) {
    // Lengths are those of std::strlen, without the terminating zero. A reworded message needs its
    // number here updated.
    const std::pair<IntersectionError, std::size_t> lengths[] = {
        {IntersectionError::TooFarApart, 67},
        {IntersectionError::Contained, 98},
        {IntersectionError::Identical, 35},
        {IntersectionError::OutOfPlane, 53},
    };
    for (const auto& [e, n] : lengths) EXPECT_EQ(std::strlen(message(e)), n) << message(e);
    EXPECT_STREQ(message(IntersectionError::OutOfPlane), "The given geometries are out of plane from each other");
}

TEST(Intersection, PlaneLine) {
    const Plane z2 = Plane::make({0, 0, 1}, 2.0);
    // The line is not limited to the two points: from z = 0 to z = 1 the parameter is 2 / 1 = 2,
    // beyond the second point. In the next check it is 2 / 4 = 0.5.
    EXPECT_TRUE(same(plane_line(z2, {0, 0, 0}, {0, 0, 1}), {0, 0, 2}));
    EXPECT_TRUE(same(plane_line(z2, {1, 1, 0}, {1, 1, 4}), {1, 1, 2}));
    // A parallel line is reported only through non-finite coordinates: the parameter is 2 / 0 =
    // inf, so x is inf * 1 and the other two are inf * 0 = NaN.
    const Vec3d parallel = plane_line(z2, {0, 0, 0}, {1, 0, 0});
    EXPECT_TRUE(std::isinf(parallel.x) && std::isnan(parallel.y) && std::isnan(parallel.z));
    EXPECT_TRUE(same(plane_line(z2, {1, 1, 1}, {1, 1, 1}), {default_nan, default_nan, default_nan}));  // inf * 0
    EXPECT_TRUE(same(plane_line(z2, {0, 0, 2}, {1, 0, 2}), {default_nan, default_nan, default_nan}));  // in the plane: 0 / 0
}

// One row drives both functions: `expected` is for the checked one and `unchecked` for the one
// that ignores the plane. `inner` says whether points inside the rim count as hits.
struct PointCase {
    const char* what;
    Circle circle;
    Vec3d point;
    bool inner;
    std::optional<IntersectionError> expected;  // nullopt: on (or in) the circle
    bool unchecked;
};

// The two radii differ by 2^-52, the smallest step above 1.
const Circle unit = circle({0, 0, 0}, 1, {0, 0, 1});
const Circle just_bigger = circle({0, 0, 0}, 1.0000000000000002, {0, 0, 1});

// The plane is tested first. {0.5, 0, 1e-15} with `inner` set would pass by distance alone, and
// the unchecked function does accept it, but the checked one answers OutOfPlane.
const PointCase point_cases[] = {
    {"on the rim", unit, {1, 0, 0}, false, std::nullopt, true},
    {"on the rim, inner", unit, {1, 0, 0}, true, std::nullopt, true},
    {"inside, inner", unit, {0.5, 0, 0}, true, std::nullopt, true},
    {"inside", unit, {0.5, 0, 0}, false, IntersectionError::Contained, false},
    {"outside", unit, {2, 0, 0}, true, IntersectionError::TooFarApart, false},
    {"off the plane wins over inside", unit, {0.5, 0, 1e-15}, true, IntersectionError::OutOfPlane, true},
    {"off the plane by 1e-15", unit, {1, 0, 1e-15}, true, IntersectionError::OutOfPlane, true},
    {"gap of exactly epsilon", just_bigger, {1, 0, 0}, true, IntersectionError::TooFarApart, false},
    {"on the sphere, off the plane", unit, {0, 0, 1}, false, IntersectionError::OutOfPlane, true},
    {"nan point", unit, {nan, 0, 0}, true, IntersectionError::OutOfPlane, false},
};

TEST(Intersection, CirclePoint) {
    for (const auto& c : point_cases) {
        const auto got = circle_point(c.circle, c.point, c.inner);
        if (c.expected) {
            // The assertion leaves the test at once, so error() is not read from a result that
            // holds a value.
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error(), *c.expected) << c.what;
        } else {
            EXPECT_TRUE(got.has_value()) << c.what;
        }
        EXPECT_EQ(circle_point_unchecked(c.circle, c.point, c.inner), c.unchecked) << c.what;
    }
}

// The points are an ordered pair and are compared only when `error` is empty; failing rows leave
// them zero.
struct CirclesCase {
    const char* what;
    Circle a;
    Circle b;
    std::optional<IntersectionError> error;
    Vec3d first;
    Vec3d second;
};

// For radii 5 and 4 with centres 3 apart, the chord lies (25 - 16 + 9) / (2 * 3) = 3 from the
// first centre, and half its length is sqrt(25 - 9) = 4. Exchanging the circles or reversing the
// second normal swaps the two points. Touching circles give the same point twice.
const CirclesCase circles_cases[] = {
    {"5 and 4, three apart", circle({0, 0, 0}, 5, {0, 0, 1}), circle({3, 0, 0}, 4, {0, 0, 1}), std::nullopt,
     {3, -4, 0}, {3, 4, 0}},
    {"exchanged", circle({3, 0, 0}, 4, {0, 0, 1}), circle({0, 0, 0}, 5, {0, 0, 1}), std::nullopt, {3, 4, 0},
     {3, -4, 0}},
    {"second normal reversed", circle({0, 0, 0}, 5, {0, 0, 1}), circle({3, 0, 0}, 4, {0, 0, -1}), std::nullopt,
     {3, 4, 0}, {3, -4, 0}},
    {"unit circles one apart", unit, circle({1, 0, 0}, 1, {0, 0, 1}), std::nullopt, {0.5, -0.8660254037844386, 0},
     {0.5, 0.8660254037844386, 0}},
    {"touching", unit, circle({2, 0, 0}, 1, {0, 0, 1}), std::nullopt, {1, 0, 0}, {1, 0, 0}},
    // Rounding makes r1^2 - t^2 D^2 about -5e-18 here; the square root of its
    // clamp is 0, so both points are the touching point rather than NaN.
    {"touching with a rounding error", circle({0, 0, 0}, 0.1, {0, 0, 1}), circle({1.75, 0, 0}, 1.65, {0, 0, 1}),
     std::nullopt, {0.10000000000000003, 0, 0}, {0.10000000000000003, 0, 0}},
    // One plane z = 1, seen with opposite normals.
    {"opposite normals in one plane", circle({0, 0, 1}, 5, {0, 0, 1}), circle({3, 0, 1}, 4, {0, 0, -1}), std::nullopt,
     {3, 4, 1}, {3, -4, 1}},
    {"identical", unit, unit, IntersectionError::Identical, {}, {}},
    {"identical with reversed normal", unit, circle({0, 0, 0}, 1, {0, 0, -1}), IntersectionError::Identical, {}, {}},
    {"too far apart", unit, circle({3, 0, 0}, 1, {0, 0, 1}), IntersectionError::TooFarApart, {}, {}},
    {"concentric", unit, circle({0, 0, 0}, 2, {0, 0, 1}), IntersectionError::Contained, {}, {}},
    {"crossing planes", unit, circle({0, 0, 0}, 1, {0, 1, 0}), IntersectionError::OutOfPlane, {}, {}},
    {"parallel planes", unit, circle({1, 0, 1}, 1, {0, 0, 1}), IntersectionError::OutOfPlane, {}, {}},
    {"opposite normals, parallel planes", circle({0, 0, 1}, 1, {0, 0, 1}), circle({1, 0, -1}, 1, {0, 0, -1}),
     IntersectionError::OutOfPlane, {}, {}},
    // Out of plane is tested before distance.
    {"out of plane and far", unit, circle({9, 0, 1}, 1, {0, 0, 1}), IntersectionError::OutOfPlane, {}, {}},
    // A negative radius (written directly) makes both the distance and the
    // containment test hold; the distance test comes first.
    {"too far wins over contained", unit, Circle{{5, 0, 0}, -10, {0, 0, 1}}, IntersectionError::TooFarApart, {}, {}},
};

TEST(Intersection, CircleCircle) {
    for (const auto& c : circles_cases) {
        const auto got = circle_circle(c.a, c.b);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error(), *c.error) << c.what;
        } else {
            // The streamed message is evaluated only when the assertion fails, so error() is read
            // only when there is an error.
            ASSERT_TRUE(got.has_value()) << c.what << ": " << message(got.error());
            EXPECT_TRUE(same(got->first, c.first)) << c.what;
            EXPECT_TRUE(same(got->second, c.second)) << c.what;
        }
    }
}

}  // namespace
