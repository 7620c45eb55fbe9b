"""Values of every class, for the tests that treat the classes alike (copies,
pickles, hostile arguments): an ordinary value of each, values at the edges
(NaNs of both signs and with payloads, signalling NaNs, signed zeros,
subnormals, infinities, planes and circles written past their constructors, a
list long enough for the pool), how to read a value's every bit, and how to
change one through its exclusive path. Each table has a row per class: a
class the module gains gets one in each (the tests that use them say so)."""

import array
import itertools
import random
import struct

import noted
from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, VecList, geometry

Plane, Circle = geometry.Plane, geometry.Circle
CLASSES = (Vec3d, AngleRadians, AngleDegrees, Quat, VecList, Plane, Circle)


def from_bits(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


NEG_NAN = from_bits(0xFFF8_0000_DEAD_BEEF)  # negative quiet NaN with a payload
NAN_PAYLOAD = from_bits(0x7FF8_0000_0000_0001)
SNAN = from_bits(0x7FF0_0000_0000_0001)  # a signalling NaN: any arithmetic would quiet it
TINY = 5e-324  # the smallest subnormal
INF = float("inf")
POOLED = noted.POOLED_FOR_ALL  # rows enough for any of the list's work to run on the pool


# ---- reading -----------------------------------------------------------------------------

# The stored doubles of a value, in the order it holds them (a list: bits()).
COMPONENTS = {
    Vec3d: lambda o: (o.x, o.y, o.z),
    AngleRadians: lambda o: (o.angle,),
    AngleDegrees: lambda o: (o.angle,),
    Quat: lambda o: (o.w, o.i, o.j, o.k),
    Plane: lambda o: (*components(o.normal), o.distance),
    Circle: lambda o: (*components(o.center), o.radius, *components(o.normal)),
}


def components(o):
    return COMPONENTS[type(o)](o)


def bits(o):
    """All 64 bits of every stored double (NaN != NaN, so no ==)."""
    if type(o) is VecList:  # its rows through to_array, not through its buffer export
        return array.array("d", itertools.chain.from_iterable(o.to_array())).tobytes()
    c = components(o)
    return struct.pack(f"<{len(c)}d", *c)


# ---- changing ----------------------------------------------------------------------------

# A change to a value through a setter, or to a list through append: each
# takes the value exclusively.
CHANGE = {
    Vec3d: lambda o, value: setattr(o, "x", value),
    AngleRadians: lambda o, value: setattr(o, "angle", value),
    AngleDegrees: lambda o, value: setattr(o, "angle", value),
    Quat: lambda o, value: setattr(o, "w", value),
    VecList: lambda o, value: o.append(Vec3d(value, value, value)),
    Plane: lambda o, value: setattr(o, "distance", value),
    Circle: lambda o, value: setattr(o, "radius", value),
}


def change(o, value):
    CHANGE[type(o)](o, value)


# ---- the values --------------------------------------------------------------------------

# An ordinary value of each class: finite, normalised where that matters.
ORDINARY = {
    Vec3d: lambda: Vec3d(1, -2, 3),
    Quat: lambda: Quat(0.5, 0.5, -0.5, 0.5),
    AngleRadians: lambda: AngleRadians(0.75),
    AngleDegrees: lambda: AngleDegrees(45),
    VecList: lambda: VecList([Vec3d(1, 2, 3), Vec3d(-1, 0, 2), Vec3d(0, 0, 0)]),
    Plane: lambda: Plane(Vec3d(0, 0, 1), 2.0),
    Circle: lambda: Circle(Vec3d(0, 0, 0), 2.0, Vec3d(0, 0, 1)),
}


def random_rows(n, seed=7):
    """n rows of arbitrary 64-bit patterns: NaNs of every sign and payload,
    signalling ones among them, subnormals, infinities, signed zeros."""
    raw = random.Random(seed).randbytes(24 * n)
    return VecList(memoryview(raw).cast("d", (n, 3))) if n else VecList.empty()


def raw_plane():
    # Written through the setters: the constructors would normalise the
    # normal and negate the offset.
    p = Plane.xy()
    p.normal = Vec3d(0, 0, 2)
    p.distance = NEG_NAN
    return p


def raw_circle():
    c = Circle(Vec3d(1, 2, 3), 1.0, Vec3d(0, 0, 1))
    c.center = Vec3d(-0.0, NAN_PAYLOAD, TINY)
    c.radius = -2.5
    c.normal = Vec3d(0, 3, 4)
    return c


# Values at the edges, by name: every one must come back with its very bits.
EDGES = {
    "Vec3d": lambda: Vec3d(NEG_NAN, -0.0, TINY),
    "Vec3d-signalling": lambda: Vec3d(SNAN, NAN_PAYLOAD, -TINY),
    "AngleRadians": lambda: AngleRadians(NAN_PAYLOAD),
    "AngleDegrees": lambda: AngleDegrees(-0.0),
    "Quat": lambda: Quat(-0.0, NEG_NAN, -INF, 1.0),
    "Quat-signalling": lambda: Quat(-0.0, NEG_NAN, -INF, SNAN),
    "VecList": lambda: VecList([Vec3d(1, 2, 3), Vec3d(NEG_NAN, -0.0, INF), Vec3d(TINY, NAN_PAYLOAD, -1)]),
    "VecList-signalling": lambda: VecList([Vec3d(1, 2, 3), Vec3d(NEG_NAN, -0.0, SNAN), Vec3d(TINY, NAN_PAYLOAD, -1)]),
    "VecList-empty": VecList.empty,
    "VecList-pooled": lambda: random_rows(POOLED),
    # Through the origin: the stored constant is -0.0.
    "Plane-from_points": lambda: Plane.from_points(Vec3d(0, 0, 0), Vec3d(3, 0, 0), Vec3d(0, 5, 0)),
    "Plane-raw": raw_plane,
    "Circle-none": Circle.none,
    "Circle-raw": raw_circle,
}
# The edges but the long list: for what runs over every value many times.
SMALL_EDGES = {name: make for name, make in EDGES.items() if name != "VecList-pooled"}
