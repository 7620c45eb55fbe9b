"""Eight threads against one beside each other: each thread on a list of
its own (10**6 elements) runs normalize, rotate and the nearest-point search
in a loop, against one thread doing the same, numpy's (and scipy's) same
work beside spatium's; with eight threads of plain copies beside them as the
machine's memory-bandwidth bound. The process's page faults and CPU time
over each timed window give the fresh pages a call takes and the cores the
threads keep busy. One thread and many, and the workloads, take turns; the
best round of each is kept.

The measurement, its worker process and its table live here; the suite that
runs it is threads.py, its targets and plots suites/threads.py.

    python benchmarks/throughput.py [--n N] [--threads K] [--seconds S] [--rounds R]     (prints JSON)
"""

from __future__ import annotations

import argparse
import json
import os
import resource
from collections.abc import Callable

from harness import Table
from threaded import NUMPY, SPATIUM, blas_libraries, data, operands, pace, scipy_version

THROUGHPUT_N = 1_000_000
THREADS = 8
# The throughput workloads; the bounds are plain copies.
WORK, BOUND = "work", "bound"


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=THROUGHPUT_N)
    parser.add_argument("--threads", type=int, default=THREADS)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(json.dumps(measure_throughput(args.n, args.threads, args.seconds, args.rounds)))


if __name__ == "__main__":
    main()
