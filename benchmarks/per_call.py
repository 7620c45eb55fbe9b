"""Per-call cost of spatium's scalar operations beside PyGLM's, in one process.

Each pair is timed alternately, several rounds, and the best round of each is
kept, so that both sides see the same machine state. Prints ns per call and the
ratio spatium / PyGLM (below 1.0 means spatium is faster).

    make bench            or            python benchmarks/per_call.py [--rounds N]
"""

import argparse
import platform
import sys
import timeit

import math

import glm

import spatium
from spatium import AngleRadians, Quat, Vec3d, geometry

SETUP = {
    "spatium": spatium,
    "Vec3d": Vec3d,
    "glm": glm,
    "v": Vec3d(1.0, 2.0, 3.0),
    "w": Vec3d(-4.0, 0.5, 2.25),
    "a": glm.dvec3(1.0, 2.0, 3.0),
    "b": glm.dvec3(-4.0, 0.5, 2.25),
    "math": math,
    "AngleRadians": AngleRadians,
    "Quat": Quat,
    "q": Quat.from_axis_angle(Vec3d(0.0, 0.0, 1.0), AngleRadians(0.5)),
    "gq": glm.angleAxis(0.5, glm.dvec3(0.0, 0.0, 1.0)),
    "axis": Vec3d(0.0, 0.0, 1.0),
    "gaxis": glm.dvec3(0.0, 0.0, 1.0),
    "theta": AngleRadians(0.5),
    "x": 0.5,
    "geometry": geometry,
    "plane": geometry.Plane(Vec3d(0.0, 0.0, 1.0), 2.0),
    "circle1": geometry.Circle(Vec3d(0.0, 0.0, 0.0), 5.0, Vec3d(0.0, 0.0, 1.0)),
    "circle2": geometry.Circle(Vec3d(3.0, 0.0, 0.0), 4.0, Vec3d(0.0, 0.0, 1.0)),
    "c1": complex(1.0, 2.0),
    "c2": complex(-4.0, 0.5),
}

# (label, spatium statement, PyGLM statement)
PAIRS = [
    ("Vec3d(1.0, 2.0, 3.0)", "Vec3d(1.0, 2.0, 3.0)", "glm.dvec3(1.0, 2.0, 3.0)"),
    ("v + w", "v + w", "a + b"),
    ("v * 2.0", "v * 2.0", "a * 2.0"),
    ("-v", "-v", "-a"),
    ("v.dot(w)", "v.dot(w)", "glm.dot(a, b)"),
    ("v.cross(w)", "v.cross(w)", "glm.cross(a, b)"),
    ("v.normalize()", "v.normalize()", "glm.normalize(a)"),
    ("v.magnitude()", "v.magnitude()", "glm.length(a)"),
    ("v.x", "v.x", "a.x"),
    ("v[1]", "v[1]", "a[1]"),
    ("v == w", "v == w", "a == b"),
    ("hash(v)", "hash(v)", "hash(a)"),
    ("q.rotate(v)", "q.rotate(v)", "gq * a"),
    ("Quat.from_axis_angle", "Quat.from_axis_angle(axis, theta)", "glm.angleAxis(0.5, gaxis)"),
    # PyGLM's glm.angle takes a quaternion only; this is its two-vector angle.
    ("v.angle_to(w)", "v.angle_to(w)", "math.acos(glm.dot(a, b) / (glm.length(a) * glm.length(b)))"),
]

# Against the interpreter itself rather than PyGLM.
BESIDE_PYTHON = [
    ("AngleRadians(x).sin()", "AngleRadians(x).sin()", "math.sin(x)"),
]

# No peer has these; measured beside the CPython floor.
OURS_ONLY = [
    ("plane_line", "geometry.plane_line(plane, v, w)"),
    ("circle_circle", "geometry.circle_circle(circle1, circle2)"),
    ("Plane.contains_point", "plane.contains_point(v)"),
]

FLOOR = [("complex + complex", "c1 + c2")]


def best_ns(timer, number, rounds):
    return min(timer.timeit(number) for _ in range(rounds)) / number * 1e9


def measure(pairs, number, rounds):
    results = []
    for label, ours, theirs in pairs:
        t_ours = timeit.Timer(ours, globals=SETUP)
        t_theirs = timeit.Timer(theirs, globals=SETUP)
        best_ours = best_theirs = float("inf")
        for _ in range(rounds):  # alternate so both see the same conditions
            best_ours = min(best_ours, best_ns(t_ours, number, 1))
            best_theirs = min(best_theirs, best_ns(t_theirs, number, 1))
        results.append((label, best_ours, best_theirs))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()

    print(f"Python {sys.version.split()[0]}, PyGLM {glm.version}, {platform.machine()}")
    print(f"best of {args.rounds} rounds of {args.number} calls, ns per call\n")
    print(f"{'operation':<24}{'spatium':>10}{'peer':>10}{'ratio':>8}")
    worst = 0.0
    for label, ours, theirs in measure(PAIRS, args.number, args.rounds):
        ratio = ours / theirs
        worst = max(worst, ratio)
        print(f"{label:<24}{ours:>10.1f}{theirs:>10.1f}{ratio:>8.2f}")
    for label, ours, theirs in measure(BESIDE_PYTHON, args.number, args.rounds):
        print(f"{label:<24}{ours:>10.1f}{theirs:>10.1f}{ours / theirs:>8.2f}  (beside math.sin(x))")
    for label, stmt in OURS_ONLY:
        ns = best_ns(timeit.Timer(stmt, globals=SETUP), args.number, args.rounds)
        print(f"{label:<24}{ns:>10.1f}")
    for label, stmt in FLOOR:
        ns = best_ns(timeit.Timer(stmt, globals=SETUP), args.number, args.rounds)
        print(f"{label:<24}{ns:>10.1f}{'':>10}{'':>8}  (CPython floor)")
    print(f"\nworst ratio spatium / PyGLM: {worst:.2f}")


if __name__ == "__main__":
    main()
