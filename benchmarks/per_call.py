"""Per-call cost of spatium's scalar operations beside PyGLM's and beside the
interpreter's own floor, in one process.

Each operation is timed in turns with its PyGLM counterpart and its floor
(the built-in operation of the same shape: a complex for a vector), several
rounds, and the best round of each is kept, so that all three see the same
machine. Prints ns per call and the ratios (below 1.0: spatium is faster).

With --against, each operation is timed instead beside the same operation of
another build of spatium, loaded into the same process: a built module (the
.so file, or a directory holding one), or a commit of this repository, which
is built once into build/ab/ for this interpreter (git and the build tools of
`make build` are needed). The two take turns, round by round; the median of the rounds' ratios
is the figure (below 1.0: this build is faster).

    python benchmarks/per_call.py [--rounds N] [--json]        (part of make bench)
    python benchmarks/per_call.py --against c582638 [--rounds N] [--json]
"""

from __future__ import annotations

import importlib.util
import math
import os
import statistics
import subprocess
import sys
import sysconfig
import timeit
from types import ModuleType

import spatium
from harness import Table, options, show

try:
    import glm
except ImportError:  # the A/B mode needs no peer (a free-threaded interpreter may have none)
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


# ---- against another build --------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# The last commit before whole-list work released the interpreter and the
# in-use marker learned about other threads: the per-call cost to hold.
BEFORE_THREADS = "c582638"


def built_module(where: str) -> str:
    """The path of the module `where` names: the .so itself, a directory
    holding it, or a commit, built once into build/ab/<commit>."""
    if os.path.isfile(where):
        return where
    if not os.path.isdir(where):
        where = build_commit(where)
    found = [f for f in sorted(os.listdir(where)) if f.startswith("spatium.") and f.endswith(".so")]
    if len(found) != 1:
        raise SystemExit(f"per_call.py: no single spatium module in {where}: {found}")
    return os.path.join(where, found[0])


def build_commit(commit: str) -> str:
    def git(*args: str) -> str:
        return subprocess.run(["git", "-C", REPO, *args], check=True, capture_output=True, text=True).stdout.strip()

    try:
        sha = git("rev-parse", "--verify", f"{commit}^{{commit}}")
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(f"per_call.py: {commit!r} is neither a built module nor a commit git knows here ({e})")
    base = os.path.join(REPO, "build", "ab")
    # One build per commit and interpreter (the free-threaded one builds its own).
    abi = sysconfig.get_config_var("SOABI")
    target, source = os.path.join(base, f"{sha}-{abi}"), os.path.join(base, f"src-{sha}-{abi}")
    if not os.path.isdir(target):
        os.makedirs(source, exist_ok=True)
        archive = subprocess.run(["git", "-C", REPO, "archive", sha], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        print(f"per_call.py: building {sha[:12]} into {target}", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                        "--target", target + ".partial", f"--config-settings=build-dir={source}/build", source],
                       check=True)
        os.rename(target + ".partial", target)
    return target


def load(path: str) -> ModuleType:
    """A second copy of the module, from `path`, beside the one imported:
    its own module object and classes, not entered in sys.modules."""
    spec = importlib.util.spec_from_file_location("spatium", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def measure_against(where: str, rounds: int, number: int) -> dict[str, object]:
    """Each operation of this build beside the same of the build `where`
    names, in turns, round by round; the median of the rounds' ratios."""
    path = built_module(where)
    other = load(path)
    ours, theirs = SETUP, setup(other)
    rows = []
    for label, stmt, _, _ in OPERATIONS:
        timers = [timeit.Timer(stmt, globals=ours), timeit.Timer(stmt, globals=theirs)]
        ratios, best = [], [math.inf, math.inf]
        for i in range(rounds):
            # Which goes first alternates, so that neither always meets a
            # machine the other has just warmed.
            order = (0, 1) if i % 2 == 0 else (1, 0)
            ns = [0.0, 0.0]
            for k in order:
                ns[k] = timers[k].timeit(number) / number * 1e9
                best[k] = min(best[k], ns[k])
            ratios.append(ns[0] / ns[1])
        rows.append({"operation": label, "spatium": best[0], "other": best[1],
                     "median_ratio": statistics.median(ratios), "ratios": ratios})
    return {"rows": rows, "against": where, "other_path": path, "this_path": spatium.__file__,
            "rounds": rounds, "number": number}


def against_table(result: dict[str, object]) -> Table:
    t = Table(f"Per call against `{result['against']}`, ns (best of {result['rounds']} rounds of "
              f"{result['number']:,} calls, the two builds in turns in one process)",
              ["operation", "this build", "other build", "median ratio", "worst round"],
              ["", ".1f", ".1f", ".2f", ".2f"])
    for r in result["rows"]:
        t.rows.append([r["operation"], r["spatium"], r["other"], r["median_ratio"], max(r["ratios"])])
    t.notes.append("ratio: this build's time over the other's, per round; below 1.0 this build is faster.")
    return t


def main() -> None:
    def more(p) -> None:
        p.add_argument("--number", type=int, default=NUMBER)
        p.add_argument("--against", metavar="MODULE_OR_COMMIT",
                       help="time beside another build: its module file or directory, or a commit")

    args = options(__doc__, rounds=ROUNDS, more=more)
    if args.against:
        result = measure_against(args.against, args.rounds, args.number)
        show(result, args.json, lambda: [against_table(result)])
        return
    result = measure(args.rounds, args.number)
    show(result, args.json, lambda: [table(result)])


if __name__ == "__main__":
    main()
