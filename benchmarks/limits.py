"""Limit kernels: how close the whole-list operations come to the memory
bandwidth of a plain copy, measured side by side in one process.

A copy of an (n, 3) float64 array into an array that is already mapped,
shared out over as many threads as the pool has (numpy's np.copyto releases
the interpreter), is the bound: every operation reads its input and writes
its result once. Beside it, the same threaded copy into a freshly allocated
array (whose pages the kernel must map and zero on first touch),
numpy's single-thread a.copy(), spatium's own copy-like map `v * 1.0`, and
the operations. Bandwidth counts the bytes read plus the bytes written.
Also the round trip numpy -> VecList -> normalize -> numpy against numpy's
own expression, and the maps beside numexpr's on as many threads (where
numexpr is installed), timed in the same turns.

    python benchmarks/limits.py [--sizes 10000000,100000000] [--json]   (report.py --only limits)
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from batch import numexpr_cases, numexpr_version
from harness import Table, best_in_turns, options, show
from spatium import AngleRadians, Quat, Vec3d, VecList

SIZES = [1_000_000, 10_000_000, 100_000_000]
ROUNDS = 7
BUDGET = 0.05
ROUND_TRIP_AT = 1_000_000
TARGET = 0.85  # of the mapped-buffer copy's bandwidth, from 10^7 up
ROUND_TRIP_TARGET = 8.0

MAPPED = "copy into a mapped array (numpy, threads)"
PEER = "numexpr: "
# The maps of the table, each under the label batch.py gives it too, which
# names its numexpr counterpart there.
MAPS = ("v * 2.0", "v + o", "normalize()", "cross(o)", "rotate(q) in place")
FRESH = "copy into a new array (numpy, threads)"


def threaded_copy(pool: ThreadPoolExecutor, threads: int, out: np.ndarray, a: np.ndarray) -> None:
    bounds = np.linspace(0, len(a), threads + 1, dtype=np.int64)
    list(pool.map(lambda i: np.copyto(out[bounds[i]:bounds[i + 1]], a[bounds[i]:bounds[i + 1]]), range(threads)))


def measure(sizes: list[int], rounds: int = ROUNDS, budget: float = BUDGET) -> dict[str, object]:
    threads = len(os.sched_getaffinity(0))
    o = Vec3d(0.5, -1.0, 2.0)
    q = Quat.from_axis_angle(Vec3d(1.0, 2.0, 3.0), AngleRadians(1e-9))
    out: dict[str, object] = {"threads": threads, "numexpr": numexpr_version(), "sizes": {}}
    with ThreadPoolExecutor(threads) as pool:
        for n in sizes:
            a = np.random.default_rng(n).uniform(-10, 10, size=(n, 3))
            vl = VecList(a)
            mapped = np.empty_like(a)
            mapped[:] = 0.0

            def fresh() -> np.ndarray:
                b = np.empty_like(a)
                threaded_copy(pool, threads, b, a)
                return b

            cases = [
                (MAPPED, lambda: threaded_copy(pool, threads, mapped, a)),
                (FRESH, fresh),
                ("a.copy() (numpy, 1 thread)", lambda: a.copy()),
                ("v * 1.0", lambda: vl * 1.0),
                ("v * 2.0", lambda: vl * 2.0),
                ("v + o", lambda: vl + o),
                ("normalize()", lambda: vl.normalize()),
                ("cross(o)", lambda: vl.cross(o)),
                ("rotate(q) in place", lambda: vl.rotate(q)),
            ]
            peers = numexpr_cases(a)
            cases += [(PEER + label, peers[label]) for label in MAPS if label in peers]
            times = best_in_turns([f for _, f in cases], rounds if n < 100_000_000 else 3, budget)
            out["sizes"][str(n)] = [{"operation": label, "us": t * 1e6, "gbps": 2 * 24 * n / t / 1e9}
                                    for (label, _), t in zip(cases, times)]
            del a, vl, mapped
        if ROUND_TRIP_AT:
            a = np.random.default_rng(1).uniform(-10, 10, size=(ROUND_TRIP_AT, 3))
            ours, theirs = best_in_turns(
                [lambda: np.asarray(VecList(a).normalize()), lambda: a / np.sqrt((a * a).sum(1))[:, None]],
                rounds * 2, budget)
            out["round_trip"] = {"n": ROUND_TRIP_AT, "spatium_us": ours * 1e6, "numpy_us": theirs * 1e6}
    return out


def tables(result: dict[str, object]) -> list[Table]:
    out = []
    for n, rows in result["sizes"].items():
        bound = next(r["gbps"] for r in rows if r["operation"] == MAPPED)
        t = Table(f"n = {int(n):,}: GB/s read + written, beside a copy into a mapped array "
                  f"({result['threads']} threads)", ["operation", "ms", "GB/s", "of the mapped copy", "goal"],
                  ["", ",.2f", ".1f", ".2f", ""])
        for r in rows:
            if r["operation"].startswith(PEER):
                continue
            checked = int(n) >= 10_000_000 and not r["operation"].startswith(("copy", "a.copy"))
            goal = ("met" if r["gbps"] / bound >= TARGET else "MISSED") if checked else ""
            t.rows.append([r["operation"], r["us"] / 1e3, r["gbps"], r["gbps"] / bound, goal])
        t.notes.append(f"Goal: {TARGET:.2f} of the mapped copy's bandwidth from 10^7 elements up. "
                       "Each operation reads 24 bytes and writes 24 bytes per element.")
        out.append(t)
        peers = {r["operation"][len(PEER):]: r for r in rows if r["operation"].startswith(PEER)}
        if peers:
            ours = {r["operation"]: r for r in rows}
            t = Table(f"n = {int(n):,}: beside numexpr {result.get('numexpr')} ({result['threads']} threads each)",
                      ["operation", "spatium ms", "numexpr ms", "numexpr / spatium", "ahead of numexpr"],
                      ["", ",.2f", ",.2f", ".2f", ""])
            for label, peer in peers.items():
                ratio = peer["us"] / ours[label]["us"]
                t.rows.append([label, ours[label]["us"] / 1e3, peer["us"] / 1e3, ratio, "met" if ratio > 1 else "MISSED"])
            t.notes.append("numexpr evaluates the same maps as expressions over the array and its columns "
                           "(benchmarks/batch.py), each into a new (n, 3) array; rotate in place against "
                           "numexpr's rotation into a new array.")
            out.append(t)
    rt = result.get("round_trip")
    if rt:
        t = Table(f"n = {rt['n']:,}: numpy -> VecList -> normalize -> numpy", ["route", "µs", "numpy / spatium"],
                  ["", ",.1f", ".1f"])
        t.rows.append(["VecList(a).normalize(), np.asarray", rt["spatium_us"], rt["numpy_us"] / rt["spatium_us"]])
        t.rows.append(["a / np.sqrt((a * a).sum(1))[:, None]", rt["numpy_us"], 1.0])
        t.notes.append(f"Goal: {ROUND_TRIP_TARGET:.0f}x numpy's expression "
                       f"({'met' if rt['numpy_us'] / rt['spatium_us'] >= ROUND_TRIP_TARGET else 'MISSED'}).")
        out.append(t)
    return out


def main() -> None:
    args = options(__doc__, sizes=(), rounds=ROUNDS)
    result = measure(args.sizes or SIZES, args.rounds)
    show(result, args.json, lambda: tables(result))


if __name__ == "__main__":
    main()
