"""Limit kernels: how close the whole-list operations come to the memory
bandwidth of this machine, measured side by side in one process.

The bound is a C reference built for the machine (benchmarks/reference.c):
a copy of an (n, 3) float64 array into an array that is already mapped, on
persistent threads, as many as the pool has, taking 512 KiB chunks from a
shared counter, with non-temporal stores; and a read pass over the array
on the same threads, the bound of the nearest-element search, which reads
each element once and writes nothing. Every map reads its input and writes
its result once. Beside them the older figure, numpy's np.copyto shared out
over as many Python threads (which release the interpreter), the same into
a freshly allocated array (whose pages the kernel must map and zero on first
touch), numpy's single-thread a.copy(), spatium's own copy-like map
`v * 1.0`, and the operations. Bandwidth counts the bytes read plus the
bytes written. Also the round trip numpy -> VecList -> normalize -> numpy
against numpy's own expression, and the maps beside numexpr's on as many
threads (where numexpr is installed), timed in the same turns.

    python benchmarks/limits.py [--sizes 10000000,100000000] [--json]   (report.py --only limits)
"""

from __future__ import annotations

import copy
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from batch import numexpr_cases, numexpr_version
from harness import Table, best_in_turns, options, show
from reference import DESCRIPTION, Reference
from spatium import AngleRadians, Quat, Vec3d, VecList

SIZES = [1_000_000, 10_000_000, 100_000_000]
ROUNDS = 7
BUDGET = 0.05
ROUND_TRIP_AT = 1_000_000
TARGET = 0.85  # of the C reference's bandwidth, from 10^7 up
ROUND_TRIP_TARGET = 8.0

C_COPY = "copy into a mapped array (C reference)"
C_READ = "read pass (C reference)"
MAPPED = "copy into a mapped array (numpy, threads)"
SEARCH = "minimum_distance_to(o, 1)"
# A list copied by its constructor, beside the copy module's copy of it.
COPIES = ("VecList(vl)", "copy.copy(vl)")
COPY_TARGET = 1.2  # VecList(vl)'s time at most this many times copy.copy(vl)'s
PEER = "numexpr: "
# The maps of the table, each under the label batch.py gives it too, which
# names its numexpr counterpart there.
MAPS = ("v * 2.0", "v + o", "normalize()", "cross(o)", "rotate(q) in place")
FRESH = "copy into a new array (numpy, threads)"


def threaded_copy(pool: ThreadPoolExecutor, threads: int, out: np.ndarray, a: np.ndarray) -> None:
    bounds = np.linspace(0, len(a), threads + 1, dtype=np.int64)
    list(pool.map(lambda i: np.copyto(out[bounds[i]:bounds[i + 1]], a[bounds[i]:bounds[i + 1]]), range(threads)))


def moved(label: str) -> int:
    """Bytes read and written per element: 24 read for the read pass and the
    search, 24 read and 24 written for the rest."""
    return 24 if label in (C_READ, SEARCH) else 48


def bound_of(label: str) -> str:
    """The C reference an operation is held to."""
    return C_READ if label == SEARCH else C_COPY


def measure(sizes: list[int], rounds: int = ROUNDS, budget: float = BUDGET) -> dict[str, object]:
    threads = len(os.sched_getaffinity(0))
    o = Vec3d(0.5, -1.0, 2.0)
    q = Quat.from_axis_angle(Vec3d(1.0, 2.0, 3.0), AngleRadians(1e-9))
    reference = Reference(threads)
    out: dict[str, object] = {"threads": threads, "numexpr": numexpr_version(), "reference": DESCRIPTION,
                              "reference_threads": reference.threads, "sizes": {}}
    with ThreadPoolExecutor(threads) as pool:
        for n in sizes:
            a = np.random.default_rng(n).uniform(-10, 10, size=(n, 3))
            vl = VecList(a)
            mapped = np.empty_like(a)
            mapped[:] = 0.0
            # The C reference reads the list's own storage (its pages first
            # touched by the pool's workers) into an array whose pages its
            # threads touched first: the placement the module's maps get.
            rows = np.asarray(vl)
            target = np.empty_like(a)
            reference.touch(target)

            def fresh() -> np.ndarray:
                b = np.empty_like(a)
                threaded_copy(pool, threads, b, a)
                return b

            cases = [
                (C_COPY, lambda: reference.copy(target, rows)),
                (C_READ, lambda: reference.read(rows)),
                (MAPPED, lambda: threaded_copy(pool, threads, mapped, a)),
                (FRESH, fresh),
                ("a.copy() (numpy, 1 thread)", lambda: a.copy()),
                ("v * 1.0", lambda: vl * 1.0),
                ("v * 2.0", lambda: vl * 2.0),
                ("v + o", lambda: vl + o),
                ("normalize()", lambda: vl.normalize()),
                ("cross(o)", lambda: vl.cross(o)),
                ("rotate(q) in place", lambda: vl.rotate(q)),
                (SEARCH, lambda: vl.minimum_distance_to(o, 1)),
                (COPIES[0], lambda: VecList(vl)),
                (COPIES[1], lambda: copy.copy(vl)),
            ]
            peers = numexpr_cases(a)
            cases += [(PEER + label, peers[label]) for label in MAPS if label in peers]
            times = best_in_turns([f for _, f in cases], rounds if n < 100_000_000 else 3, budget)
            out["sizes"][str(n)] = [{"operation": label, "us": t * 1e6, "gbps": moved(label) * n / t / 1e9}
                                    for (label, _), t in zip(cases, times)]
            del a, vl, mapped, rows, target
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
        gbps = {r["operation"]: r["gbps"] for r in rows}
        numpy_copy = gbps[MAPPED]
        t = Table(f"n = {int(n):,}: GB/s read + written, beside the C reference "
                  f"({result.get('reference_threads', result['threads'])} threads)",
                  ["operation", "ms", "GB/s", "of the C reference", "of numpy's threaded copy", "goal"],
                  ["", ",.2f", ".1f", ".2f", ".2f", ""])
        for r in rows:
            if r["operation"].startswith(PEER):
                continue
            label = r["operation"]
            reference = label in (C_COPY, C_READ)
            checked = int(n) >= 10_000_000 and label in MAPS + ("v * 1.0", SEARCH)
            of_reference = r["gbps"] / gbps[bound_of(label)] if not reference else None
            goal = ("met" if of_reference >= TARGET else "MISSED") if checked else ""
            t.rows.append([label, r["us"] / 1e3, r["gbps"], of_reference,
                           r["gbps"] / numpy_copy if label != C_READ else None, goal])
        t.notes.append(f"Goal: {TARGET:.2f} of the C reference's bandwidth from 10^7 elements up: the copy's "
                       f"for the maps, the read pass's for {SEARCH}. The maps read 24 bytes and write 24 per "
                       "element; the search and the read pass read 24. The C reference: "
                       f"{result.get('reference', DESCRIPTION)}.")
        out.append(t)
        times = {r["operation"]: r["us"] for r in rows}
        if all(c in times for c in COPIES):
            ratio = times[COPIES[0]] / times[COPIES[1]]
            t = Table(f"n = {int(n):,}: a list copied", ["operation", "ms", "of copy.copy(vl)'s time", "goal"],
                      ["", ",.2f", ".2f", ""])
            t.rows.append([COPIES[0], times[COPIES[0]] / 1e3, ratio,
                           ("met" if ratio <= COPY_TARGET else "MISSED") if int(n) <= 10_000_000 else ""])
            t.rows.append([COPIES[1], times[COPIES[1]] / 1e3, 1.0, ""])
            t.notes.append(f"Goal: VecList(vl) within {COPY_TARGET:g}x of copy.copy(vl) up to 10^7 elements.")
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
