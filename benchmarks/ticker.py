"""The ticker beside other Python threads: a thread that sleeps 1 ms in a
loop and records how late each wake-up is, beside a second thread that runs
one whole-list operation on 10**7 elements in a loop (and beside nothing, for
the sleep's own lateness), spatium's calls beside numpy's and scipy's that
compute the same. Two controls tell the interpreter's share of the lateness
from the machine's: the same ticker in a process of its own (no interpreter
lock in common) beside spatium's normalize() loop in this process, and beside
nothing; and the ticker in this process beside a peer that keeps every core
busy too, a thread per core of numpy's `a.copy()`, which releases the lock
inside each copy. The configurations take turns, several rounds, and the
lateness is gathered over all of them.

The measurement, its worker process and its table live here; the suite that
runs it is threads.py, its targets and plots suites/threads.py.

    python benchmarks/ticker.py [--n N] [--seconds S] [--rounds R]     (prints JSON)
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import sys
import threading
import time
from collections.abc import Callable

from harness import Table, run_worker
from threaded import NUMPY, SCIPY, SPATIUM, blas_libraries, data, operands, scipy_version

# The ticker's period, and the quantiles of its lateness that are kept.
TICK = 0.001
QUANTILES = {"p50": 0.5, "p90": 0.9, "p99": 0.99, "p99.9": 0.999, "max": 1.0}
TICKER_N = 10_000_000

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
    return run_worker("ticker.py", ["--tick", "--seconds", str(seconds)])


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=TICKER_N)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tick", action="store_true", help=argparse.SUPPRESS)  # the ticker in a process of its own
    args = parser.parse_args()
    print(json.dumps(tick_here(args.seconds) if args.tick else measure_ticker(args.n, args.seconds, args.rounds)))


if __name__ == "__main__":
    main()
