"""spatium.geometry: Plane, Circle and the intersection functions."""

import math
import random

import pytest

from spatium import Vec3d, geometry

# The submodule is not in sys.modules, so `from spatium.geometry import ...`
# does not work; its attributes are taken from the object.
Circle, Plane = geometry.Circle, geometry.Plane
circle_circle, circle_point, plane_line = geometry.circle_circle, geometry.circle_point, geometry.plane_line
circle_point_unchecked = geometry.circle_point_unchecked

import reference as ref

nan, inf = math.nan, math.inf
Z = Vec3d(0, 0, 1)

TOO_FAR = "The given geometries are too far apart and do not intersect at all."
CONTAINED = "One of the given geometries is contained entirely within the other. The surfaces do not intersect."
IDENTICAL = "The given geometries are identical."
OUT_OF_PLANE = "The given geometries are out of plane from each other"


def parts(v):
    return (v.x, v.y, v.z)


def assert_bits(got, expected):
    assert ref.same_bits(got, expected), f"{got!r} != {expected!r}"


def test_submodule_contents():
    assert geometry.__all__ == ["Circle", "circle_circle", "circle_point", "circle_point_unchecked", "plane_line", "Plane"]
    assert plane_line.__module__ == "spatium.geometry"
    assert plane_line.__text_signature__ == "(plane, a, b)"
    assert Plane.__text_signature__ == "(normal, distance)"
    assert Circle.__text_signature__ == "(center, radius, normal)"
    assert Plane.__module__ == Circle.__module__ == "builtins"


# ---- Plane --------------------------------------------------------------------------------------


def test_plane_constructor_negates_the_distance():
    p = Plane(Vec3d(0, 0, 2), 3.0)
    assert parts(p.normal) == (0.0, 0.0, 1.0) and p.distance == -3.0
    assert p.contains_point(Vec3d(1, 1, 3))
    mirrored = Plane(p.normal, p.distance)
    assert mirrored.contains_point(Vec3d(0, 0, -3))
    p.distance = p.distance
    assert p.contains_point(Vec3d(1, 1, 3))
    assert parts(Plane(normal=Vec3d(0, 0, 1), distance=1.0).normal) == (0.0, 0.0, 1.0)


@pytest.mark.parametrize(
    "make, normal",
    [(Plane.xy, (0.0, 0.0, 1.0)), (Plane.xz, (0.0, 1.0, 0.0)), (Plane.yz, (1.0, 0.0, 0.0))],
)
def test_coordinate_planes(make, normal):
    # xz() is y = 0 and yz() is x = 0, each with distance -0.0.
    p = make()
    assert_bits(parts(p.normal), normal)
    assert_bits(p.distance, -0.0)
    in_plane = tuple(0.0 if n else 7.0 for n in normal)
    assert p.contains_point(Vec3d(*in_plane))
    assert not p.contains_point(Vec3d(1, 1, 1))


def test_plane_static_constructors_and_measures():
    p = Plane.from_point(Vec3d(0, 0, 10), Vec3d(1, 2, 3))
    assert parts(p.normal) == (0.0, 0.0, 1.0) and p.distance == -3.0
    q = Plane.from_points(Vec3d(0, 0, 0), Vec3d(1, 0, 0), Vec3d(0, 1, 0))
    assert parts(q.normal) == (0.0, 0.0, 1.0)
    assert parts(Plane.from_points(point1=Vec3d(0, 0, 0), point2=Vec3d(0, 1, 0), point3=Vec3d(1, 0, 0)).normal) == (0.0, 0.0, -1.0)
    degenerate = Plane.from_points(Vec3d(0, 0, 0), Vec3d(1, 1, 1), Vec3d(2, 2, 2))
    assert not degenerate.contains_point(Vec3d(0, 0, 0))
    assert math.isnan(degenerate.distance_to_point(Vec3d(0, 0, 0)))
    assert Plane(Vec3d(0, 0, 2), 3.0).distance_to_point(Vec3d(0, 0, 1)) == 2.0


def test_plane_setters_store_raw_values_and_copies():
    p = Plane(Vec3d(0, 0, 2), 3.0)
    p.normal = Vec3d(0, 0, 2)
    assert parts(p.normal) == (0.0, 0.0, 2.0)
    assert p.distance_to_point(Vec3d(0, 0, 5)) == 7.0
    n = p.normal
    n.z = 9
    assert p.normal.z == 2.0
    given = Vec3d(1, 0, 0)
    p.normal = given
    given.x = 5
    assert p.normal.x == 1.0
    with pytest.raises(TypeError, match="^argument 'value': '.*' object is not an instance of 'Vec3d'$"):
        p.normal = (0, 0, 1)
    with pytest.raises(TypeError, match="^argument 'value': "):
        p.distance = "far"
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del p.distance


def test_planes_compare_and_hash_by_identity():
    a, b = Plane.xy(), Plane.xy()
    assert a != b and a == a
    assert len({a, b}) == 2
    assert repr(a).startswith("<builtins.Plane object at ")


def test_plane_argument_errors():
    with pytest.raises(TypeError, match="^argument 'normal': 'tuple' object is not an instance of 'Vec3d'$"):
        Plane((0, 0, 1), 1.0)
    with pytest.raises(TypeError, match="^argument 'distance': must be real number, not str$"):
        Plane(Z, "1")
    with pytest.raises(TypeError, match=r"^Plane.from_points\(\) missing 1 required positional argument: 'point3'$"):
        Plane.from_points(Z, Z)
    with pytest.raises(TypeError, match="^argument 'point': "):
        Plane.xy().contains_point(None)


# ---- Circle -------------------------------------------------------------------------------------


def test_circle_construction_and_raw_setters():
    c = Circle(Vec3d(0, 0, 0), -2.0, Vec3d(0, 0, 5))
    assert c.radius == 2.0 and parts(c.normal) == (0.0, 0.0, 1.0)
    c.radius = -1.0
    assert c.radius == -1.0 and c.area == math.pi and not c.is_degenerate()
    c.normal = Vec3d(0, 0, 3)
    assert parts(c.normal) == (0.0, 0.0, 3.0)
    c.center = Vec3d(1, 2, 3)
    got = c.center
    got.x = 100
    assert parts(c.center) == (1.0, 2.0, 3.0)
    with pytest.raises(AttributeError):
        c.area = 1.0
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del c.radius


def test_circle_members():
    assert Circle(Vec3d(0, 0, 0), 2, Z).area == 12.566370614359172
    p = Circle(Vec3d(1, 2, 3), 1.0, Z).get_plane()
    assert type(p) is Plane and parts(p.normal) == (0.0, 0.0, 1.0) and p.distance == -3.0
    n = Circle.none()
    assert n.is_degenerate() and n.radius == 0.0 and all(math.isnan(c) for c in parts(n.normal))
    a = Circle(Vec3d(0, 0, 1), 1, Z)
    assert a.in_same_plane(Circle(Vec3d(5, 5, 1), 1, Z))
    # One plane, opposite normals: coplanar.
    assert a.in_same_plane(other=Circle(Vec3d(5, 5, 1), 1, Vec3d(0, 0, -1)))
    assert not a.in_same_plane(Circle(Vec3d(5, 5, 2), 1, Z))
    assert a.in_same_plane(a)


def test_circle_comparison():
    c = Circle(Vec3d(0, 0, 0), 1.0, Z)
    assert c == Circle(Vec3d(1e-16, 0, 0), 1.0, Vec3d(0, 0, -1))
    assert c != Circle(Vec3d(0, 0, 0), 1.0000000000000002, Z)
    assert not Circle.none() == Circle.none()
    assert Circle.none() != Circle.none()
    assert (c == 5) is False and (c != 5) is True
    assert Circle.__eq__(c, 5) is NotImplemented
    with pytest.raises(TypeError):
        c < c
    with pytest.raises(TypeError, match="unhashable"):
        hash(c)


# ---- functions -----------------------------------------------------------------------------------


def test_plane_line():
    z2 = Plane(Z, 2.0)
    assert parts(plane_line(z2, Vec3d(0, 0, 0), Vec3d(0, 0, 1))) == (0.0, 0.0, 2.0)
    assert parts(plane_line(plane=z2, a=Vec3d(1, 1, 0), b=Vec3d(1, 1, 4))) == (1.0, 1.0, 2.0)
    assert all(math.isnan(c) for c in parts(plane_line(z2, Vec3d(1, 1, 1), Vec3d(1, 1, 1))))
    parallel = plane_line(z2, Vec3d(0, 0, 0), Vec3d(1, 0, 0))
    assert math.isinf(parallel.x) and math.isnan(parallel.y)
    with pytest.raises(TypeError, match="^argument 'plane': 'Circle' object is not an instance of 'Plane'$"):
        plane_line(Circle(Vec3d(0, 0, 0), 1, Z), Vec3d(0, 0, 0), Vec3d(0, 0, 1))


def test_circle_point():
    unit = Circle(Vec3d(0, 0, 0), 1, Z)
    assert circle_point(unit, Vec3d(1, 0, 0), False) is True
    assert circle_point(unit, Vec3d(0.5, 0, 0), True) is True
    assert circle_point(unit, Vec3d(0.5, 0, 0), False) is False
    assert circle_point(unit, Vec3d(2, 0, 0), True) is False
    assert circle_point(unit, Vec3d(1, 0, 1e-15), inner=True) is False
    assert circle_point_unchecked(unit, Vec3d(1, 0, 1e-15), True) is True
    assert circle_point_unchecked(unit, Vec3d(0, 0, 1), False) is True
    assert circle_point(Circle(Vec3d(0, 0, 0), 1.0000000000000002, Z), Vec3d(1, 0, 0), True) is False


class NumpyLikeBool:
    """A type that says it is numpy's bool but has no truth-value slot."""


NumpyLikeBool.__module__ = "numpy"
NumpyLikeBool.__name__ = NumpyLikeBool.__qualname__ = "bool_"


def test_inner_takes_only_bools(numpy):
    np = numpy

    unit = Circle(Vec3d(0, 0, 0), 1, Z)
    inside = Vec3d(0.5, 0, 0)
    assert circle_point(unit, inside, np.True_) is True
    assert circle_point(unit, inside, np.bool_(False)) is False
    assert circle_point_unchecked(unit, inside, np.True_) is True
    for bad, name in [(1, "int"), (0, "int"), (None, None), (np.int64(1), "int64"), ("True", "str")]:
        with pytest.raises(TypeError) as info:
            circle_point(unit, inside, bad)
        expected = "'None' is not an instance of 'bool'" if name is None else f"'{name}' object is not an instance of 'bool'"
        assert str(info.value) == f"argument 'inner': {expected}"
    with pytest.raises(TypeError, match=r"^argument 'inner': object of type '.*bool_.*' does not define a '__bool__' conversion$"):
        circle_point(unit, inside, NumpyLikeBool())


@pytest.mark.parametrize(
    "a, b, message",
    [
        (Circle(Vec3d(0, 0, 0), 1, Z), Circle(Vec3d(0, 0, 0), 1, Z), IDENTICAL),
        (Circle(Vec3d(0, 0, 0), 1, Z), Circle(Vec3d(0, 0, 0), 1, Vec3d(0, 0, -1)), IDENTICAL),
        (Circle(Vec3d(0, 0, 0), 1, Z), Circle(Vec3d(3, 0, 0), 1, Z), TOO_FAR),
        (Circle(Vec3d(0, 0, 0), 1, Z), Circle(Vec3d(0, 0, 0), 2, Z), CONTAINED),
        (Circle(Vec3d(0, 0, 0), 1, Z), Circle(Vec3d(1, 0, 1), 1, Z), OUT_OF_PLANE),
        (Circle(Vec3d(0, 0, 0), 1, Z), Circle(Vec3d(0, 0, 0), 1, Vec3d(0, 1, 0)), OUT_OF_PLANE),
    ],
)
def test_circle_circle_errors(a, b, message):
    with pytest.raises(ValueError) as info:
        circle_circle(a, b)
    assert type(info.value) is ValueError and info.value.args == (message,)


def test_circle_circle_points():
    c = Circle(Vec3d(0, 0, 0), 5, Z)
    first, second = result = circle_circle(c, Circle(Vec3d(3, 0, 0), 4, Z))
    assert type(result) is tuple and parts(first) == (3.0, -4.0, 0.0) and parts(second) == (3.0, 4.0, 0.0)
    first, second = circle_circle(circle1=Circle(Vec3d(3, 0, 0), 4, Z), circle2=c)
    assert parts(first) == (3.0, 4.0, 0.0)
    # Circles in the plane z = 1 with opposite normals meet.
    first, second = circle_circle(Circle(Vec3d(0, 0, 1), 5, Z), Circle(Vec3d(3, 0, 1), 4, Vec3d(0, 0, -1)))
    assert parts(first) == (3.0, 4.0, 1.0) and parts(second) == (3.0, -4.0, 1.0)
    # Touching circles whose chord term rounds below zero meet in one point.
    first, second = circle_circle(Circle(Vec3d(0, 0, 0), 0.1, Z), Circle(Vec3d(1.75, 0, 0), 1.65, Z))
    assert parts(first) == parts(second) == (0.10000000000000003, 0.0, 0.0)


# ---- against exact arithmetic ------------------------------------------------------------------------


def close(got, exact):
    scale = max(1.0, max(abs(float(e)) for e in exact))
    return all(abs(g - float(e)) <= 1e-12 * scale for g, e in zip(got, exact))


@pytest.mark.no_leak_check  # sympy caches what it computes
def test_plane_line_against_exact_arithmetic():
    sympy = pytest.importorskip("sympy")
    rng = random.Random(5)
    checked = 0
    while checked < 25:
        normal = [rng.uniform(-1, 1) for _ in range(3)]
        point = [rng.uniform(-10, 10) for _ in range(3)]
        a = [rng.uniform(-10, 10) for _ in range(3)]
        b = [rng.uniform(-10, 10) for _ in range(3)]
        u = [b[i] - a[i] for i in range(3)]
        n_len, u_len = math.sqrt(sum(c * c for c in normal)), math.sqrt(sum(c * c for c in u))
        if abs(sum(normal[i] * u[i] for i in range(3))) < 0.2 * n_len * u_len:
            continue  # ill-conditioned: the line runs nearly along the plane
        plane = Plane.from_point(Vec3d(*normal), Vec3d(*point))
        got = parts(plane_line(plane, Vec3d(*a), Vec3d(*b)))
        exact_plane = sympy.Plane(sympy.Point3D(*map(sympy.Rational, point)), normal_vector=list(map(sympy.Rational, normal)))
        (hit,) = exact_plane.intersection(sympy.Line3D(sympy.Point3D(*map(sympy.Rational, a)), sympy.Point3D(*map(sympy.Rational, b))))
        assert close(got, hit.evalf(30)), (got, hit.evalf(20))
        checked += 1


@pytest.mark.no_leak_check
def test_circle_circle_against_exact_arithmetic():
    sympy = pytest.importorskip("sympy")
    rng = random.Random(6)
    checked = 0
    while checked < 25:
        c1 = [rng.uniform(-10, 10), rng.uniform(-10, 10)]
        c2 = [rng.uniform(-10, 10), rng.uniform(-10, 10)]
        r1, r2 = rng.uniform(0.5, 10), rng.uniform(0.5, 10)
        d = math.dist(c1, c2)
        if not (abs(r1 - r2) + 0.5 < d < r1 + r2 - 0.5):
            continue  # ill-conditioned: the circles nearly touch
        first, second = circle_circle(Circle(Vec3d(*c1, 0), r1, Z), Circle(Vec3d(*c2, 0), r2, Z))
        exact = sympy.Circle(sympy.Point(*map(sympy.Rational, c1)), sympy.Rational(r1)).intersection(
            sympy.Circle(sympy.Point(*map(sympy.Rational, c2)), sympy.Rational(r2)))
        exact = sorted((tuple(p.evalf(30)) for p in exact), key=lambda p: (float(p[0]), float(p[1])))
        got = sorted([parts(first)[:2], parts(second)[:2]])
        assert first.z == 0.0 and second.z == 0.0
        for g, e in zip(got, exact):
            assert close(g, e), (g, e)
        checked += 1
