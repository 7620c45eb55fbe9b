"""VecList and numpy on all cores: reading an (n, 3) array into a VecList
(float64, float32 and strided) beside numpy's single-thread copy of the same
array; lending a VecList to numpy without a copy; and round trips numpy ->
VecList -> operation -> numpy beside numpy's own expression on the array.

Each spatium call is timed in turns with its numpy counterparts, several
rounds, and the best round of each is kept. Where numpy has more than one
idiomatic expression for an operation, all of them are timed in the same
turns and the fastest is the one compared.

The suite runs in a process of its own, so that what the C allocator does
with freed memory depends on this suite alone, not on the suites run before
it: glibc hands large freed blocks back to the kernel once the free memory at
the top of its heap passes a threshold that it raises as it frees ever larger
blocks, and every page handed back is faulted in, and zeroed, when it is
written again. A second process runs the imports and round trips with glibc
told to keep freed memory (KEPT_MEMORY), which shows what those page faults
cost on either side.

    python benchmarks/interop.py [--sizes 1000,1000000] [--json]    (part of make bench)
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from harness import Table, best_in_turns, options, perf_rows, run_worker, show
from spatium import Vec3d, VecList

SIZES = [1_000, 10_000, 100_000, 1_000_000, 10_000_000]
ROUNDS = 15
BUDGET = 0.01

# The kinds of row, in the order of the tables.
IMPORT, EXPORT, ROUND_TRIP = "import", "export", "round trip"
# The import whose target is numpy's copy.
CONTIGUOUS = "VecList(a): float64, C-contiguous"
NEAREST = "nearest point: minimum_distance_to(o, 1)"
# The allocator of the second process keeps every free block at its heap's
# top and takes blocks up to 32 MiB, its largest mmap threshold, from the
# heap: so up to 10^6 elements (24 MB) freed memory is used again without a
# page fault, and above, every block still comes fresh from the kernel.
KEPT_SIZE = 1_000_000
KEPT_MEMORY = "glibc.malloc.trim_threshold=4294967295:glibc.malloc.mmap_threshold=33554432"

O = Vec3d(0.5, -1.0, 2.0)
ON = np.array([0.5, -1.0, 2.0])


def data(n: int, columns: int = 3, seed: int = 0) -> np.ndarray:
    return np.random.default_rng((n, seed)).uniform(-10, 10, size=(n, columns))


def nearest_sum(a: np.ndarray) -> tuple[int, float]:
    d2 = ((a - ON) ** 2).sum(axis=1)
    i = int(d2.argmin())
    return i, math.sqrt(d2[i])


def nearest_einsum(a: np.ndarray) -> tuple[int, float]:
    d = a - ON
    d2 = np.einsum("ij,ij->i", d, d)
    i = int(d2.argmin())
    return i, math.sqrt(d2[i])


def cases(n: int) -> list[dict[str, object]]:
    """Every row: its kind, label, the spatium call, numpy's expressions (by
    the text shown in the report), and for a round trip the operation alone
    on a VecList that already holds the rows."""
    a = data(n)
    a32 = a.astype(np.float32)
    wide = data(n, 6, seed=1)
    strided = wide[:, :3]   # rows 48 bytes apart
    backwards = a[::-1]     # rows -24 bytes apart
    vl = VecList(a)
    o, on = O, ON
    return [
        {"kind": IMPORT, "label": CONTIGUOUS, "spatium": lambda: VecList(a),
         "numpy": {"a.copy()": lambda: a.copy()}},
        {"kind": IMPORT, "label": "VecList(a32): float32", "spatium": lambda: VecList(a32),
         "numpy": {"a32.copy()": lambda: a32.copy()},
         # Shown beside the copy, not compared: numpy's own route to the same float64 rows.
         "also": {"a32.astype(np.float64)": lambda: a32.astype(np.float64)}},
        {"kind": IMPORT, "label": "VecList(w[:, :3]): every other triple of an (n, 6) array",
         "spatium": lambda: VecList(strided), "numpy": {"w[:, :3].copy()": lambda: strided.copy()}},
        {"kind": IMPORT, "label": "VecList(a[::-1]): negative row stride", "spatium": lambda: VecList(backwards),
         "numpy": {"a[::-1].copy()": lambda: backwards.copy()}},
        {"kind": EXPORT, "label": "np.asarray(vl)", "spatium": lambda: np.asarray(vl),
         "numpy": {"a.view()": lambda: a.view()}},
        {"kind": EXPORT, "label": "memoryview(vl)", "spatium": lambda: memoryview(vl),
         "numpy": {"memoryview(a)": lambda: memoryview(a)}},
        {"kind": ROUND_TRIP, "label": "normalize", "spatium": lambda: np.asarray(VecList(a).normalize()),
         "alone": lambda: vl.normalize(),
         "numpy": {"a / np.sqrt((a * a).sum(axis=1))[:, None]": lambda: a / np.sqrt((a * a).sum(axis=1))[:, None],
                   "a / np.sqrt(np.einsum('ij,ij->i', a, a))[:, None]":
                       lambda: a / np.sqrt(np.einsum("ij,ij->i", a, a))[:, None],
                   "a / np.linalg.norm(a, axis=1, keepdims=True)":
                       lambda: a / np.linalg.norm(a, axis=1, keepdims=True)}},
        {"kind": ROUND_TRIP, "label": "cross(o)", "spatium": lambda: np.asarray(VecList(a).cross(o)),
         "alone": lambda: vl.cross(o), "numpy": {"np.cross(a, o)": lambda: np.cross(a, on)}},
        {"kind": ROUND_TRIP, "label": "v + o", "spatium": lambda: np.asarray(VecList(a) + o),
         "alone": lambda: vl + o, "numpy": {"a + o": lambda: a + on}},
        {"kind": ROUND_TRIP, "label": NEAREST,
         "spatium": lambda: VecList(a).minimum_distance_to(o, 1), "alone": lambda: vl.minimum_distance_to(o, 1),
         "numpy": {"d = ((a - o)**2).sum(axis=1); i = d.argmin(); (i, sqrt(d[i]))": lambda: nearest_sum(a),
                   "d = a - o; d2 = np.einsum('ij,ij->i', d, d); i = d2.argmin(); (i, sqrt(d2[i]))":
                       lambda: nearest_einsum(a)}},
    ]


def check(case: dict[str, object]) -> None:
    """Both sides give the same answer (else the comparison means nothing),
    and an export is a read-only view of the list's own storage."""
    ours = case["spatium"]()
    for expr, fn in case["numpy"].items():
        theirs = fn()
        if case["kind"] == ROUND_TRIP and isinstance(ours, tuple):
            same = ours[0] == theirs[0] and math.isclose(ours[1], theirs[1], rel_tol=1e-12)
        elif case["kind"] == IMPORT:
            same = np.array_equal(np.asarray(ours), np.asarray(theirs, dtype=np.float64))
        else:
            same = np.allclose(np.asarray(ours), np.asarray(theirs), rtol=1e-12, atol=1e-12)
        if not same:
            raise AssertionError(f"{case['label']}: spatium and `{expr}` disagree")
    if case["kind"] == EXPORT:
        first, second = np.asarray(ours), np.asarray(case["spatium"]())
        if first.flags.writeable or first.shape[1:] != (3,) or first.ctypes.data != second.ctypes.data:
            raise AssertionError(f"{case['label']}: not a read-only view of the list's storage")


def minor_faults_per_call(fn, calls: int) -> float:
    """The kernel's minor page faults per call of `fn`, after one call."""
    fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def rounds_for(n: int, rounds: int) -> int:
    # numpy's expressions take about half a second each at 10**7.
    return rounds if n < 10_000_000 else max(2, rounds // 3)


def measure_here(sizes: list[int], rounds: int, budget: float, kinds: set[str] | None = None) -> dict[str, list]:
    """Every row (of the given kinds) at every size, in this process."""
    out: dict[str, list] = {}
    for n in sizes:
        rows = []
        for case in cases(n):
            if kinds is not None and case["kind"] not in kinds:
                continue
            check(case)
            exprs, also = list(case["numpy"]), list(case.get("also", {}))
            fns = ([case["spatium"]] + [case["numpy"][e] for e in exprs] + [case["also"][e] for e in also]
                   + ([case["alone"]] if "alone" in case else []))
            times = [t * 1e6 for t in best_in_turns(fns, rounds_for(n, rounds), budget)]
            candidates = dict(zip(exprs, times[1:]))
            best = min(candidates, key=candidates.get)
            row = {"kind": case["kind"], "operation": case["label"], "spatium_us": times[0],
                   "numpy_us": candidates[best], "numpy_expr": best, "candidates_us": candidates,
                   "also_us": dict(zip(also, times[1 + len(exprs):])),
                   "alone_us": times[-1] if "alone" in case else None}
            if case["kind"] != EXPORT:
                calls = 3 if n >= 10_000_000 else 10
                row["spatium_faults"] = minor_faults_per_call(case["spatium"], calls)
                row["numpy_faults"] = minor_faults_per_call(case["numpy"][best], calls)
            rows.append(row)
        out[str(n)] = rows
    return out


def measure(sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    """The suite in a process of its own; then the imports and the round
    trips again in a process whose allocator keeps freed memory; then, where
    perf can sample, where a round trip's time goes."""
    args = ["--worker", "--sizes", ",".join(map(str, sizes)), "--rounds", str(rounds), "--budget", str(budget)]
    fresh = run_worker("interop.py", args)
    kept = run_worker("interop.py", [*args, "--kinds", f"{IMPORT},{ROUND_TRIP}"], env={"GLIBC_TUNABLES": KEPT_MEMORY})
    return {"sizes": fresh, "kept_memory": {"tunables": KEPT_MEMORY, "sizes": kept},
            "perf": perf_round_trip(min(max(sizes), KEPT_SIZE))}


PERF_SCRIPT = """\
import resource, sys, time
import numpy as np
from spatium import VecList
a = np.random.default_rng(0).uniform(-10, 10, size=({n}, 3))
for _ in range(3):
    np.asarray(VecList(a).normalize())
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
start = time.perf_counter()
for _ in range({calls}):
    np.asarray(VecList(a).normalize())
seconds = time.perf_counter() - start
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
print(faults / {calls}, seconds / {calls} * 1e6, file=open(sys.argv[1], "w"))
"""

# The kernel's work for a page fault: the entry, the handler, zeroing the
# page, charging it to the cgroup, putting it on the LRU lists.
FAULT_SYMBOLS = re.compile(r"page_fault|handle_mm_fault|clear_page|clear_huge_page|folio_zero|huge_pmd|"
                           r"memcg|lruvec|folio_add|alloc_pages|rmqueue|vma_alloc_folio")


def perf_round_trip(n: int, calls: int = 200) -> dict[str, object] | None:
    """perf's clock samples of every thread during `calls` round trips
    `np.asarray(VecList(a).normalize())` at n in a process of its own (with
    the allocator as it comes), by symbol; None where perf cannot sample."""
    if shutil.which("perf") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        data, figures, script = (os.path.join(tmp, name) for name in ("perf.data", "figures", "round_trip.py"))
        with open(script, "w") as f:
            f.write(PERF_SCRIPT.format(n=n, calls=calls))
        record = subprocess.run(["perf", "record", "-e", "cpu-clock", "-F", "2000", "-o", data,
                                 sys.executable, script, figures], capture_output=True, text=True)
        if record.returncode != 0 or not os.path.exists(figures):
            return None
        faults, us = (float(x) for x in open(figures).read().split())
        report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio"],
                                capture_output=True, text=True)
    rows = perf_rows(report.stdout)
    if not rows:
        return None
    faulting = sum(r["percent"] for r in rows if r["kernel"] and FAULT_SYMBOLS.search(r["symbol"]))
    return {"n": n, "calls": calls, "faults_per_call": faults, "us_per_call": us, "fault_percent": faulting,
            "rows": [r for r in rows if r["percent"] >= 1.5]}


def perf_table(result: dict[str, object]) -> Table:
    p = result["perf"]
    t = Table(f"Where `np.asarray(VecList(a).normalize())` at n = {p['n']:,} spends its time "
              "(perf, clock samples of every thread)", ["share", "object", "symbol"], [".1f", "", ""])
    for r in p["rows"]:
        t.rows.append([r["percent"], r["object"], r["symbol"]])
    t.notes.append(f"{p['calls']} calls in a process of their own: {p['us_per_call'] / 1e3:,.2f} ms and "
                   f"{p['faults_per_call']:,.0f} page faults per call; {p['fault_percent']:.1f}% of all samples "
                   "in the kernel's page-fault path (entry, handler, zeroing, cgroup charge, LRU).")
    return t


def by_operation(result: dict[str, object], n: int | str) -> dict[str, dict]:
    return {r["operation"]: r for r in result["sizes"][str(n)]}


def summary(result: dict[str, object]) -> Table:
    """numpy's time over spatium's for every row at every size; the exports
    in µs, since their point is that the time does not grow with n."""
    sizes = list(result["sizes"])
    t = Table("numpy / spatium (above 1: spatium is faster); exports in µs per call",
              ["operation"] + [f"n = {int(n):,}" for n in sizes], [""] + [""] * len(sizes))
    for i, r0 in enumerate(result["sizes"][sizes[0]]):
        rows = [result["sizes"][n][i] for n in sizes]
        if r0["kind"] == EXPORT:
            t.rows.append([f"{r0['operation']} (µs)"] + [f"{r['spatium_us']:.2f}" for r in rows])
        else:
            prefix = "round trip: " if r0["kind"] == ROUND_TRIP else ""
            t.rows.append([prefix + r0["operation"]] + [f"{r['numpy_us'] / r['spatium_us']:.2f}×" for r in rows])
    return t


def tables(result: dict[str, object]) -> list[Table]:
    out = []
    for n, rows in result["sizes"].items():
        t = Table(f"n = {int(n):,}: µs per call",
                  ["kind", "operation", "spatium", "numpy", "numpy / spatium", "numpy's fastest expression",
                   "spatium: operation alone", "page faults per call: spatium", "numpy"],
                  ["", "", ",.2f", ",.2f", ".2f", "", ",.2f", ",.0f", ",.0f"])
        for r in rows:
            t.rows.append([r["kind"], r["operation"], r["spatium_us"], r["numpy_us"],
                           r["numpy_us"] / r["spatium_us"], f"`{r['numpy_expr']}`", r["alone_us"],
                           r.get("spatium_faults"), r.get("numpy_faults")])
            for expr, us in r["also_us"].items():
                t.notes.append(f"Beside `{r['operation']}`, not compared: numpy's `{expr}`, the same float64 "
                               f"rows as the VecList, {us:,.2f} µs.")
            others = {e: us for e, us in r["candidates_us"].items() if e != r["numpy_expr"]}
            if others:
                t.notes.append(f"`{r['operation']}`, numpy's other expressions: "
                               + "; ".join(f"`{e}` {us:,.2f} µs" for e, us in others.items()) + ".")
        out.append(t)
    return out


def kept_tables(result: dict[str, object]) -> list[Table]:
    """The imports and round trips with the memory kept: the ratios at every
    size beside the default process's, and the times at KEPT_SIZE."""
    kept = result["kept_memory"]
    sizes = list(kept["sizes"])
    t = Table("numpy / spatium with freed memory kept (in brackets: in the default process)",
              ["operation"] + [f"n = {int(n):,}" for n in sizes], [""] + [""] * len(sizes))
    for i, r0 in enumerate(kept["sizes"][sizes[0]]):
        cells = []
        for n in sizes:
            r, d = kept["sizes"][n][i], by_operation(result, n)[r0["operation"]]
            cells.append(f"{r['numpy_us'] / r['spatium_us']:.2f}× ({d['numpy_us'] / d['spatium_us']:.2f}×)")
        prefix = "round trip: " if r0["kind"] == ROUND_TRIP else ""
        t.rows.append([prefix + r0["operation"]] + cells)
    t.notes.append(f"`GLIBC_TUNABLES={kept['tunables']}`; numpy's expression is the fastest of its "
                   "expressions in that process.")
    out = [t]
    n = str(KEPT_SIZE)
    if n in kept["sizes"]:
        default = by_operation(result, n)
        t = Table(f"n = {int(n):,}: µs per call and page faults, freed memory kept and by default",
                  ["operation", "spatium, kept", "numpy, kept", "spatium, default", "numpy, default",
                   "page faults per call, kept: spatium", "numpy", "default: spatium", "numpy"],
                  ["", ",.2f", ",.2f", ",.2f", ",.2f", ",.0f", ",.0f", ",.0f", ",.0f"])
        for r in kept["sizes"][n]:
            d = default[r["operation"]]
            t.rows.append([r["operation"], r["spatium_us"], r["numpy_us"], d["spatium_us"], d["numpy_us"],
                           r["spatium_faults"], r["numpy_faults"], d["spatium_faults"], d["numpy_faults"]])
        out.append(t)
    return out


def main() -> None:
    args = options(__doc__, sizes=SIZES, rounds=ROUNDS, budget=BUDGET, worker=True,
                   more=lambda p: p.add_argument("--kinds", default=None, help=argparse.SUPPRESS))
    if args.worker:
        kinds = set(args.kinds.split(",")) if args.kinds else None
        print(json.dumps(measure_here(args.sizes, args.rounds, args.budget, kinds)))
        return
    result = measure(args.sizes, args.rounds, args.budget)
    show(result, args.json, lambda: [summary(result), *tables(result), *kept_tables(result)]
         + ([perf_table(result)] if result["perf"] else []))


if __name__ == "__main__":
    main()
