"""Calls every part of the API in a loop for a while and prints the resident
memory after each round: after the warm-up rounds it must stop growing. Then
300 whole-list calls on lists of changing sizes up to 10^7 elements, some
kept alive for a while: resident memory must stay within what those lists
hold plus the bound of the kept blocks (README, "Memory").

    python tools/soak.py [--seconds 60]        (make soak)
"""

import argparse
import copy
import copyreg
import gc
import pickle
import random
import resource
import time

from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, VecList, geometry


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def attempt(f, *args):
    try:
        return f(*args)
    except BaseException:  # noqa: BLE001 - the errors are part of the workload
        return None


def one_round():
    v, w = Vec3d(1, 2, 3), Vec3d(-1, 0.5, 2)
    for x in (v + w, v - w, v * 2, 2 * v, v / 0, -v, v.cross(w), v.normalize(), v.project_onto_plane(w),
              v.project_onto_line(v, w), Vec3d.new_from_to(v, w), v.to_quat()):
        repr(x)
    v.dot(w), v.magnitude(), v.is_unit(), v.distance_to(w), v.distance_squared(w), v.distance_to_line(v, w)
    v.scalar_triple_product(v, w), hash(v), v == w, v != 3, list(v), v.to_array(), v.angle_to(w)
    attempt(v.dot, 3), attempt(Vec3d, 1, 2), attempt(Vec3d, 1, 2, "x"), attempt(lambda: v[5]), attempt(lambda: v[-1])
    a = AngleRadians(0.5)
    a + a, a - a, a * 2, a / 0, -a, a.sin(), a.cot(), a.to_degrees(), a < a, a != 5, repr(a)
    d = AngleDegrees(30)
    d.to_radians(), -d, d == d, repr(d)
    q = Quat.from_axis_angle(Vec3d.k(), a)
    q.rotate(v), q.to_axis_angle(), q.to_rotation_matrix(), q.to_vec3d(), q.conjugate(), q.normalize(), q == q
    attempt(Quat.from_axis_angle, v, 1.0)
    vl = VecList([v, w] * 6000)
    vl + v, vl * 2, vl.cross(v), vl.normalize(), vl.collapse(1), vl.dot(v), vl.distance_to(v), vl.is_unit()
    vl.rotate(q), vl.minimum_distance_to(v, 7), vl.to_array(), vl.list, list(iter(vl)), len(repr(vl))
    vl.append(v), vl.extend(VecList(vl)), attempt(vl.extend, vl), attempt(vl.collapse, 3)
    attempt(VecList, "abc"), attempt(VecList, [v, 1])
    view = memoryview(vl)
    vl.append(v), vl.rotate(q), view.tobytes(), bytes(vl), VecList(view), VecList(view[::-2]), view.release()
    views = [memoryview(vl) for _ in range(3)]
    del vl
    views[0].tobytes(), attempt(VecList, views[0].cast("B").cast("d")), attempt(VecList, views[1].cast("B"))
    VecList(memoryview(bytes(12 * 50)).cast("f", [50, 3])), VecList(memoryview(b"").cast("d"))
    c1 = geometry.Circle(Vec3d(0, 0, 0), 5, Vec3d.k())
    c2 = geometry.Circle(Vec3d(3, 0, 0), 4, Vec3d.k())
    geometry.circle_circle(c1, c2), attempt(geometry.circle_circle, c1, c1)
    geometry.circle_point(c1, Vec3d(5, 0, 0), True), geometry.plane_line(geometry.Plane.xy(), v, w)
    c1.get_plane(), c1.area, c1 == c2, geometry.Plane.from_points(v, w, Vec3d.k()).contains_point(v)
    rows = VecList([v, w] * 6000)
    for x in (v, a, d, q, c1, geometry.Plane.xy(), rows):
        copy.copy(x), copy.deepcopy(x), pickle.loads(pickle.dumps(x)), pickle._loads(pickle._dumps(x, 0))
    buffers = []
    pickle.loads(pickle.dumps([rows, v], protocol=5, buffer_callback=buffers.append), buffers=buffers)
    stream = pickle.dumps(rows, protocol=5, buffer_callback=lambda b: False)
    attempt(lambda: pickle.loads(stream, buffers=[b"x" * 25]))
    rebuild = copyreg.dispatch_table[VecList](rows)[0]
    attempt(rebuild, b"x" * 25), attempt(rebuild, 3), attempt(copyreg.dispatch_table[Vec3d], rows)


# The bound on the blocks kept for reuse
# (geomcore/include/geomcore/list/block_cache.hpp): the larger of 256 MiB and
# what live lists' large blocks hold, which may be up to half as large again
# as the lists' rows.
KEPT_FLOOR = 256 << 20
SLACK = 64 << 20  # the interpreter's and the allocator's own memory


class Sizes:
    """Whole-list calls on lists of random sizes, some of them kept alive."""

    def __init__(self, seed=5, largest=10_000_000):
        self.rng = random.Random(seed)
        self.base = VecList([Vec3d(0.5, -1, 2)])
        while len(self.base) < largest:
            self.base.extend(self.base * 1.0009765625)
        self.largest = largest
        self.live = []
        self.q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.1))

    def calls(self, count, start):
        """`count` calls; the most resident memory beyond `start`, the base
        list and the bound."""
        worst = -float("inf")
        for _ in range(count):
            n = self.rng.randrange(1, self.largest)
            vl = VecList(memoryview(self.base)[:n])
            op = self.rng.randrange(4)
            out = vl * 2.0 if op == 0 else vl.normalize() if op == 1 else vl + Vec3d(1, 2, 3) if op == 2 else vl
            if op == 3:
                vl.rotate(self.q)
            self.live.append(out)
            if len(self.live) > 2:
                del self.live[self.rng.randrange(len(self.live))]
            del vl, out
            held = 1.5 * 24 * (sum(len(x) for x in self.live) + len(self.base))
            worst = max(worst, rss_kib() * 1024 - start - held - max(KEPT_FLOOR, held))
        return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--warmup", type=int, default=5)
    args = parser.parse_args()
    end = time.monotonic() + args.seconds
    samples = []
    rounds = 0
    while time.monotonic() < end or rounds < args.warmup + 10:
        for _ in range(20):
            one_round()
        gc.collect()
        rounds += 1
        samples.append(rss_kib())
        print(f"round {rounds:4d}: resident {samples[-1]:8d} KiB", flush=True)
    settled = samples[args.warmup:]
    half = len(settled) // 2
    first, last = max(settled[:half]), max(settled[half:])
    print(f"after warm-up: peak {first} KiB in the first half, {last} KiB in the second")
    # Growth within the allocator's noise is no leak: a leak of even one
    # object per call would add megabytes here.
    start = rss_kib() * 1024
    sizes = Sizes()
    worst = sizes.calls(300, start)
    print(f"lists of changing sizes: resident at most {worst / 2**20:+.0f} MiB past the lists and the kept blocks' bound")
    if worst > SLACK:
        raise SystemExit("resident memory grows past what the lists hold and the kept blocks' bound")
    if last > first + 2048:
        raise SystemExit("resident memory keeps growing")


if __name__ == "__main__":
    main()
