"""Points in a numpy array through spatium and back: the array's rows are read
into a VecList in parallel, whole-list operations run on the pool, and the
results are seen as arrays without a copy."""

import numpy as np

from spatium import Quat, Vec3d, VecList

rng = np.random.default_rng(7)
points = rng.normal(size=(1_000_000, 3))          # float64, shape (n, 3)

vl = VecList(points)                              # rows read on the pool
unit = np.asarray(vl.normalize())                 # a read-only view of the new list
print("first unit vector  :", unit[0], "length", np.linalg.norm(unit[0]))

target = Vec3d(0.5, -0.25, 2.0)
index, distance = vl.minimum_distance_to(target, 1)
print("nearest to", target, ":", index, points[index], "at", distance)

# Any (n, 3) float64 or float32 buffer, with any strides and byte order.
wide = rng.normal(size=(10, 6)).astype(np.float32)
print("from float32 columns:", len(VecList(wide[:, :3])), "vectors")
print("from reversed rows  :", VecList(points[::-1])[0] == Vec3d(*points[-1]))

# A view is a snapshot: the list may change (here in place) while views exist.
before = np.asarray(vl)
vl.rotate(Quat(0.0, 0.0, 0.0, 1.0))               # half a turn about z
after = np.asarray(vl)
print("view before rotate :", before[0], " after:", after[0])

# Between processes, arrays travel: np.asarray(vl) there, VecList(arr) here.
copy = VecList(np.array(after))                   # an independent list
print("same rows          :", np.array_equal(np.asarray(copy), after))
