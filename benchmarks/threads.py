"""spatium beside other Python threads, each measurement beside numpy's (and
scipy's, where it has the operation) in the same run:

- ticker: a thread that sleeps 1 ms in a loop and records how late each
  wake-up is, beside a second thread that runs one whole-list operation on
  10**7 elements in a loop (and beside nothing, for the sleep's own lateness);
- throughput: eight threads, each on a list of its own (10**6 elements)
  running normalize, rotate and the nearest-point search in a loop, against
  one thread doing the same; with eight threads of plain copies beside it as
  the machine's memory-bandwidth bound;
- scalar loops: `Vec3d(i, 1, 2).dot(w)` on 1, 2, 4, 8 and 15 threads (at most
  the available cores), each thread with its own `w` and all with one shared
  `w`, under this interpreter and, when one is given, under a free-threaded
  one (SPATIUM_FT_PYTHON or --ft-python: a 3.14t interpreter that imports a
  spatium built for it). Each library runs in a process of its own, so that
  a module that needs the interpreter's lock can only re-enable it for
  itself; every process records whether the lock was enabled.

The ticker's and the throughput's measurements run in processes of their own
too. The configurations of each take turns, several rounds: the ticker's
lateness is gathered over all rounds, the throughput is the best round's.

    python benchmarks/threads.py [--quick] [--ft-python PATH] [--json]    (part of make bench)
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import subprocess
import sys
import sysconfig
import threading
import time
from collections.abc import Callable

from harness import Table, run_worker

# The ticker's period, and the quantiles of its lateness that are kept.
TICK = 0.001
QUANTILES = {"p50": 0.5, "p90": 0.9, "p99": 0.99, "p99.9": 0.999, "max": 1.0}
TICKER_N = 10_000_000
THROUGHPUT_N = 1_000_000
THREADS = 8
SCALAR_COUNTS = [1, 2, 4, 8, 15]

SPATIUM, NUMPY, SCIPY = "spatium", "numpy", "scipy"
IDLE = "nothing (the ticker alone)"
# The operations of the ticker table, in its order.
NORMALIZE, NEAREST, ROTATE, IMPORT = ("normalize()", "nearest: minimum_distance_to(o, 1)", "rotate(q)",
                                      "import: VecList(a) from an (n, 3) float64 array")
# The throughput workloads; the bounds are plain copies.
WORK, BOUND = "work", "bound"
PRIVATE, SHARED = "private", "shared"

ENV_FT_PYTHON = "SPATIUM_FT_PYTHON"


def data(n: int, seed: int = 0):
    import numpy as np

    return np.random.default_rng((n, seed)).uniform(-10, 10, size=(n, 3))


def scipy_version() -> str | None:
    try:
        import scipy
    except ImportError:
        return None
    return scipy.__version__


def blas_libraries() -> list[str]:
    """The BLAS and LAPACK libraries mapped into this process (after numpy has
    run a matrix product): what `a @ R.T` calls, and whether it is threaded."""
    found = set()
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            name = os.path.basename(path)
            if name.startswith("lib") and ("blas" in name.lower() or "lapack" in name.lower()):
                found.add(os.path.realpath(path))
    return sorted(found)


# ---- threads that run side by side -------------------------------------------

def pace(factories: list[Callable[[], Callable[[], object]]], seconds: float) -> float:
    """Calls per second of all threads together: thread k calls the work that
    factories[k]() returns (made on thread k, so that the thread owns it) in a
    loop, all threads released together, for a window of about `seconds`.
    A call counts by the share of its time that falls in the window, so
    neither a thread that starts late nor a long call cut by the window's end
    is miscounted."""
    k = len(factories)
    barrier = threading.Barrier(k + 1)
    stop = threading.Event()
    spans: list[list[float]] = [[] for _ in range(k)]
    errors: list[BaseException] = []

    def body(index: int) -> None:
        try:
            work = factories[index]()
            barrier.wait()
            clock = time.perf_counter
            times = spans[index]
            times.append(clock())
            while True:
                work()
                times.append(clock())
                if stop.is_set():
                    break
        except BaseException as e:  # noqa: BLE001 - raised below
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=body, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    try:
        barrier.wait()
    except threading.BrokenBarrierError:
        pass
    opened = time.perf_counter()
    time.sleep(seconds)
    closed = time.perf_counter()
    stop.set()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    calls = 0.0
    for times in spans:
        for begin, end in zip(times, times[1:]):
            inside = min(end, closed) - max(begin, opened)
            if inside > 0:
                calls += inside / (end - begin)
    return calls / (closed - opened)


def ticker(stop: threading.Event, late: list[float], span: list[float]) -> None:
    """Sleeps TICK in a loop until `stop`, recording how late each wake-up
    is (the time the sleep took, the interpreter's lock taken back, less TICK)."""
    clock, sleep = time.perf_counter, time.sleep
    first = clock()
    while not stop.is_set():
        start = clock()
        sleep(TICK)
        late.append(clock() - start - TICK)
    span.append(clock() - first)


def beside(work: Callable[[], object] | None, seconds: float) -> dict[str, object]:
    """The ticker for about `seconds` beside a thread that calls `work` in a
    loop (or beside nothing): the ticker's lateness and its span, and the
    working thread's call times."""
    stop = threading.Event()
    late: list[float] = []
    span: list[float] = []
    calls: list[float] = []

    def worker() -> None:
        clock = time.perf_counter
        while not stop.is_set():
            start = clock()
            work()
            calls.append(clock() - start)

    threads = [threading.Thread(target=ticker, args=(stop, late, span))]
    if work is not None:
        threads.append(threading.Thread(target=worker))
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return {"late": late, "span": span[0], "calls": calls}


def quantiles(values: list[float]) -> dict[str, float | None]:
    """Nearest-rank quantiles of `values`, in ms."""
    s = sorted(values)
    if not s:
        return {name: None for name in QUANTILES}
    return {name: s[max(0, math.ceil(q * len(s) - 1e-9) - 1)] * 1e3 for name, q in QUANTILES.items()}


# ---- the ticker ------------------------------------------------------------------

def ticker_cases(a) -> list[dict[str, object]]:
    """Every working thread's loop of the ticker table, on the rows of `a`:
    operation, library, the expression shown, and the call. numpy's and
    scipy's calls compute what spatium's do (`check_cases`)."""
    import numpy as np

    from spatium import VecList

    vl = VecList(a)
    o, on, q, r = operands()
    cases = [
        {"operation": NORMALIZE, "library": SPATIUM, "expression": "vl.normalize()", "call": lambda: vl.normalize()},
        {"operation": NORMALIZE, "library": NUMPY, "expression": "a / np.linalg.norm(a, axis=1)[:, None]",
         "call": lambda: a / np.linalg.norm(a, axis=1)[:, None]},
        {"operation": NEAREST, "library": SPATIUM, "expression": "vl.minimum_distance_to(o, 1)",
         "call": lambda: vl.minimum_distance_to(o, 1)},
        {"operation": NEAREST, "library": NUMPY, "expression": "((a - o) ** 2).sum(axis=1).argmin()",
         "call": lambda: int(((a - on) ** 2).sum(axis=1).argmin())},
        {"operation": ROTATE, "library": SPATIUM, "expression": "vl.rotate(q) (in place)",
         "call": lambda: vl.rotate(q)},
        {"operation": ROTATE, "library": NUMPY, "expression": "a @ R.T", "call": lambda: a @ r.T},
        {"operation": IMPORT, "library": SPATIUM, "expression": "VecList(a)", "call": lambda: VecList(a)},
        {"operation": IMPORT, "library": NUMPY, "expression": "np.array(a)", "call": lambda: np.array(a)},
    ]
    if scipy_version():
        from scipy.spatial.distance import cdist
        from scipy.spatial.transform import Rotation

        rot = Rotation.from_matrix(r)
        cases.insert(4, {"operation": NEAREST, "library": SCIPY, "expression": "cdist(a, [o], 'sqeuclidean').argmin()",
                         "call": lambda: int(cdist(a, on[None], "sqeuclidean").argmin())})
        cases.insert(7, {"operation": ROTATE, "library": SCIPY, "expression": "Rotation.from_matrix(R).apply(a)",
                         "call": lambda: rot.apply(a)})
    return cases


def operands():
    """o as a Vec3d and as an array, the quaternion q, and R, the matrix that
    rotate(q) applies to a column vector."""
    import numpy as np

    from spatium import AngleRadians, Quat, Vec3d

    q = Quat.from_axis_angle(Vec3d(0.0, 0.0, 1.0), AngleRadians(0.3))
    return Vec3d(0.5, -1.0, 2.0), np.array([0.5, -1.0, 2.0]), q, np.array(q.to_rotation_matrix()).T


def check_cases() -> None:
    """numpy's and scipy's calls of the ticker table give spatium's answers,
    on a small array (else the comparison means nothing)."""
    import numpy as np

    from spatium import VecList

    a = data(1000, seed=1)
    o, _, q, _ = operands()
    vl = VecList(a)
    rotated = VecList(a)
    rotated.rotate(q)
    ours = {NORMALIZE: np.asarray(vl.normalize()), NEAREST: vl.minimum_distance_to(o, 1)[0],
            ROTATE: np.asarray(rotated), IMPORT: np.asarray(vl)}
    for case in ticker_cases(a):
        if case["library"] == SPATIUM:
            continue
        theirs = case["call"]()
        if case["operation"] == NEAREST:
            same = theirs == ours[NEAREST]
        elif case["operation"] == IMPORT:
            same = np.array_equal(theirs, ours[IMPORT])
        else:
            same = np.allclose(theirs, ours[case["operation"]], rtol=1e-12, atol=1e-12)
        if not same:
            raise AssertionError(f"{case['operation']}: `{case['expression']}` ({case['library']}) "
                                 "differs from spatium")


def measure_ticker(n: int, seconds: float, rounds: int) -> dict[str, object]:
    """The ticker beside each working thread (and beside nothing), the
    configurations in turns, `rounds` rounds of about `seconds` each."""
    check_cases()
    cases = [{"operation": IDLE, "library": "", "expression": "", "call": None}] + ticker_cases(data(n))
    for case in cases:          # a first call of each: the pool's threads, numpy's first pages
        if case["call"]:
            case["call"]()
    gathered = [{"late": [], "span": 0.0, "calls": []} for _ in cases]
    for _ in range(rounds):
        for case, into in zip(cases, gathered):
            got = beside(case["call"], seconds)
            into["late"] += got["late"]
            into["span"] += got["span"]
            into["calls"] += got["calls"]
    rows = []
    for case, got in zip(cases, gathered):
        calls = got["calls"]
        rows.append({"operation": case["operation"], "library": case["library"], "expression": case["expression"],
                     "ticks": len(got["late"]), "ticks_per_s": len(got["late"]) / got["span"],
                     "lateness_ms": quantiles(got["late"]),
                     "calls_per_s": len(calls) / sum(calls) if calls else None,
                     "call_ms": quantiles(calls) if calls else None})
    return {"n": n, "seconds": seconds, "rounds": rounds, "switch_interval": sys.getswitchinterval(),
            "scipy": scipy_version(), "blas": blas_libraries(), "rows": rows}


# ---- eight threads against one ---------------------------------------------------

def throughput_cases(n: int, threads: int) -> list[dict[str, object]]:
    """Each workload: its name, library, kind, the least bytes one of its
    calls must move (each element read or written once per operation), and
    per thread the call on that thread's own data."""
    import numpy as np

    from spatium import VecList

    arrays = [data(n, seed=k) for k in range(threads)]
    lists = [VecList(a) for a in arrays]
    o, on, q, r = operands()
    row = 24 * n
    # normalize reads and writes n rows, rotate reads and writes them in place
    # (numpy's writes a new array), the search reads them.
    work_bytes = 5 * row

    def spatium(vl: VecList) -> Callable[[], object]:
        def work() -> None:
            vl.normalize()
            vl.rotate(q)
            vl.minimum_distance_to(o, 1)
        return work

    def numpy(a: np.ndarray) -> Callable[[], object]:
        def work() -> None:
            a / np.linalg.norm(a, axis=1)[:, None]
            a @ r.T
            ((a - on) ** 2).sum(axis=1).argmin()
        return work

    cases = [
        {"workload": "normalize, rotate, nearest", "library": SPATIUM, "kind": WORK, "bytes": work_bytes,
         "calls": [spatium(vl) for vl in lists]},
        {"workload": "normalize, rotate, nearest", "library": NUMPY, "kind": WORK, "bytes": work_bytes,
         "calls": [numpy(a) for a in arrays]},
    ]
    if scipy_version():
        from scipy.spatial.distance import cdist
        from scipy.spatial.transform import Rotation

        rot = Rotation.from_matrix(r)

        def with_scipy(a: np.ndarray) -> Callable[[], object]:
            def work() -> None:
                a / np.linalg.norm(a, axis=1)[:, None]
                rot.apply(a)
                cdist(a, on[None], "sqeuclidean").argmin()
            return work

        cases.append({"workload": "normalize (numpy), rotate, nearest (scipy)", "library": "numpy + scipy",
                      "kind": WORK, "bytes": work_bytes, "calls": [with_scipy(a) for a in arrays]})
    cases += [
        {"workload": f"copy: a.copy() ({row / 1e6:g} MB)", "library": NUMPY, "kind": BOUND, "bytes": 2 * row,
         "calls": [a.copy for a in arrays]},
        {"workload": "copy: v * 1.0", "library": SPATIUM, "kind": BOUND, "bytes": 2 * row,
         "calls": [(lambda vl=vl: vl * 1.0) for vl in lists]},
    ]
    return cases


def measure_throughput(n: int, threads: int, seconds: float, rounds: int) -> dict[str, object]:
    """Calls per second of each workload on one thread and on `threads`
    threads, each on data of its own; one thread and many take turns, and
    the workloads take turns, `rounds` rounds; the best round of each."""
    cases = throughput_cases(n, threads)
    for case in cases:
        for call in case["calls"]:
            call()
    best = [{"one": 0.0, "many": 0.0} for _ in cases]
    for _ in range(rounds):
        for case, into in zip(cases, best):
            calls = case["calls"]
            into["one"] = max(into["one"], pace([lambda c=calls[0]: c], seconds))
            into["many"] = max(into["many"], pace([lambda c=c: c for c in calls], seconds))
    rows = [{"workload": c["workload"], "library": c["library"], "kind": c["kind"], "bytes": c["bytes"],
             "one_per_s": b["one"], "many_per_s": b["many"]} for c, b in zip(cases, best)]
    return {"n": n, "threads": threads, "seconds": seconds, "rounds": rounds, "scipy": scipy_version(),
            "blas": blas_libraries(), "rows": rows}


# ---- scalar loops on many threads ------------------------------------------------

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
        proc = subprocess.run([python, "-c", "import json, sys; sys.path.insert(0, sys.argv[1]); import threads; "
                                             "print(json.dumps(threads.interpreter()))", here],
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
        run = run_worker("threads.py", ["--worker", "scalar", "--library", library, "--counts",
                                        ",".join(map(str, counts)), "--seconds", str(seconds),
                                        "--rounds", str(rounds)], python=python)
        if run is not None:
            runs.append(run)
    return {"python": python, "interpreter": described, "runs": runs}


# ---- the suite ------------------------------------------------------------------

def ft_python_given(argument: str | None = None) -> str | None:
    return argument or os.environ.get(ENV_FT_PYTHON) or None


def measure(quick: bool = False, ft_python: str | None = None) -> dict[str, object]:
    """The whole suite: about three minutes on 15 cores here (a minute more
    with a free-threaded interpreter), or under a minute with `quick`."""
    cores = len(os.sched_getaffinity(0))
    counts = scalar_counts(cores)
    ft = ft_python_given(ft_python)
    if ft:
        describe(ft)    # before the long measurements: an interpreter given must run
    ticker_args = (["--n", "1000000", "--seconds", "0.3", "--rounds", "2"] if quick else
                   ["--n", str(TICKER_N), "--seconds", "1.0", "--rounds", "3"])
    throughput_args = (["--n", "100000", "--seconds", "0.2", "--rounds", "2"] if quick else
                       ["--n", str(THROUGHPUT_N), "--seconds", "1.0", "--rounds", "3"])
    seconds, rounds = (0.05, 2) if quick else (0.2, 3)
    result: dict[str, object] = {
        "cores": cores,
        "ticker": run_worker("threads.py", ["--worker", "ticker", *ticker_args]),
        "throughput": run_worker("threads.py", ["--worker", "throughput", "--threads", str(THREADS),
                                                *throughput_args]),
        "scalar": [measure_scalar(sys.executable, counts, seconds, rounds)],
        "counts": counts,
    }
    if ft and os.path.realpath(ft) != os.path.realpath(sys.executable):
        result["scalar"].append(measure_scalar(ft, counts, seconds, rounds))
    return result


def ticker_table(result: dict[str, object]) -> Table:
    r = result["ticker"]
    t = Table(f"A 1 ms ticker beside a thread running one operation on n = {r['n']:,} in a loop: lateness in ms",
              ["operation", "library", "expression", "p50", "p99", "max", "ticks/s",
               "the other thread's calls: per s", "ms, p50", "ms, max"],
              ["", "", "", ".3f", ".3f", ".1f", ",.0f", ",.1f", ",.1f", ",.1f"])
    for row in r["rows"]:
        late, call = row["lateness_ms"], row["call_ms"] or {}
        t.rows.append([row["operation"], row["library"], f"`{row['expression']}`" if row["expression"] else "",
                       late["p50"], late["p99"], late["max"], row["ticks_per_s"], row["calls_per_s"],
                       call.get("p50"), call.get("max")])
    t.notes.append(f"Lateness: the time `time.sleep({TICK:g})` took, the interpreter's lock taken back, less "
                   f"{TICK * 1e3:g} ms; gathered over {r['rounds']} turns of {r['seconds']:g} s each. The "
                   f"interpreter's switch interval: {r['switch_interval'] * 1e3:g} ms. "
                   + ("scipy is not installed: no scipy rows." if not r["scipy"] else f"scipy {r['scipy']}."))
    return t


def throughput_table(result: dict[str, object]) -> Table:
    r = result["throughput"]
    t = Table(f"{r['threads']} threads against 1, each thread on n = {r['n']:,} of its own: calls per second",
              ["workload", "library", "1 thread", f"{r['threads']} threads", "ratio", "GB/s on 1 thread",
               f"GB/s on {r['threads']}"],
              ["", "", ",.1f", ",.1f", ".2f", ".1f", ".1f"])
    for row in r["rows"]:
        t.rows.append([row["workload"], row["library"], row["one_per_s"], row["many_per_s"],
                       row["many_per_s"] / row["one_per_s"], row["one_per_s"] * row["bytes"] / 1e9,
                       row["many_per_s"] * row["bytes"] / 1e9])
    t.notes.append("GB/s: the least bytes a call must move (each element read or written once per operation: "
                   f"{r['n'] * 24 * 5 / 1e6:g} MB for the three operations, twice the array for a copy) times "
                   "calls per second. numpy's expressions move more, through their temporary arrays. "
                   "BLAS: " + (", ".join(os.path.basename(b) for b in r["blas"]) or "none mapped") + ".")
    return t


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


def tables(result: dict[str, object]) -> list[Table]:
    return [ticker_table(result), throughput_table(result), scalar_table(result)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and short turns")
    parser.add_argument("--ft-python", help=f"a free-threaded interpreter for the scalar loops "
                                            f"(default: ${ENV_FT_PYTHON})")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    parser.add_argument("--worker", choices=["ticker", "throughput", "scalar"], help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=THREADS, help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--library", help=argparse.SUPPRESS)
    parser.add_argument("--counts", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker == "ticker":
        print(json.dumps(measure_ticker(args.n, args.seconds, args.rounds)))
        return
    if args.worker == "throughput":
        print(json.dumps(measure_throughput(args.n, args.threads, args.seconds, args.rounds)))
        return
    if args.worker == "scalar":
        counts = [int(c) for c in args.counts.split(",")]
        print(json.dumps(measure_scalar_here(args.library, counts, args.seconds, args.rounds)))
        return
    result = measure(args.quick, args.ft_python)
    print(json.dumps(result) if args.json else "\n\n".join(t.text() for t in tables(result)))


if __name__ == "__main__":
    main()
