"""Ordinary typed uses of spatium that run: `mypy --strict` must accept every
line of this program, and tests/test_stubs.py runs it too."""

import collections.abc
from typing import assert_type

import spatium
from spatium import Vec3d, VecList, geometry

# A vector is a sequence of three floats: unpacking, comprehensions, list().
v = Vec3d(1, 2.0, 3)
x, y, z = v
assert_type(x, float)
assert (x, y, z) == (1.0, 2.0, 3.0)
components = [c for c in v]
assert_type(components, list[float])
assert components == list(v) == v.to_array()
assert sum(v) == 6.0

# A list iterates over vectors, never None.
vl = VecList([v, Vec3d.i(), Vec3d.j()])
for p in vl:
    assert_type(p, Vec3d)
    assert p.normalize().is_unit()
assert_type(next(iter(vl)), Vec3d)
total = sum(vl, Vec3d.zero())
assert_type(total, Vec3d)
assert total == Vec3d(2, 3, 3)
assert [q.x for q in vl] == [1.0, 1.0, 0.0]

# A copy of a list, and the list's buffer.
copy = VecList(vl)
assert_type(copy, VecList)
assert copy.to_array() == vl.to_array()
view = memoryview(vl)
assert (view.format, view.shape, view.readonly) == ("d", (3, 3), True)
assert bytes(vl) == view.tobytes() and len(bytes(vl)) == 72


def size(buffer: collections.abc.Buffer) -> int:
    return memoryview(buffer).nbytes


assert size(vl) == 72

# The geometry submodule, as an attribute of spatium; its classes as types.
plane = spatium.geometry.Plane(Vec3d(0, 0, 2), 3.0)
assert_type(plane, geometry.Plane)


def height(p: geometry.Plane, point: Vec3d) -> float:
    return p.distance_to_point(point)


assert height(plane, Vec3d.zero()) == 3.0
circle = geometry.Circle(Vec3d.zero(), 5.0, Vec3d.k())
a, b = geometry.circle_circle(circle, geometry.Circle(Vec3d(3, 0, 0), 4.0, Vec3d.k()))
assert_type(a, Vec3d)
assert (a, b) == (Vec3d(3, -4, 0), Vec3d(3, 4, 0))
assert_type(circle.get_plane(), spatium.geometry.Plane)
assert geometry.plane_line(geometry.Plane.xy(), Vec3d(0, 0, 1), Vec3d(0, 0, -1)) == Vec3d.zero()
