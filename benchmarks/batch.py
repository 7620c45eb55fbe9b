"""Whole-list operations of VecList beside numpy on an (n, 3) float64 array,
in one process, at several sizes; plus construction and a single-thread
a.copy() as the memory-bandwidth floor.

Each pair is timed alternately over several rounds and the best round of each
kept. Prints µs per call and the ratio numpy / spatium (above 1.0: spatium is
faster).

    make bench        or        python benchmarks/batch.py [--sizes 16,1000,1000000]
"""

import argparse
import os
import platform
import sys
import time

import numpy as np

from spatium import AngleRadians, Quat, Vec3d, VecList

EPS = 2.220446049250313e-16


def calibrate(fn, budget):
    """How many calls take about `budget` seconds (at least one)."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= budget or number >= 1 << 20:
            return max(1, int(number * budget / max(elapsed, 1e-9)))
        number *= 4


def per_call(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(ours, theirs, rounds, budget):
    n_ours, n_theirs = calibrate(ours, budget), calibrate(theirs, budget)
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, per_call(ours, n_ours))
        best_theirs = min(best_theirs, per_call(theirs, n_theirs))
    return best_ours, best_theirs


def cases(n):
    rng = np.random.default_rng(n)
    a = rng.uniform(-10, 10, size=(n, 3))
    vectors = [Vec3d(*row) for row in a.tolist()]
    vl = VecList(vectors)
    o = Vec3d(0.5, -1.0, 2.0)
    on = np.array([0.5, -1.0, 2.0])
    q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(1e-9))
    m = np.array(q.to_rotation_matrix())

    def collapse_np():
        b = a.copy()
        b[:, 0] = 0.0
        return b

    # (label, spatium, numpy)
    return [
        ("v + o", lambda: vl + o, lambda: a + on),
        ("v - o", lambda: vl - o, lambda: a - on),
        ("v * 2.0", lambda: vl * 2.0, lambda: a * 2.0),
        ("2.0 * v", lambda: 2.0 * vl, lambda: 2.0 * a),
        ("v / 2.0", lambda: vl / 2.0, lambda: a / 2.0),
        ("cross(o)", lambda: vl.cross(o), lambda: np.cross(a, on)),
        ("normalize()", lambda: vl.normalize(), lambda: a / np.sqrt((a * a).sum(1))[:, None]),
        ("collapse(0)", lambda: vl.collapse(0), collapse_np),
        ("rotate(q) in place", lambda: vl.rotate(q), lambda: a @ m.T),
        ("dot(o) -> list", lambda: vl.dot(o), lambda: (a @ on).tolist()),
        ("distance_to(o) -> list", lambda: vl.distance_to(o), lambda: np.sqrt(((a - on) ** 2).sum(1)).tolist()),
        ("distance_squared(o) -> list", lambda: vl.distance_squared(o), lambda: ((a - on) ** 2).sum(1).tolist()),
        ("magnitude() -> list", lambda: vl.magnitude(), lambda: np.sqrt((a * a).sum(1)).tolist()),
        ("is_unit() -> list", lambda: vl.is_unit(), lambda: (np.abs(np.sqrt((a * a).sum(1)) - 1.0) < EPS).tolist()),
        ("to_array() -> lists", lambda: vl.to_array(), lambda: a.tolist()),
        ("minimum_distance_to(o, 1)", lambda: vl.minimum_distance_to(o, 1),
         lambda: int(((a - on) ** 2).sum(1).argmin())),
        ("VecList(list of Vec3d)", lambda: VecList(vectors), lambda: np.array(a.tolist())),
        ("floor: a.copy() (1 thread)", lambda: a.copy(), lambda: a.copy()),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="16,1000,1000000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--budget", type=float, default=0.05, help="seconds per timed round")
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, {platform.machine()}, {cores} cores available")
    scalar = calibrate(lambda: Vec3d(1, 2, 3) + Vec3d(1, 1, 1), args.budget)
    v, w = Vec3d(1, 2, 3), Vec3d(1, 1, 1)
    scalar_us = min(per_call(lambda: v + w, scalar) for _ in range(args.rounds)) * 1e6
    print(f"one scalar call, v + w: {scalar_us:.3f} µs\n")
    for n in (int(s) for s in args.sizes.split(",")):
        print(f"n = {n:,}")
        print(f"  {'operation':<30}{'spatium µs':>12}{'numpy µs':>12}{'numpy/ours':>12}{'ours/scalar':>13}")
        for label, ours, theirs in cases(n):
            t_ours, t_theirs = compare(ours, theirs, args.rounds, args.budget)
            print(f"  {label:<30}{t_ours * 1e6:>12.2f}{t_theirs * 1e6:>12.2f}"
                  f"{t_theirs / t_ours:>12.2f}{t_ours * 1e6 / scalar_us:>13.1f}")
        print()


if __name__ == "__main__":
    main()
