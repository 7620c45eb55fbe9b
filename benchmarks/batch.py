"""Whole-list operations of VecList beside numpy on an (n, 3) float64 array,
in one process, at several sizes, with a single-thread a.copy() as the
memory-bandwidth floor; and the same operations of spatium alone on 1, 2 and
all cores (each in a process of its own), which shows that the pool never
makes an operation slower than the serial loop and that the results are the
same bits on every core count.

Each operation is timed in turns with its numpy counterpart, several rounds,
and the best round of each is kept.

    python benchmarks/batch.py [--sizes 16,1000,1000000] [--json]   (part of make bench)
    python benchmarks/batch.py --cores-check [--sizes ...]
"""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import re
import struct
import sys
from array import array

import numpy as np

from harness import Table, available_cores, best_in_turns, grown_list, options, pool_from, run_worker, show
from spatium import AngleRadians, Quat, Vec3d, VecList

EPS = 2.220446049250313e-16
SIZES = [16, 1_000, 100_000, 1_000_000, 10_000_000]
CORES_CHECK_SIZES = [16, 1_000, 10_000, 30_000, 100_000, 1_000_000]

# Operations that return a Python list (one object per element).
LIST_RESULTS = ["dot(o) -> list", "distance_to(o) -> list", "distance_squared(o) -> list",
                "magnitude() -> list", "is_unit() -> list", "to_array() -> lists", ".list -> Vec3d"]


# Many short rounds: on a shared machine the best of many short rounds is
# steadier than the best of a few long ones.
ROUNDS = 15
BUDGET = 0.01


def data(n: int) -> np.ndarray:
    return np.random.default_rng(n).uniform(-10, 10, size=(n, 3))


def build(a: np.ndarray) -> VecList:
    """The VecList of the rows of `a`, built without a Vec3d per row for the
    large sizes: a prefix from Python objects, then doubled with extend."""
    n = len(a)
    if n <= 1 << 16:
        return VecList([Vec3d(*row) for row in a.tolist()])
    vl = VecList([Vec3d(*row) for row in a[: 1 << 16].tolist()])
    rest = a[1 << 16:]
    # Whole blocks of the rows that follow, each through a small VecList.
    for start in range(0, len(rest), 1 << 16):
        vl.extend(VecList([Vec3d(*row) for row in rest[start:start + (1 << 16)].tolist()]))
    return vl


O = Vec3d(0.5, -1.0, 2.0)
Q = Quat.from_axis_angle(Vec3d(0.0, 0.0, 1.0), AngleRadians(1e-9))
# The vector the same operation on one Vec3d takes: what a list of 16 is
# compared with.
V = Vec3d(1.0, 2.0, 3.0)


def cases(a: np.ndarray, vl: VecList) -> list[tuple[str, object, object]]:
    o = O
    on = np.array([0.5, -1.0, 2.0])
    q = Q
    m = np.array(q.to_rotation_matrix())

    def collapse_np() -> np.ndarray:
        b = a.copy()
        b[:, 0] = 0.0
        return b

    vectors = vl.list
    rows = a.tolist()
    dots = a @ on

    def extend_ours() -> VecList:
        x = VecList.empty()
        x.extend(vl)
        return x

    # (operation, spatium, numpy)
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
        ("minimum_distance_to(o, 1)", lambda: vl.minimum_distance_to(o, 1),
         lambda: int(((a - on) ** 2).sum(1).argmin())),
        ("dot(o) -> list", lambda: vl.dot(o), lambda: (a @ on).tolist()),
        ("distance_to(o) -> list", lambda: vl.distance_to(o), lambda: np.sqrt(((a - on) ** 2).sum(1)).tolist()),
        ("distance_squared(o) -> list", lambda: vl.distance_squared(o), lambda: ((a - on) ** 2).sum(1).tolist()),
        ("magnitude() -> list", lambda: vl.magnitude(), lambda: np.sqrt((a * a).sum(1)).tolist()),
        ("is_unit() -> list", lambda: vl.is_unit(),
         lambda: (np.abs(np.sqrt((a * a).sum(1)) - 1.0) < EPS).tolist()),
        ("to_array() -> lists", lambda: vl.to_array(), lambda: a.tolist()),
        (".list -> Vec3d", lambda: vl.list, lambda: a.tolist()),
        ("VecList(list of Vec3d)", lambda: VecList(vectors), lambda: np.array(rows)),
        ("extend (copy of the list)", extend_ours, lambda: np.concatenate((a[:0], a))),
        ("floor: a.copy() (1 thread)", lambda: a.copy(), lambda: a.copy()),
        # What building the result list alone costs: n Python floats.
        ("floor: n floats to a list (tolist)", lambda: dots.tolist(), lambda: dots.tolist()),
    ]


# ---- what the module declares of each operation ------------------------------------
#
# Every whole-list member's declaration as the module notes it beside its
# records (tools/api.py read_pool): its kind of work and cut-off, its scalar
# counterpart and that counterpart's call on an element `e`, in the names
# `O`, `S` (a float: 2.0 here) and `Q`.


def _declarations() -> dict[str, object]:
    import spatium

    tools = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    import api

    return api.read_pool(spatium.__file__)


_DECLARED = _declarations()
_NAMES = {"O": O, "S": 2.0, "Q": Q, "VecList": VecList}
_OPERATORS = {"+": "add", "-": "sub", "*": "mul", "/": "truediv"}


def _member_of(label: str) -> str | None:
    """The VecList member an operation's label names: "cross(o)" and
    "extend (copy of the list)" a method, "v + o" an operator, "2.0 * v" a
    reflected one; None for a label of anything else."""
    if m := re.fullmatch(r"v ([-+*/]) \S+", label):
        return f"__{_OPERATORS[m.group(1)]}__"
    if m := re.fullmatch(r"\S+ ([-+*/]) v", label):
        return f"__r{_OPERATORS[m.group(1)]}__"
    if m := re.match(r"(\w+)[( ]", label):
        return m.group(1)
    return None


_LABELS = [label for label, _, _ in cases(np.zeros((1, 3)), VecList([V]))]

# The VecList member that each operation above calls, where that member may
# hand its work to the pool.
MEMBERS = {label: member for label in _LABELS
           if (member := _member_of(label)) is not None and f"VecList.{member}" in _DECLARED}
# From how many elements an operation runs on the pool, as the module notes
# it for each member; below, every core count runs the same code on the
# calling thread. Operations without an entry never use the pool (a VecList
# from a list of Vec3d is read on the calling thread).
_CUTOFFS = pool_from()
POOL_FROM = {label: _CUTOFFS[f"VecList.{member}"] for label, member in MEMBERS.items()}


def _scalar(label: str):
    """The scalar counterpart of the operation of `label`, a function of the
    element, or None."""
    element = _DECLARED[f"VecList.{MEMBERS[label]}"].element
    return eval(f"lambda e: {element}", dict(_NAMES)) if element else None


def _one_per_element(label: str) -> bool:
    """Whether the operation gives one result per element (a search does not)."""
    vl = VecList([V])
    out = eval(_DECLARED[f"VecList.{MEMBERS[label]}"].call, {**_NAMES, "vl": vl})
    return not isinstance(out, tuple)


# The scalar operation each element-wise operation repeats.
SCALAR = {label: f for label in MEMBERS if (f := _scalar(label)) and _one_per_element(label)}

# The same operation on one vector, where there is one: what a list of 16
# is compared with.
SCALAR_CALLS = {label: (lambda f: lambda: f(V))(f) for label in MEMBERS if (f := _scalar(label))}


# numexpr beside the maps, with as many threads as spatium's pool, from this
# size up (below it numexpr runs on one thread anyway).
NUMEXPR_FROM = 1_000_000


def numexpr_version() -> str | None:
    try:
        import numexpr
    except ImportError:
        return None
    return numexpr.__version__


def numexpr_cases(a: np.ndarray) -> dict[str, object]:
    """The maps as numexpr expressions over the (n, 3) array `a` and its
    columns, each writing a new (n, 3) array as spatium's do; {} without
    numexpr. Broadcasting covers the operations on whole rows; the others
    write one column at a time into the result."""
    try:
        import numexpr as ne
    except ImportError:
        return {}
    ne.set_num_threads(len(os.sched_getaffinity(0)))
    x, y, z = a[:, 0], a[:, 1], a[:, 2]
    on = np.array([0.5, -1.0, 2.0])
    ox, oy, oz = on
    m = np.array(Q.to_rotation_matrix())

    rotation = {f"m{i}{j}": m[i, j] for i in range(3) for j in range(3)}
    names = {"a": a, "x": x, "y": y, "z": z, "on": on, "ox": ox, "oy": oy, "oz": oz, **rotation}

    def evaluate(expression: str, **more: object) -> np.ndarray:
        return ne.evaluate(expression, local_dict={**names, **more})

    def by_columns(*expressions: str) -> np.ndarray:
        out = np.empty_like(a)
        for c, expression in enumerate(expressions):
            ne.evaluate(expression, local_dict=names, out=out[:, c])
        return out

    def normalize() -> np.ndarray:
        return evaluate("a / length", length=evaluate("sqrt(x * x + y * y + z * z)")[:, None])

    return {
        "v + o": lambda: evaluate("a + on"),
        "v - o": lambda: evaluate("a - on"),
        "v * 2.0": lambda: evaluate("a * 2.0"),
        "2.0 * v": lambda: evaluate("2.0 * a"),
        "v / 2.0": lambda: evaluate("a / 2.0"),
        "cross(o)": lambda: by_columns("y * oz - z * oy", "z * ox - x * oz", "x * oy - y * ox"),
        "normalize()": normalize,
        "rotate(q) in place": lambda: by_columns("m00 * x + m01 * y + m02 * z", "m10 * x + m11 * y + m12 * z",
                                                 "m20 * x + m21 * y + m22 * z"),
    }


def rounds_for(n: int, rounds: int) -> int:
    # The largest sizes take seconds per call for the list-returning routes.
    return rounds if n < 10_000_000 else 3


def measure(sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    v, w = Vec3d(1.0, 2.0, 3.0), Vec3d(1.0, 1.0, 1.0)
    (scalar,) = best_in_turns([lambda: v + w], rounds, budget)
    out: dict[str, object] = {"scalar_us": scalar * 1e6, "numexpr": numexpr_version(), "sizes": {}}
    for n in sizes:
        a = data(n)
        vl = build(a)
        peers = numexpr_cases(a) if n >= NUMEXPR_FROM else {}
        rows = []
        for label, ours, theirs in cases(a, vl):
            one = SCALAR_CALLS.get(label) if n <= 16 else None
            peer = peers.get(label)
            extra = [f for f in (one, peer) if f]
            times = best_in_turns([ours, theirs] + extra, rounds_for(n, rounds), budget)
            rows.append({"operation": label, "spatium_us": times[0] * 1e6, "numpy_us": times[1] * 1e6,
                         "scalar_us": times[2] * 1e6 if one else None,
                         "numexpr_us": times[-1] * 1e6 if peer else None})
        out["sizes"][str(n)] = rows
        del a, vl
    return out


def digest(result: object) -> str:
    """A digest of the bits of a result."""
    h = hashlib.sha256()
    if isinstance(result, VecList):
        h.update(array("d", itertools.chain.from_iterable(result.to_array())).tobytes())
    elif isinstance(result, list) and result and isinstance(result[0], Vec3d):
        h.update(array("d", itertools.chain.from_iterable((e.x, e.y, e.z) for e in result)).tobytes())
    elif isinstance(result, list) and result and isinstance(result[0], list):
        h.update(array("d", itertools.chain.from_iterable(result)).tobytes())
    elif isinstance(result, list) and result and isinstance(result[0], bool):
        h.update(bytes(result))
    elif isinstance(result, list):
        h.update(array("d", result).tobytes())
    elif isinstance(result, tuple):
        h.update(struct.pack("<qd", *result))
    else:
        h.update(repr(result).encode())
    return h.hexdigest()[:16]


def measure_ours(sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    """spatium alone (the caller chooses the cores): time and result digest
    of every operation at every size."""
    out = {}
    for n in sizes:
        a = data(n)
        vl = build(a)
        ops = [(label, ours) for label, ours, _ in cases(a, vl) if not label.startswith("floor")]
        # Digests first: timing rotates the list in place a varying number of times.
        bits = {}
        for label, ours in ops:
            if label.startswith("rotate"):
                fresh = build(a)
                fresh.rotate(Q)
                bits[label] = digest(fresh)
            else:
                bits[label] = digest(ours())
        # And against the scalar operation on every element, where it is quick.
        scalar = {}
        if n <= 100_000:
            elements = vl.list
            for label, f in SCALAR.items():
                scalar[label] = digest([f(e) for e in elements]) == bits[label]
        rows = {}
        for label, ours in ops:
            (t,) = best_in_turns([ours], rounds_for(n, rounds), budget)
            rows[label] = {"us": t * 1e6, "digest": bits[label], "as_scalar": scalar.get(label)}
        out[str(n)] = rows
    return out


def settle_calling_thread() -> None:
    """Starts all the pool's workers, then gives the calling thread the first
    of the cores and the workers the others. Left to move about, and sharing
    its core with spinning workers, the calling thread of a process on 16
    cores ran code that never reaches the pool up to 1.8x slower than on 1
    core; separated, the core counts differ only where the pool works."""
    import threading

    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        return
    warm = grown_list(1 << 20)
    for _ in range(20):
        warm.normalize()
    me = threading.get_native_id()
    for task in os.listdir("/proc/self/task"):
        if int(task) != me:
            os.sched_setaffinity(int(task), cores[1:])
    os.sched_setaffinity(0, cores[:1])  # on Linux, the calling thread's own


def cores_check(sizes: list[int], rounds: int, budget: float, passes: int = 2) -> dict[str, object]:
    """spatium alone on 1, 2 and all cores, a process for each. The core
    counts take turns, `passes` times, and the best time of each operation is
    kept, so that a busy spell of the machine does not fall on one of them."""
    cores = available_cores()
    counts = sorted({1, min(2, len(cores)), len(cores)})
    args = ["--worker", "--sizes", ",".join(map(str, sizes)), "--rounds", str(rounds), "--budget", str(budget)]
    runs: dict[str, dict] = {}
    for _ in range(passes):
        for c in counts:
            run = run_worker("batch.py", args, cores[:c])
            if str(c) not in runs:
                runs[str(c)] = run
                continue
            for n, ops in run.items():
                for op, r in ops.items():
                    best = runs[str(c)][n][op]
                    best["us"] = min(best["us"], r["us"])
                    if r["digest"] != best["digest"]:
                        best["digest"] = "differs between passes"
    return {"counts": counts, "runs": runs, "passes": passes}


def tables(result: dict[str, object]) -> list[Table]:
    scalar = result["scalar_us"]
    out = []
    for n, rows in result["sizes"].items():
        small = int(n) <= 16
        peer = any(r.get("numexpr_us") for r in rows)
        columns = ["operation", "spatium", "numpy", "numpy / spatium"]
        formats = ["", ",.2f", ",.2f", ".2f"]
        if small:
            columns += ["spatium / `v + w`", "spatium / same op on one Vec3d"]
            formats += [".1f", ".1f"]
        if peer:
            columns += ["numexpr", "numexpr / spatium", "ahead of numexpr"]
            formats += [",.2f", ".2f", ""]
        t = Table(f"n = {int(n):,}: µs per call", columns, formats)
        for r in rows:
            row = [r["operation"], r["spatium_us"], r["numpy_us"], r["numpy_us"] / r["spatium_us"]]
            if small:
                same = r.get("scalar_us")
                row += [r["spatium_us"] / scalar, r["spatium_us"] / same if same else None]
            if peer:
                theirs = r.get("numexpr_us")
                ratio = theirs / r["spatium_us"] if theirs else None
                row += [theirs, ratio, ("met" if ratio > 1 else "MISSED") if ratio else ""]
            t.rows.append(row)
        if peer:
            t.notes.append(f"numexpr {result.get('numexpr')} on as many threads as spatium's pool, the same "
                           "maps as expressions over the array and its columns, each into a new (n, 3) array. "
                           "Goal: ahead of it on every map.")
        if small:
            t.notes.append(f"One scalar call, `v + w`: {scalar:.3f} µs. The last column divides by the "
                           "same operation on one Vec3d (`v.normalize()` for `normalize()`, "
                           "`v.distance_to(o)` for the nearest-element search, ...).")
        out.append(t)
    return out


def cores_tables(result: dict[str, object]) -> list[Table]:
    counts = result["counts"]
    runs = result["runs"]
    out = []
    sizes = list(runs[str(counts[0])])
    for n in sizes:
        cols = ["operation"] + [f"{c} core{'s' if c > 1 else ''} µs" for c in counts]
        cols += [f"{c} / 1 core" for c in counts[1:]] + ["same bits on all", "same as scalar"]
        t = Table(f"n = {int(n):,}: spatium alone on {', '.join(map(str, counts))} cores",
                  cols, [""] + [",.2f"] * len(counts) + [".2f"] * (len(counts) - 1) + ["", ""])
        for op, base in runs[str(counts[0])][n].items():
            times = [runs[str(c)][n][op]["us"] for c in counts]
            same = len({runs[str(c)][n][op]["digest"] for c in counts}) == 1
            scalar = {True: "yes", False: "NO", None: ""}[base["as_scalar"]]
            t.rows.append([op, *times, *(x / times[0] for x in times[1:]), "yes" if same else "NO", scalar])
        out.append(t)
    return out


def main() -> None:
    args = options(__doc__, sizes=(), rounds=ROUNDS, budget=BUDGET, worker=True, more=lambda p: p.add_argument(
        "--cores-check", action="store_true", help="spatium alone on 1, 2 and all cores"))
    if args.worker:
        settle_calling_thread()
        print(json.dumps(measure_ours(args.sizes, args.rounds, args.budget)))
        return
    if args.cores_check:
        result = cores_check(args.sizes or CORES_CHECK_SIZES, args.rounds, args.budget)
        show(result, args.json, lambda: cores_tables(result))
        return
    result = measure(args.sizes or SIZES, args.rounds, args.budget)
    show(result, args.json, lambda: tables(result))


if __name__ == "__main__":
    main()
