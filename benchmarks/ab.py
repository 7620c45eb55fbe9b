"""A/B of two builds of the module in one process: the installed spatium
beside another build, loaded into the same interpreter, the two timed in
turns round by round (which goes first alternates, so that neither always
meets a machine the other has just warmed). The figure of each case is the
median of the rounds' ratios, this build's time over the other's: below 1.0
this build is faster.

OTHER names the other build: a built module (the spatium*.so file, or a
directory holding one), or a commit of this repository, which is built once
into build/ab/<commit>-<SOABI> for this interpreter (git and the build tools
of `make build` are needed). Two suites, either or both:

- per_call: every scalar operation of benchmarks/per_call.py, the same
  statement on each build's objects;
- maps: the whole-list maps, the nearest-element search and the copy on
  lists of each size, as elements per second.

    python benchmarks/ab.py OTHER [--suite per_call|maps|all] [--sizes 10000,10000000] [--cores 1]
                            [--rounds N] [--number N] [--budget S] [--json]

What may be touched here: the suites' cases, the timer that takes turns, how
the other build is found or built. The report's use of it (the per-call
section against an older build) is suites/per_call.py's.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import math
import os
import statistics
import subprocess
import sys
import sysconfig
import timeit
from collections.abc import Callable, Sequence
from types import ModuleType

from harness import Table, calibrate, seconds_per_call, sizes_list

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

SUITES = ("per_call", "maps")
SIZES = [10_000, 1_000_000, 10_000_000]
ROUNDS = 7
NUMBER = 40_000
BUDGET = 0.05


# ---- the other build ----------------------------------------------------------

def built_module(where: str) -> str:
    """The path of the module `where` names: the .so itself, a directory
    holding it, or a commit, built once into build/ab/<commit>."""
    if os.path.isfile(where):
        return where
    if not os.path.isdir(where):
        where = build_commit(where)
    found = [f for f in sorted(os.listdir(where)) if f.startswith("spatium.") and f.endswith(".so")]
    if len(found) != 1:
        raise SystemExit(f"ab.py: no single spatium module in {where}: {found}")
    return os.path.join(where, found[0])


def build_commit(commit: str) -> str:
    def git(*args: str) -> str:
        return subprocess.run(["git", "-C", REPO, *args], check=True, capture_output=True, text=True).stdout.strip()

    try:
        sha = git("rev-parse", "--verify", f"{commit}^{{commit}}")
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(f"ab.py: {commit!r} is neither a built module nor a commit git knows here ({e})")
    base = os.path.join(REPO, "build", "ab")
    # One build per commit and interpreter (the free-threaded one builds its own).
    abi = sysconfig.get_config_var("SOABI")
    target, source = os.path.join(base, f"{sha}-{abi}"), os.path.join(base, f"src-{sha}-{abi}")
    if not os.path.isdir(target):
        os.makedirs(source, exist_ok=True)
        archive = subprocess.run(["git", "-C", REPO, "archive", sha], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        print(f"ab.py: building {sha[:12]} into {target}", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                        "--target", target + ".partial", f"--config-settings=build-dir={source}/build", source],
                       check=True)
        os.rename(target + ".partial", target)
    return target


def load(path: str) -> ModuleType:
    """A second copy of the module, from `path`, beside the one imported:
    its own module object and classes, not entered in sys.modules."""
    spec = importlib.util.spec_from_file_location("spatium", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- the timer ------------------------------------------------------------------

def in_turns(ours: Callable[[], float], theirs: Callable[[], float], rounds: int) -> dict[str, object]:
    """`ours` and `theirs` each return the seconds per call of one timed
    batch; they run in turns, `rounds` rounds, the first of each round
    alternating. The best of each and every round's ratio ours / theirs."""
    timed = (ours, theirs)
    ratios, best = [], [math.inf, math.inf]
    for i in range(rounds):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        seconds = [0.0, 0.0]
        for k in order:
            seconds[k] = timed[k]()
            best[k] = min(best[k], seconds[k])
        ratios.append(seconds[0] / seconds[1])
    return {"ours": best[0], "theirs": best[1], "median_ratio": statistics.median(ratios), "ratios": ratios}


# ---- the suites -------------------------------------------------------------------

def measure_per_call(here: ModuleType, there: ModuleType, rounds: int, number: int) -> list[dict[str, object]]:
    """Each scalar operation of per_call.py on this build's objects and on the
    other's, `number` calls a batch: ns per call."""
    import per_call

    ours, theirs = per_call.setup(here), per_call.setup(there)
    rows = []
    for label, stmt, _, _ in per_call.OPERATIONS:
        timers = timeit.Timer(stmt, globals=ours), timeit.Timer(stmt, globals=theirs)
        got = in_turns(lambda t=timers[0]: t.timeit(number) / number, lambda t=timers[1]: t.timeit(number) / number,
                       rounds)
        rows.append({"operation": label, "spatium": got["ours"] * 1e9, "other": got["theirs"] * 1e9,
                     "median_ratio": got["median_ratio"], "ratios": got["ratios"]})
    return rows


def map_cases(m: ModuleType, n: int) -> dict[str, Callable[[], object]]:
    import numpy as np

    a = np.random.default_rng(n).uniform(-10, 10, size=(n, 3))
    vl = m.VecList(a)
    o = m.Vec3d(0.5, -1.0, 2.0)
    # A unit axis: rotating the list again and again keeps its values finite.
    q = m.Quat.from_axis_angle(m.Vec3d(0.0, 0.6, 0.8), m.AngleRadians(0.3))
    return {
        "v * 2.0": lambda: vl * 2.0,
        "v + o": lambda: vl + o,
        "cross(o)": lambda: vl.cross(o),
        "normalize()": lambda: vl.normalize(),
        "rotate(q)": lambda: vl.rotate(q),
        "minimum_distance_to(o, 1)": lambda: vl.minimum_distance_to(o, 1),
        "VecList(vl)": lambda: m.VecList(vl),
    }


def measure_maps(here: ModuleType, there: ModuleType, sizes: Sequence[int], rounds: int,
                 budget: float) -> dict[str, list[dict[str, object]]]:
    """Each map on lists of each size, built alike by each module; a batch of
    about `budget` seconds. Elements per second of each build."""
    out = {}
    for n in sizes:
        ours, theirs = map_cases(here, n), map_cases(there, n)
        rows = []
        for name, fn in ours.items():
            other = theirs[name]
            numbers = calibrate(fn, budget), calibrate(other, budget)
            got = in_turns(lambda: seconds_per_call(fn, numbers[0]), lambda: seconds_per_call(other, numbers[1]),
                           rounds)
            rows.append({"operation": name, "spatium": n / got["ours"], "other": n / got["theirs"],
                         "median_ratio": got["median_ratio"], "ratios": got["ratios"]})
        out[str(n)] = rows
    return out


def measure(where: str, suites: Sequence[str] = SUITES, sizes: Sequence[int] = SIZES, rounds: int = ROUNDS,
            number: int = NUMBER, budget: float = BUDGET) -> dict[str, object]:
    """The suites named, this build beside the one `where` names."""
    import spatium as here

    path = built_module(where)
    there = load(path)
    out: dict[str, object] = {"against": where, "other_path": path, "this_path": here.__file__,
                              "cores": len(os.sched_getaffinity(0)), "rounds": rounds}
    if "per_call" in suites:
        out["per_call"] = {"rows": measure_per_call(here, there, rounds, number), "number": number}
    if "maps" in suites:
        out["maps"] = {"sizes": measure_maps(here, there, sizes, rounds, budget), "budget": budget}
    return out


def per_call_against(where: str, rounds: int, number: int) -> dict[str, object]:
    """The per-call suite alone, as the report keeps it: rows, against,
    other_path, this_path, rounds, number."""
    result = measure(where, ["per_call"], rounds=rounds, number=number)
    return {"rows": result["per_call"]["rows"], "against": where, "other_path": result["other_path"],
            "this_path": result["this_path"], "rounds": rounds, "number": number}


# ---- tables ---------------------------------------------------------------------

def per_call_table(result: dict[str, object]) -> Table:
    """Of per_call_against's result."""
    t = Table(f"Per call against `{result['against']}`, ns (best of {result['rounds']} rounds of "
              f"{result['number']:,} calls, the two builds in turns in one process)",
              ["operation", "this build", "other build", "median ratio", "worst round"],
              ["", ".1f", ".1f", ".2f", ".2f"])
    for r in result["rows"]:
        t.rows.append([r["operation"], r["spatium"], r["other"], r["median_ratio"], max(r["ratios"])])
    t.notes.append("ratio: this build's time over the other's, per round; below 1.0 this build is faster.")
    return t


def maps_tables(result: dict[str, object]) -> list[Table]:
    out = []
    for n, rows in result["maps"]["sizes"].items():
        t = Table(f"n = {int(n):,} on {result['cores']} core{'s' if result['cores'] > 1 else ''} against `{result['against']}`: elements per second "
                  f"(best of {result['rounds']} rounds, the two builds in turns in one process)",
                  ["operation", "this build", "other build", "median ratio", "worst round"],
                  ["", ".3g", ".3g", ".2f", ".2f"])
        for r in rows:
            t.rows.append([r["operation"], r["spatium"], r["other"], r["median_ratio"], max(r["ratios"])])
        t.notes.append("ratio: this build's time over the other's, per round; below 1.0 this build is faster.")
        out.append(t)
    return out


def tables(result: dict[str, object]) -> list[Table]:
    out = []
    if "per_call" in result:
        out.append(per_call_table({**result["per_call"], "against": result["against"], "rounds": result["rounds"]}))
    if "maps" in result:
        out += maps_tables(result)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("other", help="the other build: its module file or directory, or a commit")
    parser.add_argument("--suite", choices=[*SUITES, "all"], default="all")
    parser.add_argument("--sizes", type=sizes_list, default=SIZES, help="the maps' list sizes")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--number", type=int, default=NUMBER, help="calls per round of a per-call operation")
    parser.add_argument("--budget", type=float, default=BUDGET, help="seconds per round of a map")
    parser.add_argument("--cores", type=int, help="run on this many of the available cores")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args()
    if args.cores:
        # Before the module is imported: the pool sizes itself from the affinity.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    suites = SUITES if args.suite == "all" else [args.suite]
    result = measure(args.other, suites, args.sizes, args.rounds, args.number, args.budget)
    print(json.dumps(result) if args.json else "\n\n".join(t.text() for t in tables(result)))


if __name__ == "__main__":
    sys.exit(main())
