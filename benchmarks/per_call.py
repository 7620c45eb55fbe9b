"""Per-call cost of spatium's scalar operations beside PyGLM's and beside the
interpreter's own floor, in one process.

Each operation is timed in turns with its PyGLM counterpart and its floor
(the built-in operation of the same shape: a complex for a vector), several
rounds, and the best round of each is kept, so that all three see the same
machine. Prints ns per call and the ratios (below 1.0: spatium is faster).

The same operations beside another build of spatium, loaded into the same
process, are benchmarks/ab.py's per_call suite.

    python benchmarks/per_call.py [--rounds N] [--json]        (part of make bench)
"""

from __future__ import annotations

import math
import timeit
from types import ModuleType

import spatium
from harness import Table, options, show

try:
    import glm
except ImportError:  # ab.py needs no peer (a free-threaded interpreter may have none)
    glm = None


def setup(module: ModuleType) -> dict[str, object]:
    """The names the statements use, made with `module`'s classes."""
    Vec3d, Quat, AngleRadians, geometry = module.Vec3d, module.Quat, module.AngleRadians, module.geometry
    peers = {} if glm is None else {
        "a": glm.dvec3(1.0, 2.0, 3.0),
        "b": glm.dvec3(-4.0, 0.5, 2.25),
        "gq": glm.angleAxis(0.5, glm.dvec3(0.0, 0.0, 1.0)),
        "gaxis": glm.dvec3(0.0, 0.0, 1.0),
    }
    return peers | {
        "Vec3d": Vec3d,
        "Quat": Quat,
        "AngleRadians": AngleRadians,
        "geometry": geometry,
        "glm": glm,
        "math": math,
        "v": Vec3d(1.0, 2.0, 3.0),
        "w": Vec3d(-4.0, 0.5, 2.25),
        "q": Quat.from_axis_angle(Vec3d(0.0, 0.0, 1.0), AngleRadians(0.5)),
        "axis": Vec3d(0.0, 0.0, 1.0),
        "theta": AngleRadians(0.5),
        "plane": geometry.Plane(Vec3d(0.0, 0.0, 1.0), 2.0),
        "circle1": geometry.Circle(Vec3d(0.0, 0.0, 0.0), 5.0, Vec3d(0.0, 0.0, 1.0)),
        "circle2": geometry.Circle(Vec3d(3.0, 0.0, 0.0), 4.0, Vec3d(0.0, 0.0, 1.0)),
        "c1": complex(1.0, 2.0),
        "c2": complex(-4.0, 0.5),
        "x": 0.5,
        "y": 1.5,
    }


SETUP = setup(spatium)

# The interpreter's floor for each shape of operation: the same thing done to
# a built-in value type. `float * float` runs inline in the interpreter loop
# (a specialised instruction, result from a free list); it bounds what any
# call through a type slot can reach.
FLOORS = {
    "complex(1.0, 2.0)": "complex(1.0, 2.0)",
    "complex + complex": "c1 + c2",
    "complex * float": "c1 * 2.0",
    "float * complex": "2.0 * c1",
    "-complex": "-c1",
    "float * float": "x * y",
    "complex.real": "c1.real",
    "complex == complex": "c1 == c2",
    "hash(complex)": "hash(c1)",
    "complex.conjugate()": "c1.conjugate()",
}

# (operation, spatium, PyGLM, floor or None)
OPERATIONS = [
    ("Vec3d(1.0, 2.0, 3.0)", "Vec3d(1.0, 2.0, 3.0)", "glm.dvec3(1.0, 2.0, 3.0)", "complex(1.0, 2.0)"),
    ("v + w", "v + w", "a + b", "complex + complex"),
    ("v - w", "v - w", "a - b", "complex + complex"),
    ("v * 2.0", "v * 2.0", "a * 2.0", "complex * float"),
    ("2.0 * v", "2.0 * v", "2.0 * a", "float * complex"),
    ("v / 2.0", "v / 2.0", "a / 2.0", "complex * float"),
    ("-v", "-v", "-a", "-complex"),
    ("v.dot(w)", "v.dot(w)", "glm.dot(a, b)", None),
    ("v.cross(w)", "v.cross(w)", "glm.cross(a, b)", None),
    ("v.distance_to(w)", "v.distance_to(w)", "glm.distance(a, b)", None),
    ("v.normalize()", "v.normalize()", "glm.normalize(a)", "complex.conjugate()"),
    ("v.magnitude()", "v.magnitude()", "glm.length(a)", "complex.conjugate()"),
    ("v.x", "v.x", "a.x", "complex.real"),
    ("v[1]", "v[1]", "a[1]", "float * float"),
    ("v == w", "v == w", "a == b", "complex == complex"),
    ("hash(v)", "hash(v)", "hash(a)", "hash(complex)"),
    ("q.rotate(v)", "q.rotate(v)", "gq * a", None),
    ("Quat.from_axis_angle", "Quat.from_axis_angle(axis, theta)", "glm.angleAxis(0.5, gaxis)", None),
    # glm.angle takes a quaternion only; this is the two-vector angle with it.
    ("v.angle_to(w)", "v.angle_to(w)", "math.acos(glm.dot(a, b) / (glm.length(a) * glm.length(b)))", None),
    ("AngleRadians(x).sin()", "AngleRadians(x).sin()", None, None),
    ("plane_line", "geometry.plane_line(plane, v, w)", None, None),
    ("circle_circle", "geometry.circle_circle(circle1, circle2)", None, None),
    ("Plane.contains_point", "plane.contains_point(v)", None, None),
]

# Many short rounds: on a shared machine the best of many short rounds is
# steadier than the best of a few long ones.
ROUNDS = 25
NUMBER = 40_000

# Named beside an operation that no peer offers.
BESIDE = {"AngleRadians(x).sin()": "math.sin(x)"}


def measure(rounds: int, number: int) -> dict[str, object]:
    timers = {}

    def timer(stmt: str) -> timeit.Timer:
        if stmt not in timers:
            timers[stmt] = timeit.Timer(stmt, globals=SETUP)
        return timers[stmt]

    rows = []
    for label, ours, peer, floor in OPERATIONS:
        peer = peer or BESIDE.get(label)
        stmts = [ours] + ([peer] if peer else []) + ([FLOORS[floor]] if floor else [])
        best = [math.inf] * len(stmts)
        for _ in range(rounds):  # in turns, so that all see the same machine
            for i, stmt in enumerate(stmts):
                best[i] = min(best[i], timer(stmt).timeit(number) / number * 1e9)
        row = {"operation": label, "spatium": best[0], "peer": None, "peer_stmt": peer,
               "floor": None, "floor_name": floor}
        if peer:
            row["peer"] = best[1]
        if floor:
            row["floor"] = best[-1]
        rows.append(row)
    floors = {}
    for name, stmt in FLOORS.items():
        floors[name] = min(timer(stmt).timeit(number) / number * 1e9 for _ in range(rounds))
    return {"rows": rows, "floors": floors, "rounds": rounds, "number": number}


def table(result: dict[str, object]) -> Table:
    t = Table(f"Per call, ns (best of {result['rounds']} rounds of {result['number']:,} calls, in turns)",
              ["operation", "spatium", "PyGLM", "ratio", "floor", "floor ns", "ratio to floor"],
              ["", ".1f", ".1f", ".2f", "", ".1f", ".2f"])
    for r in result["rows"]:
        peer = r["peer"]
        floor = r["floor"]
        t.rows.append([r["operation"], r["spatium"], peer,
                       r["spatium"] / peer if peer else None,
                       r["floor_name"], floor, r["spatium"] / floor if floor else None])
        if r["operation"] in BESIDE:
            t.notes.append(f"{r['operation']}: the PyGLM column is `{BESIDE[r['operation']]}`, "
                           "which does not build an angle.")
    return t


def main() -> None:
    args = options(__doc__, rounds=ROUNDS, more=lambda p: p.add_argument("--number", type=int, default=NUMBER))
    result = measure(args.rounds, args.number)
    show(result, args.json, lambda: [table(result)])


if __name__ == "__main__":
    main()
