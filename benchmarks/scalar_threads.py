"""Scalar loops on many threads: `Vec3d(i, 1, 2).dot(w)` and its peers
(its two parts alone, PyGLM's, numpy's, the interpreter's `complex`) on 1, 2,
4, 8 and 15 threads (at most the available cores), each thread with its own
`w` and all with one shared `w`, under a given interpreter. Each library runs
in a process of its own, so that a module that needs the interpreter's lock
can only re-enable it for itself; every process records whether the lock was
enabled. Thread counts and the two kinds take turns; the best round of each.

The measurement, its worker process and its table live here; the suite that
runs it (under this interpreter and a free-threaded one) is threads.py, its
targets and plots suites/threads.py.

    python benchmarks/scalar_threads.py [--python PATH] [--seconds S] [--rounds R]     (prints JSON)
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import sysconfig
import time
from collections.abc import Callable

from harness import Table, run_worker
from threaded import NUMPY, SPATIUM, pace

SCALAR_COUNTS = [1, 2, 4, 8, 15]
PRIVATE, SHARED = "private", "shared"
# The variable that names a free-threaded interpreter for these loops.
ENV_FT_PYTHON = "SPATIUM_FT_PYTHON"


def interpreter() -> dict[str, object]:
    """This interpreter: its version, whether it is a free-threaded build, and
    whether the interpreter's lock is enabled now."""
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    return {"executable": sys.executable, "version": sys.version.split()[0],
            "free_threaded_build": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
            "gil_enabled": True if is_enabled is None else is_enabled()}


# The scalar loops by name: the module they import (None: the interpreter's
# own types), the names it gives the loop, the expression called `chunk`
# times, and the `w` it is called with. Each loop is a function of a module
# namespace of its own, so that it reaches the library's names as module
# globals, as code that imports them at its top does. The two parts of
# spatium's loop are timed alone as well: making a Vec3d, and a method call
# on one that exists.
SCALAR_LOOPS = {
    SPATIUM: ("spatium", "from spatium import Vec3d", "Vec3d(i, 1, 2).dot(w)", "Vec3d(1.0, 2.0, 3.0)"),
    "spatium: construction": ("spatium", "from spatium import Vec3d", "Vec3d(i, 1, 2)", "Vec3d(1.0, 2.0, 3.0)"),
    "spatium: method call": ("spatium", "from spatium import Vec3d", "w.dot(w)", "Vec3d(1.0, 2.0, 3.0)"),
    "PyGLM": ("glm", "import glm", "glm.dot(glm.dvec3(i, 1, 2), w)", "glm.dvec3(1.0, 2.0, 3.0)"),
    NUMPY: ("numpy", "import numpy as np", "np.array((i, 1.0, 2.0)).dot(w)", "np.array((1.0, 2.0, 3.0))"),
    "interpreter": (None, "", "complex(i, 1) * w", "complex(1.0, 2.0)"),
}


def scalar_library(name: str):
    """The expression shown, a loop of `chunk` calls of it on a `w` given to
    it, and a maker of `w`, for the loop `name`; None where its module does
    not import."""
    module, imports, expression, w = SCALAR_LOOPS[name]
    if module:
        try:
            __import__(module)
        except ImportError:
            return None
    namespace: dict[str, object] = {}
    exec(f"{imports}\n"
         f"def loop(w, chunk):\n"
         f"    for i in range(chunk):\n"
         f"        {expression}\n"
         f"def make():\n"
         f"    return {w}\n", namespace)
    return expression, namespace["loop"], namespace["make"]


def measure_scalar_here(library: str, counts: list[int], seconds: float, rounds: int) -> dict[str, object] | None:
    """Calls per second of the scalar loop `library` on each thread count,
    every thread with a `w` it made itself (private) and, where the loop
    uses `w`, all with one `w` made by the main thread (shared). Thread
    counts and the two kinds take turns, `rounds` rounds; the best round of
    each."""
    found = scalar_library(library)
    if found is None:
        return None
    expression, loop, make = found
    # Calls per chunk: about 2 ms on one thread, so that a thread looks at
    # the stop flag rarely and a round ends soon after it.
    chunk = 64
    while True:
        start = time.perf_counter()
        loop(make(), chunk)
        if time.perf_counter() - start >= 0.002 or chunk >= 1 << 20:
            break
        chunk *= 2
    shared = make()
    best: dict[str, dict[str, float]] = {PRIVATE: {}, SHARED: {}}
    kinds = (PRIVATE, SHARED) if re.search(r"\bw\b", expression) else (PRIVATE,)
    for _ in range(rounds):
        for kind in kinds:
            for k in counts:
                def factory(kind: str = kind) -> Callable[[], object]:
                    w = make() if kind == PRIVATE else shared
                    return lambda: loop(w, chunk)
                rate = pace([factory] * k, seconds) * chunk
                best[kind][str(k)] = max(best[kind].get(str(k), 0.0), rate)
    return {"library": library, "expression": expression, "chunk": chunk, "interpreter": interpreter(),
            PRIVATE: best[PRIVATE], SHARED: best[SHARED]}


def scalar_counts(cores: int) -> list[int]:
    return sorted({min(c, cores) for c in SCALAR_COUNTS})


def describe(python: str) -> dict[str, object]:
    """`python` as it describes itself, without importing any library; an
    error naming it if it does not run."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        proc = subprocess.run([python, "-c", "import json, sys; sys.path.insert(0, sys.argv[1]); "
                                             "import scalar_threads; "
                                             "print(json.dumps(scalar_threads.interpreter()))", here],
                              capture_output=True, text=True)
    except OSError as e:
        raise RuntimeError(f"the interpreter {python} does not run: {e}") from None
    if proc.returncode != 0:
        raise RuntimeError(f"the interpreter {python} does not run:\n{proc.stderr}")
    return json.loads(proc.stdout)


def measure_scalar(python: str, counts: list[int], seconds: float, rounds: int) -> dict[str, object]:
    """Every library's scalar loops under `python`, each library in a process
    of its own (a library that does not import there is left out)."""
    described = describe(python)
    runs = []
    for library in SCALAR_LOOPS:
        run = run_worker("scalar_threads.py", ["--worker", "--library", library, "--counts",
                                               ",".join(map(str, counts)), "--seconds", str(seconds),
                                               "--rounds", str(rounds)], python=python)
        if run is not None:
            runs.append(run)
    return {"python": python, "interpreter": described, "runs": runs}


def scalar_table(result: dict[str, object]) -> Table:
    counts = result["counts"]
    t = Table("Scalar loops on many threads: million calls per second (speed-up against 1 thread)",
              ["interpreter", "expression", "w"] + [f"{c} thread{'s' if c > 1 else ''}" for c in counts],
              [""] * (3 + len(counts)))
    for group in result["scalar"]:
        for run in group["runs"]:
            for kind in (PRIVATE, SHARED):
                rates = run[kind]
                if not rates:
                    continue
                one = rates[str(counts[0])]
                t.rows.append([describe_interpreter(run["interpreter"]), f"`{run['expression']}`", kind]
                              + [f"{rates[str(c)] / 1e6:,.2f} ({rates[str(c)] / one:.1f}×)" for c in counts])
    given = [g for g in result["scalar"] if g["interpreter"]["free_threaded_build"]]
    if not given:
        t.notes.append(f"No free-threaded interpreter was given ({ENV_FT_PYTHON} or --ft-python): under the "
                       "interpreter's lock these rows show the lock, not spatium.")
    return t


def describe_interpreter(i: dict[str, object]) -> str:
    build = "free-threaded" if i["free_threaded_build"] else "with the GIL"
    state = "" if i["free_threaded_build"] == (not i["gil_enabled"]) else \
        (", GIL re-enabled" if i["gil_enabled"] else ", GIL disabled")
    return f"{i['version']} {build}{state}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="the interpreter to run the loops under")
    parser.add_argument("--seconds", type=float, default=0.2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)  # one library, here
    parser.add_argument("--library", help=argparse.SUPPRESS)
    parser.add_argument("--counts", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        counts = [int(c) for c in args.counts.split(",")]
        print(json.dumps(measure_scalar_here(args.library, counts, args.seconds, args.rounds)))
        return
    counts = scalar_counts(len(os.sched_getaffinity(0)))
    print(json.dumps(measure_scalar(args.python, counts, args.seconds, args.rounds)))


if __name__ == "__main__":
    main()
