"""spatium beside other Python threads, each measurement beside numpy's (and
scipy's, where it has the operation) in the same run:

- ticker: a thread that sleeps 1 ms in a loop and records how late each
  wake-up is, beside a second thread that runs one whole-list operation on
  10**7 elements in a loop (and beside nothing, for the sleep's own lateness).
  Two controls tell the interpreter's share of the lateness from the
  machine's: the same ticker in a process of its own (no interpreter lock in
  common) beside spatium's normalize() loop in this process, and beside
  nothing; and the ticker in this process beside a peer that keeps every core
  busy too, a thread per core of numpy's `a.copy()`, which releases the lock
  inside each copy;
- throughput: eight threads, each on a list of its own (10**6 elements)
  running normalize, rotate and the nearest-point search in a loop, against
  one thread doing the same; with eight threads of plain copies beside it as
  the machine's memory-bandwidth bound. The process's page faults and CPU
  time over each timed window give the fresh pages a call takes and the
  cores the threads keep busy;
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
import resource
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
# The ticker's controls, by the "control" field of their rows: the ticker in
# a process of its own beside nothing and beside spatium's normalize() loop
# in this process, and the ticker in this process beside a thread per core of
# numpy's copies of an array of PEER_N rows each.
AWAY_IDLE, AWAY, ALL_CORES = "away, beside nothing", "away, beside normalize()", "all cores"
PEER_N = 1_000_000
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

def pace(factories: list[Callable[[], Callable[[], object]]], seconds: float,
         usage: dict[str, float] | None = None) -> float:
    """Calls per second of all threads together: thread k calls the work that
    factories[k]() returns (made on thread k, so that the thread owns it) in a
    loop, all threads released together, for a window of about `seconds`.
    A call counts by the share of its time that falls in the window, so
    neither a thread that starts late nor a long call cut by the window's end
    is miscounted. With `usage`, the process's page faults (minor, major) and
    its user and kernel CPU seconds over the window (every thread of the
    process, the pool's included) go there, with the calls counted."""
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
    before, huge_before = resource.getrusage(resource.RUSAGE_SELF), huge_page_faults()
    opened = time.perf_counter()
    time.sleep(seconds)
    closed = time.perf_counter()
    after, huge_after = resource.getrusage(resource.RUSAGE_SELF), huge_page_faults()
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
    if usage is not None:
        usage.update(calls=calls, seconds=closed - opened, minflt=after.ru_minflt - before.ru_minflt,
                     majflt=after.ru_majflt - before.ru_majflt, utime=after.ru_utime - before.ru_utime,
                     stime=after.ru_stime - before.ru_stime,
                     huge_faults_machine=None if huge_before is None else huge_after - huge_before)
    return calls / (closed - opened)


def huge_page_faults() -> int | None:
    """The faults that the whole machine (not only this process) has served
    with a 2 MiB page since it started (None where the kernel does not say):
    over a window, an upper bound for this process's."""
    try:
        with open("/proc/vmstat") as f:
            for line in f:
                name, value = line.split()
                if name == "thp_fault_alloc":
                    return int(value)
    except OSError:
        pass
    return None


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


def beside(works: list[Callable[[], object]], seconds: float, away: bool = False) -> dict[str, object]:
    """The ticker for about `seconds` beside a thread per entry of `works`
    that calls it in a loop (or beside nothing): the ticker's lateness and
    its span, and the working threads' call times. With `away` the ticker
    runs in a process of its own (`tick_away`), started once the working
    threads run and ending before they stop."""
    stop = threading.Event()
    late: list[float] = []
    span: list[float] = []
    calls: list[list[float]] = [[] for _ in works]

    def worker(work: Callable[[], object], times: list[float]) -> None:
        clock = time.perf_counter
        while not stop.is_set():
            start = clock()
            work()
            times.append(clock() - start)

    threads = [] if away else [threading.Thread(target=ticker, args=(stop, late, span))]
    threads += [threading.Thread(target=worker, args=(work, times)) for work, times in zip(works, calls)]
    for t in threads:
        t.start()
    before = resource.getrusage(resource.RUSAGE_SELF)
    try:
        if away:
            got = tick_away(seconds)
            late, span = got["late"], [got["span"]]
        else:
            time.sleep(seconds)
    finally:
        stop.set()
        for t in threads:
            t.join()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before.ru_minflt
    return {"late": late, "span": span[0], "calls": [c for times in calls for c in times],
            "workers": len(works), "faults": faults}


def tick_away(seconds: float) -> dict[str, object]:
    """The ticker for about `seconds` in a new interpreter process of its
    own, which imports neither spatium nor numpy: its lateness and span."""
    return run_worker("threads.py", ["--worker", "tick", "--seconds", str(seconds)])


def tick_here(seconds: float) -> dict[str, object]:
    """The ticker alone in this process for about `seconds` (the worker of
    `tick_away`)."""
    return beside([], seconds)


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


def blas_threads() -> int:
    """How many threads this process gains from a 512 x 512 matrix product:
    0 where numpy's BLAS runs on the calling thread alone, so that no matrix
    product can be the peer that keeps every core busy."""
    import numpy as np

    def count() -> int:
        return len(os.listdir("/proc/self/task"))

    before = count()
    m = np.ones((512, 512))
    for _ in range(3):
        m @ m
    return count() - before


def control_cases(a, cores: int) -> list[dict[str, object]]:
    """The ticker's controls (see AWAY_IDLE, AWAY, ALL_CORES): spatium's
    normalize() loop on the rows of `a` beside a ticker in another process,
    that ticker beside nothing, and the ticker here beside `cores` threads of
    numpy's copies, each of an array of its own."""
    import numpy as np

    from spatium import VecList

    vl = VecList(a)
    copies = [data(PEER_N, seed=k) for k in range(cores)]
    return [
        {"operation": "nothing, the ticker in another process", "library": "", "expression": "",
         "control": AWAY_IDLE, "away": True, "calls": []},
        {"operation": f"{NORMALIZE}, the ticker in another process", "library": SPATIUM,
         "expression": "vl.normalize()", "control": AWAY, "away": True, "calls": [lambda: vl.normalize()]},
        {"operation": f"every core busy: {cores} threads of a copy of {PEER_N:,} rows each", "library": NUMPY,
         "expression": "a.copy()", "control": ALL_CORES, "away": False, "calls": [c.copy for c in copies]},
    ]


def measure_ticker(n: int, seconds: float, rounds: int) -> dict[str, object]:
    """The ticker beside each working thread (and beside nothing), and its
    controls; the configurations in turns, `rounds` rounds of about
    `seconds` each."""
    check_cases()
    cores = len(os.sched_getaffinity(0))
    a = data(n)
    cases = [{"operation": IDLE, "library": "", "expression": "", "call": None}] + ticker_cases(a)
    for case in cases:
        call = case.pop("call")
        case.update(control=None, away=False, calls=[call] if call else [])
    cases += control_cases(a, cores)
    for case in cases:          # a first call of each: the pool's threads, numpy's first pages
        for call in case["calls"]:
            call()
    gathered = [{"late": [], "span": 0.0, "calls": [], "faults": 0} for _ in cases]
    for _ in range(rounds):
        for case, into in zip(cases, gathered):
            got = beside(case["calls"], seconds, away=case["away"])
            for key in into:
                into[key] += got[key]
    rows = []
    for case, got in zip(cases, gathered):
        calls, workers = got["calls"], len(case["calls"])
        rows.append({"operation": case["operation"], "library": case["library"], "expression": case["expression"],
                     "control": case["control"], "ticker": "another process" if case["away"] else "this process",
                     "workers": workers, "ticks": len(got["late"]), "ticks_per_s": len(got["late"]) / got["span"],
                     "lateness_ms": quantiles(got["late"]),
                     # All working threads together: each runs its calls back to back.
                     "calls_per_s": workers * len(calls) / sum(calls) if calls else None,
                     "call_ms": quantiles(calls) if calls else None,
                     # This process's page faults per working call, over the turns.
                     "faults_per_call": got["faults"] / len(calls) if calls else None})
    return {"n": n, "seconds": seconds, "rounds": rounds, "switch_interval": sys.getswitchinterval(),
            "cores": cores, "peer_n": PEER_N, "scipy": scipy_version(), "blas": blas_libraries(),
            "blas_threads": blas_threads(), "rows": rows}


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
    best = [{"one": 0.0, "many": 0.0, "one_usage": {}, "many_usage": {}} for _ in cases]
    for _ in range(rounds):
        for case, into in zip(cases, best):
            calls = case["calls"]
            for key, factories in (("one", [lambda c=calls[0]: c]), ("many", [lambda c=c: c for c in calls])):
                usage: dict[str, float] = {}
                rate = pace(factories, seconds, usage)
                if rate > into[key]:
                    into[key], into[f"{key}_usage"] = rate, usage
    rows = [{"workload": c["workload"], "library": c["library"], "kind": c["kind"], "bytes": c["bytes"],
             "one_per_s": b["one"], "many_per_s": b["many"],
             # Over the best round's window: the process's page faults and
             # kernel CPU time per call, and the cores its threads kept busy.
             "one_faults_per_call": per_call(b["one_usage"], "minflt"),
             "many_faults_per_call": per_call(b["many_usage"], "minflt"),
             "one_kernel_ms_per_call": 1e3 * per_call(b["one_usage"], "stime"),
             "many_kernel_ms_per_call": 1e3 * per_call(b["many_usage"], "stime"),
             "one_cores_busy": cores_busy(b["one_usage"]), "many_cores_busy": cores_busy(b["many_usage"]),
             # At most this many of a call's faults were of 2 MiB pages.
             "one_huge_faults_per_call": per_call(b["one_usage"], "huge_faults_machine"),
             "many_huge_faults_per_call": per_call(b["many_usage"], "huge_faults_machine")}
            for c, b in zip(cases, best)]
    return {"n": n, "threads": threads, "seconds": seconds, "rounds": rounds, "scipy": scipy_version(),
            "blas": blas_libraries(), "page_bytes": resource.getpagesize(), "rows": rows}


def per_call(usage: dict[str, float], key: str) -> float | None:
    return None if usage[key] is None else usage[key] / usage["calls"]


def cores_busy(usage: dict[str, float]) -> float:
    """The process's CPU seconds (user and kernel, every thread's) per second
    of the window: how many cores its threads kept busy, on average."""
    return (usage["utime"] + usage["stime"]) / usage["seconds"]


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
    """The whole suite: about three and a half minutes on 15 cores here (a
    minute more with a free-threaded interpreter), or under a minute with
    `quick`."""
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
    # The machine's load average (1, 5, 15 minutes) as the suite starts and
    # ends: other processes' work takes cores from every configuration.
    loads = [os.getloadavg()]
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
    loads.append(os.getloadavg())
    result["load_average"] = loads
    return result


def ticker_table(result: dict[str, object]) -> Table:
    r = result["ticker"]
    t = Table(f"A 1 ms ticker beside a thread running one operation on n = {r['n']:,} in a loop: lateness in ms",
              ["operation", "library", "expression", "p50", "p99", "max", "ticks/s",
               "the other threads' calls: per s", "ms, p50", "ms, max"],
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
    if any(row.get("control") for row in r["rows"]):
        blas = ", ".join(os.path.basename(b) for b in r["blas"]) or "none mapped"
        t.notes.append(
            "The last rows are controls. \"The ticker in another process\": the same ticker in a new "
            "interpreter process that imports neither spatium nor numpy, so that it shares no interpreter's "
            "lock with the working thread, which runs in this process; it shows what the machine's scheduling "
            f"alone does to a woken thread. \"Every core busy\": the ticker in this process beside "
            f"{r['cores']} threads (one per core) of numpy's single-thread `a.copy()`, each of an array of "
            f"{r['peer_n']:,} rows of its own; numpy releases the interpreter's lock inside each copy and "
            "takes it between copies, as spatium's calls do around their pool work; its calls per second "
            f"are all {r['cores']} threads' together. numpy's BLAS here ({blas}) "
            + ("starts no thread for a 512 × 512 matrix product: it runs on the calling thread alone, so a "
               "matrix product could not be that peer." if r["blas_threads"] == 0 else
               f"starts {r['blas_threads']} threads for a 512 × 512 matrix product."))
    return t


def throughput_table(result: dict[str, object]) -> Table:
    r = result["throughput"]
    many = r["threads"]
    usage = "one_faults_per_call" in r["rows"][0]
    t = Table(f"{many} threads against 1, each thread on n = {r['n']:,} of its own: calls per second",
              ["workload", "library", "1 thread", f"{many} threads", "ratio", "GB/s on 1 thread", f"GB/s on {many}"]
              + (["page faults per call, 1 thread", f"page faults per call, {many}", "cores busy, 1 thread",
                  f"cores busy, {many}"] if usage else []),
              ["", "", ",.1f", ",.1f", ".2f", ".1f", ".1f"] + (["", "", ".1f", ".1f"] if usage else []))
    for row in r["rows"]:
        t.rows.append([row["workload"], row["library"], row["one_per_s"], row["many_per_s"],
                       row["many_per_s"] / row["one_per_s"], row["one_per_s"] * row["bytes"] / 1e9,
                       row["many_per_s"] * row["bytes"] / 1e9]
                      + ([faults_cell(row, "one"), faults_cell(row, "many"), row["one_cores_busy"],
                          row["many_cores_busy"]] if usage else []))
    t.notes.append("GB/s: the least bytes a call must move (each element read or written once per operation: "
                   f"{r['n'] * 24 * 5 / 1e6:g} MB for the three operations, twice the array for a copy) times "
                   "calls per second. numpy's expressions move more, through their temporary arrays. "
                   "BLAS: " + (", ".join(os.path.basename(b) for b in r["blas"]) or "none mapped") + ".")
    if usage:
        row_bytes = r["n"] * 24
        huge = (f" (about {row_bytes / (2 << 20):.0f} where the kernel gives 2 MiB pages, which spatium asks "
                "for on arrays of 4 MiB and more, and as many small faults as the array's unaligned ends take)"
                if row_bytes >= 4 << 20 else "")
        t.notes.append(f"Page faults: the process's minor faults (`getrusage`: every thread's, the pool's workers "
                       f"included) over the best round's timed window, divided by the calls counted in it. An "
                       f"array of {row_bytes / 1e6:g} MB that comes fresh from the kernel takes "
                       f"{row_bytes / r['page_bytes']:,.0f} faults of {r['page_bytes'] // 1024} KiB pages{huge}; a "
                       "block the allocator kept from an earlier call takes none. In brackets: at most that many "
                       "of them were of 2 MiB pages (the whole machine's count of such faults over the window, "
                       "other processes' included). Cores busy: the process's CPU "
                       "time, user and kernel, per second of the same window (a pool worker that waits for work "
                       "spins for a while first, and counts as busy meanwhile).")
    return t


def faults_cell(row: dict[str, object], which: str) -> str:
    """Page faults per call, with the bound on its 2 MiB ones where known."""
    faults, huge = row[f"{which}_faults_per_call"], row.get(f"{which}_huge_faults_per_call")
    return f"{faults:,.1f}" + ("" if huge is None else f" (≤ {min(huge, faults):,.1f})")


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
    parser.add_argument("--worker", choices=["ticker", "tick", "throughput", "scalar"], help=argparse.SUPPRESS)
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
    if args.worker == "tick":
        print(json.dumps(tick_here(args.seconds)))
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
