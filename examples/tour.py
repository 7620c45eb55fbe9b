"""A short tour of spatium: vectors, their products and measures, exact
formulas, hashing and the text form; angles and rotations."""

from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, geometry

a = Vec3d(1.0, 2.0, 3.0)
b = Vec3d(-4.0, 0.5, 2.25)
print("a              =", a)
print("b              =", b)
print("a + b          =", a + b)
print("a - b          =", a - b)
print("2 * a          =", 2 * a)
print("a / 0          =", a / 0, " (IEEE division, no exception)")
print("a . b          =", a.dot(b))
print("a x b          =", a.cross(b))
print("|a|            =", a.magnitude())
print("a normalized   =", a.normalize(), "is unit:", a.normalize().is_unit())
print("distance a, b  =", a.distance_to(b))

# Geometry helpers.
p = Vec3d(1, 1, 1)
print("distance of", p, "to the z axis =", p.distance_to_line(Vec3d.zero(), Vec3d.k()))
print("projection onto the xy plane    =", p.project_onto_plane(Vec3d.k()))
print("projection onto the x axis      =", p.project_onto_line(Vec3d.i(), Vec3d.zero()))
print("volume spanned by i, j, k       =", Vec3d.i().scalar_triple_product(Vec3d.j(), Vec3d.k()))

# Equality is within 2^-52 per component; hashing is exact on the bits.
o, near = Vec3d.zero(), Vec3d(1e-16, 0, 0)
print(o, "==", near, ":", o == near, "- same hash:", hash(o) == hash(near))
print("hash(Vec3d(1, 2, 3)) =", hash(Vec3d(1, 2, 3)), "(the same in every process)")

# Vectors index like sequences of three floats and print in their shortest form.
x, y, z = a.to_array()
print("components:", x, y, z, "- a[2] =", a[2], "- 3.0 in a:", 3.0 in a.to_array())
print("text form:", Vec3d(1e21, -0.0, 1e-7), Vec3d(float("nan"), float("inf"), 0.1))

# Angles carry their unit; only radians have trigonometry and arithmetic.
right = AngleDegrees(90).to_radians()
print("90 degrees       =", right, "- sin:", right.sin(), "- back:", right.to_degrees())
print("angle i to j     =", Vec3d.i().angle_to(Vec3d.j()))
print("angle of (1, 1, 1) with itself =", Vec3d(1, 1, 1).angle_to(Vec3d(1, 1, 1)))

# Rotations: from_axis_angle(axis, t) turns by +t about the axis (right-hand rule).
q = Quat.from_axis_angle(Vec3d.k(), AngleRadians.half_pi())
print("quarter turn about z:", q, "is unit:", q.is_unit())
print("  rotates i to", q.rotate(Vec3d.i()), "and j to", q.rotate(Vec3d.j()))
axis, angle = q.to_axis_angle()
print("  as axis and angle (the conjugate convention):", axis, angle)
print("  as a matrix:", q.to_rotation_matrix())

# VecList: a contiguous list of vectors whose whole-list operations run on a
# pool of worker threads, bit for bit the same as the single-vector ones.
import random
import time

from spatium import VecList

rng = random.Random(7)
cloud = VecList([Vec3d(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(1_000_000)])
print(f"a cloud of {len(cloud):,} points; the first two:", cloud[0], cloud[1])
target = Vec3d(0.25, -0.5, 0.125)
start = time.perf_counter()
index, distance = cloud.minimum_distance_to(target, 1)
elapsed = time.perf_counter() - start
print(f"nearest to {target}: point {index:,} = {cloud[index]} at distance {distance:.6f}"
      f" ({elapsed * 1e3:.1f} ms over all points)")
print("  the same distance from the scalar operation:", cloud[index].distance_to(target) == distance)
coarse = cloud.minimum_distance_to(target, 1000)
print(f"  coarse to fine with stride 1000 (about 3,000 keys instead of 1,000,000): point {coarse[0]:,} at {coarse[1]:.6f}")
moved = (cloud - target).normalize()
print("every point's direction from the target, normalized: first", moved[0], "- unit:", moved.is_unit()[0])
cloud.rotate(Quat.from_axis_angle(Vec3d.k(), AngleRadians.pi()))
print("after a half turn about z, in place:", cloud[0])

# Planes, circles and their intersections live in spatium.geometry.
floor = geometry.Plane(Vec3d.k(), 2.0)  # normal and offset: the plane z = 2
print("the plane z = 2: normal", floor.normal, "distance", floor.distance)
hit = geometry.plane_line(floor, Vec3d(0, 0, 0), Vec3d(1, 1, 1))
print("the line through 0 and (1, 1, 1) meets it at", hit, "- on the plane:", floor.contains_point(hit))
big = geometry.Circle(Vec3d(0, 0, 0), 5.0, Vec3d.k())
small = geometry.Circle(Vec3d(3, 0, 0), 4.0, Vec3d.k())
print("circles of radius 5 and 4, three apart, meet at", geometry.circle_circle(big, small))
try:
    geometry.circle_circle(big, geometry.Circle(Vec3d(20, 0, 0), 1.0, Vec3d.k()))
except ValueError as e:
    print("a circle far away:", e)
print("is (0, 5, 0) on the big circle?", geometry.circle_point(big, Vec3d(0, 5, 0), False),
      "- area", big.area)

# Copies and pickles keep every bit (NaN payloads, -0.0, fields as set), so
# values go between processes; with protocol 5 a list's rows can go out of
# band as one buffer over its storage, and the stream holds a few hundred bytes.
import pickle
import struct

odd = Vec3d(struct.unpack("<d", bytes.fromhex("efbeadde0000f8ff"))[0], -0.0, 1.5)  # a NaN with a payload
back = pickle.loads(pickle.dumps(odd, protocol=0))
print("through a protocol-0 pickle:", back, "with the bits", struct.pack("<3d", *back.to_array()).hex(),
      "- the same:", struct.pack("<3d", *back.to_array()) == struct.pack("<3d", *odd.to_array()))
buffers: list[pickle.PickleBuffer] = []
stream = pickle.dumps(cloud, protocol=5, buffer_callback=buffers.append)
print(f"the cloud out of band: a {len(stream)}-byte stream and {len(buffers)} buffer of "
      f"{memoryview(buffers[0]).nbytes:,} bytes; loaded again, the same nearest point:",
      pickle.loads(stream, buffers=buffers).minimum_distance_to(target, 1) == cloud.minimum_distance_to(target, 1))
