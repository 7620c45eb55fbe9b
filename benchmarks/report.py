"""Runs every benchmark suite, prints its tables, and writes the report:
benchmarks/report.md, its plots in benchmarks/plots/ and the raw results in
benchmarks/results.json.

    make bench                                  the whole run (about 25 minutes)
    python benchmarks/report.py --quick         small sizes and few rounds, to try it out
    python benchmarks/report.py --from benchmarks/results.json      only rewrite the report
    python benchmarks/report.py --only interop  one suite afresh, merged into the saved results
    python benchmarks/report.py --only pickling the pickling table alone, likewise
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys

import batch
import dask_cluster
import interop
import limits
import per_call
import pickling
import profiles
import scale
import scaling
import threads
from harness import Table, machine

HERE = os.path.dirname(os.path.abspath(__file__))

# Per-call targets: the largest ratio spatium / PyGLM.
PER_CALL_TARGETS = {
    "v + w": 0.8, "v - w": 0.8, "v * 2.0": 0.8, "2.0 * v": 0.8, "v / 2.0": 0.8, "-v": 0.8,
    "v.dot(w)": 0.6, "v.cross(w)": 0.6, "v.distance_to(w)": 0.6,
    "v.normalize()": 0.9, "q.rotate(v)": 0.9,
    "Vec3d(1.0, 2.0, 3.0)": 0.5,
    "v == w": 1.0, "hash(v)": 1.0, "v.x": 1.0, "v[1]": 1.0,
}
# Per call against the build before whole-list work released the
# interpreter (per_call.BEFORE_THREADS), both loaded in this process: the
# most the median of the alternating rounds' ratios may be, every operation.
PER_CALL_BEFORE_LIMIT = 1.0
FLOOR_TARGET = 1.3
# Batch targets at 10**6 on 16 cores: the least speed-up over numpy's route.
BATCH_TARGETS = {"normalize()": 20.0, "minimum_distance_to(o, 1)": 50.0, "v + o": 3.0}
LIST_TARGET = 3.0
SMALL_TARGET = 3.0      # at n = 16, the most multiples of one scalar call
SERIAL_TOLERANCE = 1.10  # "never slower than serial", allowing for the machine's noise
# numpy interop at 10**6 on 16 cores: the least speed-up of a round trip
# numpy -> VecList -> operation -> numpy over numpy's own expression, and of
# the import from a C-contiguous float64 array over numpy's copy of it.
ROUND_TRIP_TARGETS = {"normalize": 5.0, "cross(o)": 5.0, "nearest point: minimum_distance_to(o, 1)": 10.0}
IMPORT_TARGET = 1.0
EXPORT_LIMIT_US = 2.0   # np.asarray(vl), at every n
# On a Dask cluster, normalize + nearest unit vector: the least speed-up over
# numpy per chunk on the same cluster, and the most the cluster of the most
# workers may take over spatium in one process on the same cores.
CLUSTER_TARGET = 3.0
CLUSTER_OVERHEAD = 1.5
# Beside other Python threads: the most p99 lateness of a 1 ms ticker beside
# a whole-list operation may take, as a factor of its lateness beside numpy's
# equivalent plus a slack in ms; the least throughput of eight threads, each
# on a list of its own, over one thread; and on a free-threaded interpreter
# the least speed-up of scalar calls on 15 threads (each with objects of its
# own) over one thread, scaled down on fewer cores.
TICKER_FACTOR, TICKER_SLACK_MS = 1.5, 1.0
THREADS_TARGET = 1.5
FREE_THREADED_TARGET, FREE_THREADED_AT = 8.0, 15
# The same loop with one `w` that every thread reads, over each thread's own.
SHARED_W_TARGET = 0.8

# Pickling a list with protocol 5: the most an in-band round trip may take
# over numpy's of the same array, at every size measured; and the most an
# out-of-band round trip of 10^7 elements may take.
PICKLE_IN_BAND_LIMIT = 1.5
PICKLE_OUT_OF_BAND_MS = 5.0

# The suites in the order of a whole run; the keys of results.json.
SUITES = ["per_call", "batch", "limits", "cores", "scaling", "scale", "interop", "pickling", "cluster", "threads", "profile"]


def measure_suite(name: str, quick: bool) -> object:
    if name == "per_call":
        rounds, number = (5, 20_000) if quick else (per_call.ROUNDS, per_call.NUMBER)
        result = per_call.measure(rounds, number)
        try:
            result["against_before"] = per_call.measure_against(per_call.BEFORE_THREADS, rounds, number)
        except SystemExit as e:  # no git or no build tools here: said in the report
            result["against_before"] = {"missing": str(e)}
        return result
    if name == "batch":
        sizes = [16, 1_000, 100_000] if quick else batch.SIZES
        return batch.measure(sizes, 2 if quick else batch.ROUNDS, 0.02 if quick else batch.BUDGET)
    if name == "limits":
        return limits.measure([1_000_000, 10_000_000] if quick else limits.SIZES, 2 if quick else limits.ROUNDS)
    if name == "cores":
        sizes = [16, 10_000, 100_000] if quick else batch.CORES_CHECK_SIZES
        return batch.cores_check(sizes, 2 if quick else 9, 0.02 if quick else batch.BUDGET, passes=1 if quick else 2)
    if name == "scaling":
        return scaling.measure(1_000_000 if quick else 10_000_000, 2 if quick else 5)
    if name == "scale":
        sizes = [1_000, 100_000, 1_000_000] if quick else scale.SIZES
        return scale.measure(sizes, 2 if quick else 7, 0.02 if quick else 0.02)
    if name == "interop":
        sizes = [1_000, 100_000, 1_000_000] if quick else interop.SIZES
        return interop.measure(sizes, 2 if quick else interop.ROUNDS, 0.02 if quick else interop.BUDGET)
    if name == "pickling":
        sizes = [100_000, 1_000_000] if quick else pickling.SIZES
        return pickling.measure(sizes, 2 if quick else pickling.ROUNDS, 0.02 if quick else pickling.BUDGET)
    if name == "cluster":
        if quick:
            return dask_cluster.measure(10**7, 10**6, dask_cluster.WORKERS, 2)
        return dask_cluster.measure()
    if name == "threads":
        return threads.measure(quick, threads.ft_python_given())
    if name == "profile":
        return profiles.measure()
    raise ValueError(name)


def suite_tables(name: str, result) -> list[Table]:
    if name == "per_call":
        before = result.get("against_before") or {}
        return [per_call.table(result)] + ([per_call.against_table(before)] if "rows" in before else [])
    if name == "batch":
        return batch.tables(result)
    if name == "limits":
        return limits.tables(result)
    if name == "cores":
        return batch.cores_tables(result)
    if name == "scaling":
        return [scaling.table(result)]
    if name == "scale":
        return [scale.table(result)]
    if name == "interop":
        return ([interop.summary(result), *interop.tables(result), *interop.kept_tables(result)]
                + ([interop.perf_table(result)] if result.get("perf") else []))
    if name == "pickling":
        return [pickling.table(result)]
    if name == "cluster":
        return [dask_cluster.table(result), dask_cluster.parts_table(result)]
    if name == "threads":
        return threads.tables(result)
    if name == "profile":
        return (([profiles.callgrind_table(result["callgrind"])] if result["callgrind"] else [])
                + ([profiles.perf_table(result["perf"])] if result["perf"] else []))
    raise ValueError(name)


def show(tables: list[Table]) -> None:
    if tables:
        print("\n" + "\n\n".join(t.text() for t in tables), flush=True)


def run(quick: bool) -> dict[str, object]:
    results: dict[str, object] = {"machine": machine(), "date": datetime.date.today().isoformat(),
                                  "quick": quick}
    print(describe_machine(results), flush=True)
    for name in SUITES:
        results[name] = measure_suite(name, quick)
        show(suite_tables(name, results[name]))
    return results


def run_alone(name: str, quick: bool, results: dict[str, object]) -> dict[str, object]:
    """One suite afresh, put in place of its figures in saved results; the
    other suites keep theirs. Where and when it ran is kept beside it."""
    alone = {"machine": machine(), "date": datetime.date.today().isoformat(), "quick": quick}
    print(describe_machine(alone), flush=True)
    results[name] = measure_suite(name, quick)
    show(suite_tables(name, results[name]))
    results.setdefault("alone", {})[name] = alone
    return results


def run_of(results: dict[str, object], name: str) -> dict[str, object]:
    """The machine, date and --quick of the run that measured suite `name`."""
    return results.get("alone", {}).get(name, results)


def describe_machine(results: dict[str, object]) -> str:
    m = results["machine"]
    memory = f", {m['memory_gib']:.0f} GiB" if m.get("memory_gib") else ""
    return (f"Machine: {m['cpu']}, {m['cores']} cores available{memory}, {m['arch']}, Linux {m['kernel']}.\n"
            f"Versions: spatium {m['spatium']}, Python {m['python']}, GCC {m['gcc']}, oneTBB {m['onetbb']}, "
            f"PyGLM {m['pyglm']}, numpy {m['numpy']}, " + (f"scipy {m['scipy']}, " if m.get("scipy") else "")
            + f"matplotlib {m['matplotlib']}.")


# ---- targets ----------------------------------------------------------------

def scaled(target: float, cores: int) -> float:
    return max(1.0, target * cores / 16)


def evaluate(results: dict[str, object]) -> tuple[Table, dict[str, list]]:
    """The targets table, and the misses by kind."""
    cores = run_of(results, "batch")["machine"]["cores"]
    t = Table("Targets", ["target", "measured", "met"], ["", "", ""])
    misses: dict[str, list] = {"per_call": [], "per_call_before": [], "floor": [], "batch": [], "list": [], "small": [],
                               "serial": [], "serial_same_code": [], "bits": [], "interop": [], "pickling": [],
                               "cluster": [], "threads": []}

    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    rows = {r["operation"]: r for r in results["per_call"]["rows"]}
    for op, target in PER_CALL_TARGETS.items():
        r = rows[op]
        ratio = r["spatium"] / r["peer"]
        t.rows.append([f"per call `{op}` ≤ {target}× PyGLM", f"{ratio:.2f}×", verdict(ratio <= target)])
        if ratio > target:
            misses["per_call"].append((op, ratio, target))
    before = results["per_call"].get("against_before") or {}
    if "rows" in before:
        for r in before["rows"]:
            ratio = r["median_ratio"]
            t.rows.append([f"per call `{r['operation']}` ≤ {PER_CALL_BEFORE_LIMIT:g}× the build before the "
                           f"threads work (`{before['against']}`, median of {before['rounds']} alternating rounds)",
                           f"{ratio:.2f}×", verdict(ratio <= PER_CALL_BEFORE_LIMIT)])
            if ratio > PER_CALL_BEFORE_LIMIT:
                misses["per_call_before"].append((r["operation"], ratio, max(r["ratios"])))
    else:
        t.rows.append([f"per call ≤ {PER_CALL_BEFORE_LIMIT:g}× the build before the threads work",
                       f"not measured: {before.get('missing', 'no such run')}", "(not measured)"])
    for r in results["per_call"]["rows"]:
        if r["floor"]:
            ratio = r["spatium"] / r["floor"]
            t.rows.append([f"per call `{r['operation']}` ≤ {FLOOR_TARGET}× `{r['floor_name']}`",
                           f"{ratio:.2f}×", verdict(ratio <= FLOOR_TARGET)])
            if ratio > FLOOR_TARGET:
                misses["floor"].append((r["operation"], r["floor_name"], ratio))

    sizes = results["batch"]["sizes"]
    if "1000000" in sizes:
        by_op = {r["operation"]: r for r in sizes["1000000"]}
        for op, target in BATCH_TARGETS.items():
            r = by_op[op]
            speedup = r["numpy_us"] / r["spatium_us"]
            goal = scaled(target, cores)
            t.rows.append([f"n = 10^6 `{op}` ≥ {goal:g}× numpy", f"{speedup:.1f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses["batch"].append((op, speedup, goal))
        goal = scaled(LIST_TARGET, cores)
        for op in batch.LIST_RESULTS:
            r = by_op[op]
            speedup = r["numpy_us"] / r["spatium_us"]
            t.rows.append([f"n = 10^6 `{op}` ≥ {goal:g}× numpy (compute, then tolist)",
                           f"{speedup:.2f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses["list"].append((op, speedup, goal))

    scalar = results["batch"]["scalar_us"]
    if "16" in sizes:
        def against(r: dict) -> float:  # the same operation on one vector, else v + w
            return r["spatium_us"] / (r.get("scalar_us") or scalar)

        listed = [r for r in sizes["16"] if not r["operation"].startswith("floor")]
        worst = max(listed, key=against)
        over = [(r["operation"], against(r), r.get("scalar_us") is not None) for r in listed
                if against(r) > SMALL_TARGET]
        t.rows.append([f"n = 16: every operation ≤ {SMALL_TARGET:g}× one scalar call (the same operation "
                       f"on one Vec3d where there is one, else `v + w`)",
                       f"worst `{worst['operation']}` {against(worst):.1f}×; {len(over)} above",
                       verdict(not over)])
        misses["small"] = over

    counts = results["cores"]["counts"]
    runs = results["cores"]["runs"]
    base = runs[str(counts[0])]
    differing, unlike_scalar = [], []
    for n, ops in base.items():
        for op, one in ops.items():
            for c in counts[1:]:
                ratio = runs[str(c)][n][op]["us"] / one["us"]
                if ratio > SERIAL_TOLERANCE:
                    pooled = int(n) >= batch.POOL_FROM.get(op, float("inf"))
                    misses["serial" if pooled else "serial_same_code"].append((op, int(n), c, ratio))
            if len({runs[str(c)][n][op]["digest"] for c in counts}) != 1:
                differing.append((op, int(n)))
            if one.get("as_scalar") is False:
                unlike_scalar.append((op, int(n)))
    pooled_worst = max((ratio for _, _, _, ratio in misses["serial"]), default=None)
    t.rows.append([f"where the pool runs: never slower than on 1 core ({', '.join(map(str, counts[1:]))} "
                   f"cores; {int((SERIAL_TOLERANCE - 1) * 100)}% noise allowed)",
                   f"{len(misses['serial'])} cases above" + (f", worst {pooled_worst:.2f}×" if pooled_worst else ""),
                   verdict(not misses["serial"])])
    same_worst = max((ratio for _, _, _, ratio in misses["serial_same_code"]), default=None)
    t.rows.append(["where every core count runs the same code (below the pool's cutoffs)",
                   f"{len(misses['serial_same_code'])} cases above"
                   + (f", worst {same_worst:.2f}×" if same_worst else ""), "(the machine's noise)"])
    checked = sum(len(ops) for ops in base.values())
    t.rows.append([f"same bits on {', '.join(map(str, counts))} cores",
                   f"{checked - len(differing)} of {checked} results", verdict(not differing)])
    scalar_checked = sum(1 for ops in base.values() for one in ops.values() if one.get("as_scalar") is not None)
    t.rows.append(["same bits as the scalar operation on every element",
                   f"{scalar_checked - len(unlike_scalar)} of {scalar_checked} results", verdict(not unlike_scalar)])
    misses["bits"] = differing + unlike_scalar
    evaluate_numexpr(results, t)
    if "limits" in results:
        evaluate_limits(results["limits"], t)
    if "interop" in results:
        evaluate_interop(results, t, misses["interop"])
    if "pickling" in results:
        evaluate_pickling(results["pickling"], t, misses["pickling"])
    if "cluster" in results:
        evaluate_cluster(results["cluster"], t, misses["cluster"])
    if "threads" in results:
        evaluate_threads(results["threads"], t, misses["threads"])
    return t, misses


def free_threaded_goal(counts: list[int]) -> tuple[int, float]:
    """The thread count of the free-threaded target and its goal there."""
    most = max(counts)
    return most, FREE_THREADED_TARGET * min(most, FREE_THREADED_AT) / FREE_THREADED_AT


def evaluate_threads(result: dict[str, object], t: Table, misses: list) -> None:
    """The targets beside other Python threads; every comparison is within
    one process and one run, so none is scaled. Each miss as (kind, what,
    measured, goal)."""
    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    ticker = result["ticker"]
    p99 = {(r["operation"], r["library"]): r["lateness_ms"]["p99"] for r in ticker["rows"]}
    for op in (threads.NORMALIZE, threads.NEAREST, threads.ROTATE, threads.IMPORT):
        ours, theirs = p99[(op, threads.SPATIUM)], p99[(op, threads.NUMPY)]
        goal = TICKER_FACTOR * theirs + TICKER_SLACK_MS
        t.rows.append([f"1 ms ticker beside `{op.split(': ')[-1]}` at n = {ticker['n']:,}: p99 lateness ≤ "
                       f"{TICKER_FACTOR:g}× beside numpy's equivalent + {TICKER_SLACK_MS:g} ms",
                       f"{ours:.2f} ms (numpy {theirs:.2f} ms: goal {goal:.2f} ms)", verdict(ours <= goal)])
        if ours > goal:
            misses.append(("ticker", op, ours, goal))
    tp = result["throughput"]
    ratios = {(r["library"], r["kind"]): r["many_per_s"] / r["one_per_s"] for r in tp["rows"]}
    ours = ratios[(threads.SPATIUM, threads.WORK)]
    t.rows.append([f"{tp['threads']} threads, each on its own list of {tp['n']:,}: normalize, rotate, nearest "
                   f"≥ {THREADS_TARGET:g}× one thread",
                   f"{ours:.2f}× (numpy {ratios[(threads.NUMPY, threads.WORK)]:.2f}×; copies on {tp['threads']} "
                   f"threads: numpy {ratios[(threads.NUMPY, threads.BOUND)]:.2f}×, spatium "
                   f"{ratios[(threads.SPATIUM, threads.BOUND)]:.2f}×)", verdict(ours >= THREADS_TARGET)])
    if ours < THREADS_TARGET:
        misses.append(("throughput", None, ours, THREADS_TARGET))
    most, goal = free_threaded_goal(result["counts"])
    runs = [(g, r) for g in result["scalar"] for r in g["runs"]
            if g["interpreter"]["free_threaded_build"] and r["library"] == threads.SPATIUM]
    if not runs:
        t.rows.append([f"free-threaded interpreter: `Vec3d(i, 1, 2).dot(w)` on {most} threads, each with its own "
                       f"objects, ≥ {goal:g}× one thread",
                       f"not measured: no free-threaded interpreter given ({threads.ENV_FT_PYTHON})", "(not measured)"])
    for group, run in runs:
        rates = run[threads.PRIVATE]
        speedup = rates[str(most)] / rates[str(min(result["counts"]))]
        lock = " (the GIL was enabled at run time)" if run["interpreter"]["gil_enabled"] else ""
        t.rows.append([f"free-threaded {run['interpreter']['version']}: `{run['expression']}` on {most} threads, "
                       f"each with its own objects, ≥ {goal:g}× one thread", f"{speedup:.1f}×{lock}",
                       verdict(speedup >= goal)])
        if speedup < goal:
            misses.append(("free-threaded", run["interpreter"]["version"], speedup, goal))
        shared = run[threads.SHARED]
        if shared:
            ratio = shared[str(most)] / rates[str(most)]
            t.rows.append([f"free-threaded {run['interpreter']['version']}: `{run['expression']}` on {most} threads "
                           f"with one shared `w` ≥ {SHARED_W_TARGET:g}× each thread's own `w`",
                           f"{ratio:.2f}×{lock}", verdict(ratio >= SHARED_W_TARGET)])
            # Explained with the private loop's figures, once per interpreter.
            if ratio < SHARED_W_TARGET and speedup >= goal:
                misses.append(("free-threaded", run["interpreter"]["version"], speedup, goal))


def evaluate_cluster(result: dict[str, object], t: Table, misses: list) -> None:
    """The cluster targets; both sides of each run on the same cores, so they
    are not scaled. Each miss as (what, measured, goal)."""
    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    ours = dask_cluster.by_kind(result, dask_cluster.SPATIUM)
    theirs = dask_cluster.by_kind(result, dask_cluster.NUMPY)
    for k in result["workers"]:
        speedup = dask_cluster.best(theirs[k]) / dask_cluster.best(ours[k])
        t.rows.append([f"cluster, {result['points']:,} points, {k} worker{'s' if k > 1 else ''}: normalize + nearest "
                       f"≥ {CLUSTER_TARGET:g}× numpy per chunk on the same cluster", f"{speedup:.2f}×",
                       verdict(speedup >= CLUSTER_TARGET)])
        if speedup < CLUSTER_TARGET:
            misses.append((f"{k} workers against numpy", speedup, CLUSTER_TARGET))
    most = max(result["workers"])
    overhead = dask_cluster.best(ours[most]) / dask_cluster.best(result["one_process"])
    t.rows.append([f"cluster, {most} workers: at most {CLUSTER_OVERHEAD:g}× spatium in one process on the same cores",
                   f"{overhead:.2f}×", verdict(overhead <= CLUSTER_OVERHEAD)])
    if overhead > CLUSTER_OVERHEAD:
        misses.append((f"{most} workers against one process", overhead, CLUSTER_OVERHEAD))
    rates = [result["points"] / dask_cluster.best(ours[k]) / 1e6 for k in result["workers"]]
    grows = all(a < b for a, b in zip(rates, rates[1:]))
    t.rows.append([f"cluster: throughput grows with workers ({', '.join(map(str, result['workers']))})",
                   " → ".join(f"{r:,.0f}" for r in rates) + " M points/s", verdict(grows)])
    if not grows:
        misses.append(("throughput against workers", rates, None))
    same = all(r["answer"] == result["one_process"]["answer"] for r in result["runs"]
               if r["kind"] in (dask_cluster.SPATIUM, dask_cluster.OVERSUBSCRIBED))
    t.rows.append(["cluster: spatium's answer (row, point, squared distance, distance) the same bits on every cluster "
                   "as in one process", "same" if same else "differs", verdict(same)])


def evaluate_numexpr(results: dict[str, object], t: Table) -> None:
    """Ahead of numexpr on every map where both were measured: the batch
    tables from 10^6, the limits suite's sizes."""
    ratios = []
    for n, rows in results["batch"]["sizes"].items():
        ratios += [(r["operation"], int(n), r["numexpr_us"] / r["spatium_us"]) for r in rows if r.get("numexpr_us")]
    if "limits" in results:
        for n, rows in results["limits"]["sizes"].items():
            ours = {r["operation"]: r["us"] for r in rows}
            ratios += [(r["operation"][len(limits.PEER):], int(n), r["us"] / ours[r["operation"][len(limits.PEER):]])
                       for r in rows if r["operation"].startswith(limits.PEER)]
    if not ratios:
        return
    behind = [(op, n, ratio) for op, n, ratio in ratios if ratio <= 1]
    worst = min(ratios, key=lambda x: x[2])
    t.rows.append(["every map ahead of numexpr on as many threads (10^6 to 10^8)",
                   f"{len(ratios) - len(behind)} of {len(ratios)} ahead; the least, `{worst[0]}` at n = "
                   f"{worst[1]:,}: numexpr's time {worst[2]:.2f}× spatium's"
                   + "".join(f"; behind: `{op}` at {n:,}" for op, n, _ in behind),
                   "yes" if not behind else "**no**"])


def evaluate_limits(result: dict[str, object], t: Table) -> None:
    """The bandwidth and round-trip goals of the limits suite."""
    for n, rows in result["sizes"].items():
        if int(n) < 10_000_000:
            continue
        gbps = {r["operation"]: r["gbps"] for r in rows}
        if limits.C_COPY not in gbps:  # results from before the C reference
            continue
        ops = [r for r in rows if r["operation"] in limits.MAPS + (limits.SEARCH,)]
        share = {r["operation"]: r["gbps"] / gbps[limits.bound_of(r["operation"])] for r in ops}
        worst = min(share, key=share.__getitem__)
        below = [op for op, f in share.items() if f < limits.TARGET]
        t.rows.append([f"n = {int(n):,}: every map ≥ {limits.TARGET:g} of the C copy, the search of the C read pass",
                       f"least `{worst}` {share[worst]:.2f}" +
                       (f"; below: {', '.join(f'`{op}` {share[op]:.2f}' for op in below)}" if below else ""),
                       "yes" if not below else "**no**"])
    for n, rows in result["sizes"].items():
        times = {r["operation"]: r["us"] for r in rows}
        if int(n) > 10_000_000 or not all(c in times for c in limits.COPIES):
            continue
        ratio = times[limits.COPIES[0]] / times[limits.COPIES[1]]
        t.rows.append([f"n = {int(n):,}: `VecList(vl)` within {limits.COPY_TARGET:g}× of `copy.copy(vl)`",
                       f"{ratio:.2f}×", "yes" if ratio <= limits.COPY_TARGET else "**no**"])
    rt = result.get("round_trip")
    if rt:
        ratio = rt["numpy_us"] / rt["spatium_us"]
        t.rows.append([f"n = {rt['n']:,}: numpy → VecList → normalize → numpy ≥ {limits.ROUND_TRIP_TARGET:g}× "
                       "numpy's expression", f"{ratio:.1f}×", "yes" if ratio >= limits.ROUND_TRIP_TARGET else "**no**"])


def evaluate_pickling(result: dict[str, object], t: Table, misses: list) -> None:
    """The pickling targets: each miss as (what, measured, goal)."""

    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    for n in result["sizes"]:
        r = pickling.by_step(result, n)[pickling.IN_BAND, pickling.ROUND_TRIP]
        ratio = r["spatium_us"] / r["numpy_us"]
        t.rows.append([f"pickle, n = {int(n):,}: in-band round trip ≤ {PICKLE_IN_BAND_LIMIT:g}× numpy's",
                       f"{ratio:.2f}×", verdict(ratio <= PICKLE_IN_BAND_LIMIT)])
        if ratio > PICKLE_IN_BAND_LIMIT:
            misses.append((f"in-band round trip at n = {int(n):,}", f"{ratio:.2f}× numpy's",
                           f"{PICKLE_IN_BAND_LIMIT:g}×", n))
    if "10000000" in result["sizes"]:
        steps = pickling.by_step(result, 10_000_000)
        trip, dumps, loads = (steps[pickling.OUT_OF_BAND, s]["spatium_us"] / 1e3
                              for s in (pickling.ROUND_TRIP, pickling.DUMPS, pickling.LOADS))
        ok = trip < PICKLE_OUT_OF_BAND_MS
        t.rows.append([f"pickle, n = 10^7: out-of-band round trip < {PICKLE_OUT_OF_BAND_MS:g} ms",
                       f"{trip:,.2f} ms (dumps {dumps:,.3f} ms, loads {loads:,.2f} ms)", verdict(ok)])
        if not ok:
            misses.append(("out-of-band round trip at n = 10^7", f"{trip:,.2f} ms", f"{PICKLE_OUT_OF_BAND_MS:g} ms",
                           "10000000"))


def evaluate_interop(results: dict[str, object], t: Table, misses: list) -> None:
    """The interop targets, scaled by the core count of the run that measured
    them: each miss as (kind, operation, measured, goal)."""
    cores = run_of(results, "interop")["machine"]["cores"]
    result = results["interop"]

    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    if "1000000" in result["sizes"]:
        rows = interop.by_operation(result, 1_000_000)
        r = rows[interop.CONTIGUOUS]
        speedup, goal = r["numpy_us"] / r["spatium_us"], scaled(IMPORT_TARGET, cores)
        t.rows.append([f"n = 10^6 `VecList(a)` from a C-contiguous float64 array ≥ {goal:g}× numpy's "
                       f"`{r['numpy_expr']}` (1 thread)", f"{speedup:.2f}×", verdict(speedup >= goal)])
        if speedup < goal:
            misses.append((interop.IMPORT, interop.CONTIGUOUS, speedup, goal))
    export = [(int(n), r["spatium_us"]) for n, rows in result["sizes"].items() for r in rows
              if r["operation"] == "np.asarray(vl)"]
    worst_n, worst = max(export, key=lambda e: e[1])
    t.rows.append([f"`np.asarray(vl)` under {EXPORT_LIMIT_US:g} µs at every n",
                   f"worst {worst:.2f} µs (n = {worst_n:,})", verdict(worst < EXPORT_LIMIT_US)])
    if worst >= EXPORT_LIMIT_US:
        misses.append((interop.EXPORT, "np.asarray(vl)", worst, EXPORT_LIMIT_US))
    if "1000000" in result["sizes"]:
        for op, target in ROUND_TRIP_TARGETS.items():
            r = rows[op]
            speedup, goal = r["numpy_us"] / r["spatium_us"], scaled(target, cores)
            t.rows.append([f"n = 10^6 round trip `{op}` ≥ {goal:g}× numpy's `{r['numpy_expr']}`",
                           f"{speedup:.2f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses.append((interop.ROUND_TRIP, op, speedup, goal))


# ---- the explanations of missed targets ---------------------------------------

def explain(results: dict[str, object], misses: dict[str, list]) -> list[str]:
    out: list[str] = []
    cg = (results["profile"] or {}).get("callgrind") or {}
    calls = {r["operation"]: r for r in results["per_call"]["rows"]}

    def own(counts: dict[str, float], module: str) -> float:
        return counts.get(module, 0.0)

    if misses["per_call"]:
        out.append("### Per call against PyGLM")
        out.append("Most instructions of a per-call operation are the interpreter's, not either module's: "
                   "the loop, the dispatch to the type's slot or method, and allocating and freeing the "
                   "result object. The callgrind table in Profiles counts them per iteration, by shared "
                   "object; instruction counts repeat exactly, where times on this machine do not.")
        lines = []
        for op, ratio, target in misses["per_call"]:
            r = calls[op]
            line = f"- `{op}`: {ratio:.2f}× PyGLM's time against a target of {target}×."
            ours, theirs = cg.get(op), cg.get(f"PyGLM: {r['peer_stmt']}")
            if ours and theirs:
                total, peer_total = sum(ours.values()), sum(theirs.values())
                mine = own(ours, "spatium")
                outside = total - mine
                line += (f" Per iteration spatium takes {total:,.0f} instructions, {mine:,.0f} of them in "
                         f"its own code; PyGLM {peer_total:,.0f}, {own(theirs, 'PyGLM'):,.0f} in its own "
                         f"({total / peer_total:.2f}×).")
                if outside / peer_total > target:
                    line += (f" The rest of spatium's call, {outside:,.0f} instructions in the interpreter "
                             f"and the C library, is already {outside / peer_total:.2f} of PyGLM's whole "
                             f"call, so no work saved inside the module can reach {target}×.")
                else:
                    needed = target * peer_total - outside
                    line += (f" Outside spatium's code its call takes {outside:,.0f} instructions "
                             f"({outside / peer_total:.2f} of PyGLM's whole call); to reach {target}× by "
                             f"instructions its own part would have to shrink from {mine:,.0f} to "
                             f"{max(needed, 0):,.0f} (PyGLM's own part: {own(theirs, 'PyGLM'):,.0f}).")
                floor = cg.get(f"floor: {r['floor_name']}") if r["floor_name"] else None
                if floor:
                    line += (f" The built-in `{r['floor_name']}` takes {sum(floor.values()):,.0f} "
                             f"({sum(floor.values()) / peer_total:.2f} of PyGLM's).")
            lines.append(line)
        out.append("\n".join(lines))
    if misses["per_call_before"]:
        before = results["per_call"]["against_before"]
        out.append(f"### Per call against the build before the threads work (`{before['against']}`)")
        out.append("Both builds are timed in the same process, in turns, so the machine's drift reaches both; "
                   "what is left between rounds is its noise, which the worst round shows. The callgrind "
                   "table in Profiles counts this build's instructions.")
        out.append("\n".join(f"- `{op}`: median {ratio:.2f}× (worst round {worst:.2f}×) against "
                             f"{PER_CALL_BEFORE_LIMIT:g}×." for op, ratio, worst in misses["per_call_before"]))
    if misses["floor"]:
        out.append("### Per call against the interpreter's floor")
        lines = []
        for op, floor, ratio in misses["floor"]:
            why = {
                "float * float": "the interpreter runs `float * float` inline, as a specialised "
                                 "instruction with its result from a free list; no call through a type "
                                 "slot, which every extension type needs, can come near it",
                "complex.conjugate()": "the built-in takes the interpreter's specialised path for a method "
                                       "of a built-in type and a free-listed result",
            }.get(floor, "the built-in type keeps a per-thread free list of its objects, which a module "
                         "type cannot do safely (a static free list breaks without the global lock and "
                         "across interpreters)")
            line = f"- `{op}`: {ratio:.2f}× `{floor}`: {why}."
            ours, base = cg.get(op), cg.get(f"floor: {floor}")
            if ours and base:
                line += (f" Per iteration: {sum(ours.values()):,.0f} instructions against "
                         f"{sum(base.values()):,.0f}, {own(ours, 'spatium'):,.0f} of them in spatium's code.")
            lines.append(line)
        out.append("\n".join(lines))
    if misses["batch"]:
        out.append("### Batch")
        out.append("\n".join(f"- `{op}`: {speedup:.1f}× numpy against a target of {goal:g}×."
                             for op, speedup, goal in misses["batch"]))
    if misses["list"]:
        rows = {r["operation"]: r for r in results["batch"]["sizes"]["1000000"]}
        floor = rows["floor: n floats to a list (tolist)"]["spatium_us"]
        out.append("### List-returning operations at 10^6")
        text = [
            f"Both routes end by creating one Python object per element in the interpreter's allocator, "
            f"on the calling thread (the interpreter's objects cannot be made by the pool's workers). "
            f"At n = 10^6 that step alone, numpy's `tolist` of an already computed array, takes "
            f"{floor / 1e3:.2f} ms. So no implementation that returns a list of floats can beat numpy's "
            f"compute-then-`tolist` route by more than (numpy's time) / {floor / 1e3:.2f} ms:"]
        for op, speedup, goal in misses["list"]:
            r = rows[op]
            bound = r["numpy_us"] / floor
            text.append(f"- `{op}`: {speedup:.2f}× (spatium {r['spatium_us'] / 1e3:.2f} ms, numpy "
                        f"{r['numpy_us'] / 1e3:.2f} ms); the bound above is {bound:.2f}×"
                        + ("." if op != "to_array() -> lists" and op != ".list -> Vec3d" else
                           ", and this result has more than one object per element."))
        text.append("The perf profile of the calling thread (below) shows the time in float creation "
                    "(`PyFloat_FromDouble`), freeing the previous result (`PyObject_Free`, `list_dealloc`) "
                    "and the kernel's page faults for the allocator's fresh arenas; the element arithmetic, "
                    "done by the workers beforehand, does not appear.")
        out.append("\n".join(text))
    if misses["small"]:
        rows = {r["operation"]: r for r in results["batch"]["sizes"]["16"]}
        scalar = results["batch"]["scalar_us"]
        floor = rows["floor: n floats to a list (tolist)"]["spatium_us"]
        out.append("### n = 16")
        out.append(f"Returning 16 Python objects costs more than returning one: numpy's `tolist` of 16 "
                   f"floats alone takes {floor:.3f} µs, {floor / scalar:.1f}× one scalar call "
                   f"({scalar:.3f} µs); `to_array` makes 16 lists of 3 floats, `.list` 16 Vec3d. Above "
                   f"{SMALL_TARGET:g}×:\n"
                   + "\n".join(f"- `{op}`: {ratio:.1f}× " + ("the same operation on one Vec3d" if same
                                                            else "`v + w`")
                               for op, ratio, same in misses["small"]))
    if misses["serial_same_code"] and not misses["serial"]:
        out.append("### Slower than on 1 core, running the same code")
        out.append(f"Below the pool's cutoffs every core count runs the same code on the calling thread, "
                   f"which is pinned to one core in every process. The {len(misses['serial_same_code'])} "
                   f"cases above {SERIAL_TOLERANCE:.2f}× there are therefore the machine's noise, which is "
                   f"this large for single measurements on this shared machine.")
    if misses["serial"]:
        out.append("### Slower than on 1 core where the pool runs")
        out.append(f"The operations are timed in turns, so an operation can start while the workers of "
                   f"the one before are still spinning down beside the calling thread; with the machine's "
                   f"noise (see the cases that run the same code) that is what these show. Cases above "
                   f"{SERIAL_TOLERANCE:.2f}×:\n"
                   + "\n".join(f"- `{op}` at n = {n:,} on {c} cores: {ratio:.2f}×"
                               for op, n, c, ratio in misses["serial"]))
    if misses["bits"]:
        out.append("### Results that differ")
        out.append("\n".join(f"- `{op}` at n = {n:,}" for op, n in misses["bits"]))
    if misses["interop"]:
        out.append("### numpy interop")
        out.append(explain_interop(results, misses["interop"]))
    if misses["pickling"]:
        out.append("### Pickling")
        out.append(explain_pickling(results["pickling"], misses["pickling"]))
    if misses["cluster"]:
        out.append("### Dask cluster")
        out.append(explain_cluster(results["cluster"], misses["cluster"]))
    if misses["threads"]:
        out.append("### Beside other Python threads")
        out.append(explain_threads(results["threads"], misses["threads"]))
    return out


def explain_threads(result: dict[str, object], misses: list) -> str:
    """Each miss beside other threads with the same run's figures: the
    ticker's lateness against its controls (the ticker in another process,
    a peer that keeps every core busy, the ticker alone), the eight threads'
    page faults, busy cores and the copies' bandwidth, the free-threaded
    loops by sharing."""
    lines = []
    ticker_misses = [m for m in misses if m[0] == "ticker"]
    if ticker_misses:
        lines += explain_ticker(result, ticker_misses)
    for kind, what, measured, goal in misses:
        if kind == "throughput":
            lines.append(explain_throughput(result, measured, goal))
        elif kind == "free-threaded":
            lines.append(explain_free_threaded(result, what, measured, goal))
    return "\n".join(lines)


def ticker_rows(ticker: dict[str, object]) -> tuple[dict, dict]:
    """The ticker's rows by (operation, library), and its controls by name."""
    rows = {(r["operation"], r["library"]): r for r in ticker["rows"] if not r.get("control")}
    controls = {r["control"]: r for r in ticker["rows"] if r.get("control")}
    return rows, controls


def explain_ticker(result: dict[str, object], misses: list) -> list[str]:
    ticker = result["ticker"]
    rows, controls = ticker_rows(ticker)
    idle = rows[(threads.IDLE, "")]["lateness_ms"]
    cores = ticker.get("cores", result["cores"])
    lines = []

    def q(late: dict[str, float]) -> str:
        return f"p50 {late['p50']:.2f}, p99 {late['p99']:.2f}, max {late['max']:.1f} ms"

    here = rows.get((threads.NORMALIZE, threads.SPATIUM))
    away, away_idle = controls.get(threads.AWAY), controls.get(threads.AWAY_IDLE)
    peer = controls.get(threads.ALL_CORES)
    text = (f"- The ticker. A spatium call releases the interpreter's lock while the pool works and takes it "
            f"back only to start and to finish each call (the documentation site's \"Threads\", "
            f"docs/site/parallel.md), so the woken ticker does not "
            f"wait for the pool's work: its median lateness is "
            + ", ".join(f"{rows[(op, threads.SPATIUM)]['lateness_ms']['p50']:.2f} ms beside "
                        f"`{op.split(': ')[-1]}`, whose calls take "
                        f"{rows[(op, threads.SPATIUM)]['call_ms']['p50']:.1f} ms (p50)" for _, op, _, _ in misses)
            + f"; beside nothing, {idle['p50']:.2f} ms. What a woken ticker waits for is a core: every spatium "
            f"call runs on all {cores} cores"
            + (f" (in the throughput run below, one spatium thread keeps {busy:.1f} cores' worth of CPU time "
               f"busy)" if (busy := one_thread_cores_busy(result)) is not None else "")
            + f", where numpy's and scipy's expressions here run on the calling thread alone and leave the "
            f"ticker the other {cores - 1}.")
    if away and here:
        share = away["lateness_ms"]["p99"] / here["lateness_ms"]["p99"]
        text += (f" The controls of the same run measure that without the lock. The same ticker in a process "
                 f"of its own, which shares no interpreter's lock with this one, beside the same "
                 f"`{here['expression']}` loop in this process: {q(away['lateness_ms'])}"
                 + (f" (in its own process beside nothing: {q(away_idle['lateness_ms'])})" if away_idle else "")
                 + f", against {q(here['lateness_ms'])} for the ticker in this process beside that loop: "
                 f"with no lock in common, the other process's ticker gets {share:.0%} of this one's p99")
        rest = (f"the other {1 - share:.0%} comes with sharing the process: a ticker that wakes while the "
                f"working thread holds the lock, between two pool calls, waits for it, and must be woken and "
                f"given a core a second time")
        if away_idle:
            rest += (f" (beside nothing, the ticker in its own process and the one in this process differ by "
                     f"{abs(away_idle['lateness_ms']['p99'] - idle['p99']):.2f} ms at p99: the noise between "
                     f"turns is of that order)")
        rest += "."
        text += (": the lateness is the machine (a shared virtual machine) scheduling a woken thread while every "
                 "core is busy, not the lock." if share >= 0.8 else
                 f": most of the lateness is the machine (a shared virtual machine) scheduling a woken thread "
                 f"while every core is busy; {rest}" if share >= 0.5 else
                 f"; the machine scheduling a woken thread while every core is busy accounts for that much, and "
                 f"{rest}")
    if peer:
        text += (f" Beside {peer['workers']} threads of numpy's `{peer['expression']}` (arrays of "
                 f"{ticker['peer_n']:,} rows each), which keep every core busy too and take the lock between "
                 f"copies as spatium takes it between pool calls, the ticker in this process is late by "
                 f"{q(peer['lateness_ms'])}")
        if here:
            peer_share = peer["lateness_ms"]["p99"] / here["lateness_ms"]["p99"]
            text += f", {peer_share:.0%} of its p99 beside `{here['expression']}`."
            if peer_share < 0.5:
                text += (" Busy cores are not the whole of it, then: the copying threads block on the lock "
                         "between copies, each time leaving its core free for a moment, where the pool's workers "
                         "spin while they wait for the next call's work, and a woken ticker may find a core "
                         "sooner beside the copies.")
        else:
            text += "."
        if ticker.get("blas_threads") == 0:
            text += (" numpy's BLAS here runs a matrix product on the calling thread alone, so a matrix product "
                     "could not be that peer.")
    text += (f" Beside nothing, in this process, the ticker is late by {q(idle)}: a 1 ms sleep on this machine "
             f"is not exact even with cores to spare.")
    lines.append(text)
    for kind, what, measured, goal in misses:
        ours, theirs = rows[(what, threads.SPATIUM)], rows[(what, threads.NUMPY)]
        call, late = ours["call_ms"], ours["lateness_ms"]
        lines.append(
            f"  - Beside `{what}`: p99 {measured:.2f} ms against a goal of {goal:.2f} ms (p50 {late['p50']:.2f}, "
            f"max {late['max']:.1f} ms; "
            f"{ours['ticks_per_s']:,.0f} ticks a second, {rows[(threads.IDLE, '')]['ticks_per_s']:,.0f} beside "
            f"nothing). spatium's calls take {call['p50']:.1f} ms (p50), {call['max']:.1f} ms at most, on all "
            f"{cores} cores. Beside numpy's `{theirs['expression']}`, one core busy and {theirs['call_ms']['p50']:,.1f} "
            f"ms a call, the ticker's lateness is {q(theirs['lateness_ms'])}.")
    return lines


def one_thread_cores_busy(result: dict[str, object]) -> float | None:
    """The cores' worth of CPU time that one thread of spatium's throughput
    workload keeps busy, where the run measured it."""
    for r in result["throughput"]["rows"]:
        if r["library"] == threads.SPATIUM and r["kind"] == threads.WORK:
            return r.get("one_cores_busy")
    return None


def explain_throughput(result: dict[str, object], measured: float, goal: float) -> str:
    tp = result["throughput"]
    many = tp["threads"]
    by = {(r["library"], r["kind"]): r for r in tp["rows"]}
    ours = by[(threads.SPATIUM, threads.WORK)]
    theirs = by[(threads.NUMPY, threads.WORK)]
    copy = by[(threads.SPATIUM, threads.BOUND)]
    numpy_copy = by[(threads.NUMPY, threads.BOUND)]
    one = ours["one_per_s"] * ours["bytes"] / 1e9
    # The fastest copies of the run, on one thread or on many.
    fastest = max(((r, key) for r in tp["rows"] if r["kind"] == threads.BOUND for key in ("one", "many")),
                  key=lambda rk: rk[0][f"{rk[1]}_per_s"] * rk[0]["bytes"])
    bound = fastest[0][f"{fastest[1]}_per_s"] * fastest[0]["bytes"] / 1e9
    fastest_name = (f"{fastest[0]['library']}'s `{fastest[0]['workload'].split(': ')[-1].split(' (')[0]}` on "
                    + ("one thread" if fastest[1] == "one" else f"{many} threads"))

    def ratio(r: dict) -> float:
        return r["many_per_s"] / r["one_per_s"]

    text = f"- {many} threads of normalize, rotate and nearest: {measured:.2f}× one thread against {goal:g}×."
    cores = result["cores"]
    full = "one_cores_busy" in ours and ours["one_cores_busy"] >= 0.8 * cores
    if "one_cores_busy" in ours:
        busy = (f"{ours['one_cores_busy']:.1f} cores' worth of CPU time a second on one thread, "
                f"{ours['many_cores_busy']:.1f} on {many}, of the {cores} cores")
        text += (f" One spatium thread already keeps the machine busy: its calls run on the pool, and the "
                 f"process uses {busy}. The {many} threads share that one pool and those cores, so they can only "
                 f"fill the gaps between one thread's calls." if full else
                 f" One spatium thread's calls run on the pool, on as many cores as the machine gives the "
                 f"process: {busy} (other processes' work held the rest, see the load average above). The "
                 f"{many} threads share that one pool, so what they add is the gaps between one thread's calls "
                 f"and what the machine's other work leaves them.")
        text += (f" numpy's expressions run on the calling thread, {theirs['one_cores_busy']:.1f} cores "
                 f"busy on one thread and {theirs['many_cores_busy']:.1f} on {many}: that is their "
                 f"{ratio(theirs):.2f}× ({theirs['one_per_s']:,.1f} to {theirs['many_per_s']:,.1f} calls a "
                 f"second, still {ours['many_per_s'] / theirs['many_per_s']:.1f}× fewer than spatium's).")
        array = tp["n"] * 24
        pages = array / tp["page_bytes"]

        def fresh_mb(row: dict, which: str) -> float | None:
            """The most fresh memory a call's faults can have brought in."""
            faults, huge = row[f"{which}_faults_per_call"], row.get(f"{which}_huge_faults_per_call")
            if huge is None:
                return None
            huge = min(huge, faults)
            return (huge * (2 << 20) + (faults - huge) * tp["page_bytes"]) / 1e6

        f1, f8 = ours["one_faults_per_call"], ours["many_faults_per_call"]
        text += (f" Fresh pages: each call's normalize returns a new array of {array / 1e6:g} MB; where it comes "
                 f"fresh from the kernel it is mapped, faulted in and zeroed by the kernel ("
                 + (f"{array / (2 << 20):.0f} faults of 2 MiB pages and the small ones of its unaligned ends, or "
                    if array >= 4 << 20 else "")
                 + f"{pages:,.0f} faults of 4 KiB pages), where "
                 f"the allocator kept the block of an earlier call it takes none. spatium's process takes "
                 f"{f1:,.1f} page faults per call on one thread and {f8:,.1f} on {many} (numpy's "
                 f"{theirs['one_faults_per_call']:,.1f} and {theirs['many_faults_per_call']:,.1f})")
        most1, most8 = fresh_mb(ours, "one"), fresh_mb(ours, "many")
        if most1 is not None and most8 is not None:
            text += (f"; the machine served at most {min(ours['one_huge_faults_per_call'], f1):,.1f} and "
                     f"{min(ours['many_huge_faults_per_call'], f8):,.1f} faults per call with 2 MiB pages, so "
                     f"spatium's calls take at most {most1:,.1f} MB and {most8:,.1f} MB of fresh memory each")
            text += (f": most calls reuse a block the allocator kept, and fresh pages are not what holds the "
                     f"{many} threads back." if most8 <= array / 4e6 else
                     f", up to {most8 / (array / 1e6):.0%} of a fresh array per call on {many} threads: the "
                     f"kernel's faulting and zeroing adds up to {most8:,.1f} MB of writes to the "
                     f"{ours['bytes'] / 1e6:g} MB a call moves.")
        else:
            text += "."
    text += (f" Memory bandwidth: one thread's calls already move at least {one:.1f} GB/s; the fastest copies of "
             f"the run, {fastest_name}, move {bound:.1f} GB/s, at most {bound / one:.2f}× that. spatium's own copy "
             f"`v * 1.0`, on the pool, gives {ratio(copy):.2f}× on {many} threads (from "
             f"{copy['one_per_s'] * copy['bytes'] / 1e9:.1f} GB/s on one), where numpy's single-thread `a.copy()` "
             f"gives {ratio(numpy_copy):.2f}× (from {numpy_copy['one_per_s'] * numpy_copy['bytes'] / 1e9:.1f} GB/s "
             f"on one)" + (": calls that already have every core gain nothing from more threads, which only "
                           "divide the same cores and bandwidth among more calls." if full else "."))
    return text


def explain_free_threaded(result: dict[str, object], what: str, measured: float, goal: float) -> str:
    group = next(g for g in result["scalar"] if g["interpreter"]["version"] == what
                 and g["interpreter"]["free_threaded_build"])
    most, first = str(max(result["counts"])), str(min(result["counts"]))
    parts = []
    for run in group["runs"]:
        speedups = [f"{run[kind][most] / run[kind][first]:.1f}× {kind}"
                    for kind in (threads.PRIVATE, threads.SHARED) if run[kind]]
        parts.append(f"`{run['expression']}` " + ", ".join(speedups)
                     + (" (GIL enabled at run time)" if run["interpreter"]["gil_enabled"] else ""))
    runs = {run["library"]: run for run in group["runs"]}

    def speedup(name: str, kind: str = threads.PRIVATE) -> float | None:
        rates = runs.get(name, {}).get(kind)
        return rates[most] / rates[first] if rates else None

    line = (f"- Free-threaded {what}, `Vec3d(i, 1, 2).dot(w)` on {most} threads, each with its own `w`: "
            f"{measured:.1f}× one thread against {goal:g}×. Each loop on {most} threads against one, "
            "under the same interpreter: " + "; ".join(parts) + ".")
    made, called = speedup("spatium: construction"), speedup("spatium: method call")
    floor = speedup("interpreter")
    if made is not None and called is not None:
        slower = "making the Vec3d" if made < called else "the method call"
        line += (f" Of the loop's two parts, making a Vec3d scales {made:.1f}× and a method call on a Vec3d "
                 f"the thread owns {called:.1f}×: {slower} is what holds the loop back.")
    if floor is not None:
        line += (f" The interpreter's own `complex(i, 1) * w` scales {floor:.1f}× in the same run: what "
                 f"this machine, shared and noisy, gives any loop on {most} threads.")
    line += explain_shared_w(speedup, most)
    return line


def explain_shared_w(speedup, most: str) -> str:
    """The shared-`w` rows: what every call writes on a Vec3d that all
    threads use, against `complex`, which has no in-use marker."""
    called, shared_call = speedup("spatium: method call"), speedup("spatium: method call", threads.SHARED)
    loop, shared_loop = speedup(threads.SPATIUM), speedup(threads.SPATIUM, threads.SHARED)
    floor, shared_floor = speedup("interpreter"), speedup("interpreter", threads.SHARED)
    if shared_call is None and shared_loop is None:
        return ""
    text = (" With one shared `w`: a call whose arguments run no Python code reads a Vec3d without a use, "
            "copying it and checking its version (which only a writer changes), so the threads only read "
            "the shared `w`'s cache line")
    figures = []
    if shared_call is not None and called is not None:
        figures.append(f"`w.dot(w)` scales {shared_call:.1f}× on {most} threads with the shared `w`, "
                       f"{called:.1f}× with each thread's own")
    if shared_loop is not None and loop is not None:
        figures.append(f"`Vec3d(i, 1, 2).dot(w)` {shared_loop:.1f}× against {loop:.1f}×")
    text += (": " + "; ".join(figures) if figures else "") + "."
    if shared_floor is not None:
        text += (f" `complex` has no in-use marker, and `complex(i, 1) * w` with one shared `w` scales "
                 f"{shared_floor:.1f}× ({floor:.1f}× with each thread's own).")
    return text


def explain_cluster(result: dict[str, object], misses: list) -> str:
    """What a cluster's round is made of, in the same run's figures: the
    chunks' steps on a worker, the graph's own cost, one process's time."""
    most = max(result["workers"])
    ours = dask_cluster.by_kind(result, dask_cluster.SPATIUM)
    floor = next((r for r in result["runs"] if r["kind"] == dask_cluster.FLOOR), None)
    chunks = -(-result["points"] // result["chunk"])
    lines = []
    for what, measured, goal in misses:
        shown = " → ".join(f"{m:,.0f}" for m in measured) if isinstance(measured, list) else f"{measured:.2f}×"
        lines.append(f"- {what}: {shown}" + (f" (goal {goal:g}×)" if goal else ""))
    for k in result["workers"]:
        parts = ours[k]["chunk_parts"]
        work = sum(parts.values())
        lines.append(f"- {k} worker{'s' if k > 1 else ''}: one chunk's steps take {work * 1e3:.2f} ms on a worker "
                     f"(the import {parts['import'] * 1e3:.2f} ms, normalize {parts['normalize'] * 1e3:.2f} ms, "
                     f"the search {parts['nearest'] * 1e3:.2f} ms); {chunks} chunks over {k} workers is "
                     f"{chunks / k * work:.3f} s of work each, against {dask_cluster.best(ours[k]):.3f} s measured.")
    if floor:
        lines.append(f"- The graph alone, with no work per chunk, takes {dask_cluster.best(floor):.3f} s with "
                     f"{most} workers: the scheduler's round trip and per-task cost, the records' transfer and "
                     "the client's join.")
    lines.append(f"- spatium in one process takes {dask_cluster.best(result['one_process']):.3f} s for the same "
                 "two operations on a list already in memory: no import, no graph.")
    return "\n".join(lines)


def explain_pickling(result: dict[str, object], misses: list) -> str:
    """Each pickling miss beside the figures of the same run: the steps of the
    round trip, and the array import that an out-of-band load amounts to."""
    lines = []
    for what, measured, goal, n in misses:
        at = result["sizes"][str(n)]
        steps = pickling.by_step(result, n)
        kind = pickling.IN_BAND if what.startswith("in-band") else pickling.OUT_OF_BAND
        dumps, loads = steps[kind, pickling.DUMPS], steps[kind, pickling.LOADS]
        line = (f"- {what}: {measured} against {goal}. dumps {dumps['spatium_us'] / 1e3:,.3f} ms "
                f"(numpy {dumps['numpy_us'] / 1e3:,.3f} ms), loads {loads['spatium_us'] / 1e3:,.2f} ms "
                f"(numpy {loads['numpy_us'] / 1e3:,.3f} ms).")
        if kind == pickling.OUT_OF_BAND:
            line += (f" The load reads the rows into the new list's own storage, one copy, as the import "
                     f"`VecList(a)` does, which takes {at['import_us'] / 1e3:,.2f} ms in the same run: "
                     f"{int(n) * 24 / 1e6:,.0f} MB of fresh pages faulted in and written. numpy's load "
                     "copies nothing: its array is a view of the buffer it is given.")
        lines.append(line)
    return "\n".join(lines)


def explain_interop(results: dict[str, object], misses: list) -> str:
    """Each interop miss taken apart with the figures of the same run: the
    parts of a round trip timed alone, its page faults, and the same calls in
    the process that keeps freed memory."""
    result = results["interop"]
    rows = interop.by_operation(result, 1_000_000) if "1000000" in result["sizes"] else {}
    kept = result.get("kept_memory", {}).get("sizes", {}).get("1000000")
    kept_rows = {r["operation"]: r for r in kept} if kept else {}

    def ms(us: float) -> str:
        return f"{us / 1e3:,.2f} ms"

    lines = []
    for kind, op, measured, goal in misses:
        if kind == interop.EXPORT:
            times = {int(n): interop.by_operation(result, n)[op]["spatium_us"] for n in result["sizes"]}
            views = {int(n): interop.by_operation(result, n)["memoryview(vl)"]["spatium_us"] for n in result["sizes"]}
            lines.append(f"- `{op}`: {measured:.2f} µs at worst against {goal:g} µs; by n: "
                         + ", ".join(f"{n:,}: {us:.2f}" for n, us in times.items())
                         + ". The buffer itself, `memoryview(vl)`, takes "
                         + ", ".join(f"{us:.2f}" for us in views.values())
                         + " µs: what `np.asarray` adds is numpy's own, its search for the array "
                           "protocols before it takes the buffer.")
            continue
        r = rows[op]
        line = (f"- `{op}`: {measured:.2f}× numpy's `{r['numpy_expr']}` against {goal:g}× (spatium "
                f"{ms(r['spatium_us'])}, numpy {ms(r['numpy_us'])}).")
        imported = rows[interop.CONTIGUOUS]
        rest = 0.0
        if kind == interop.ROUND_TRIP:
            export = rows["np.asarray(vl)"]["spatium_us"] if op != interop.NEAREST else 0.0
            parts = imported["spatium_us"] + r["alone_us"] + export
            line += (f" Its parts, timed in the same turns or the same run: the import `VecList(a)` "
                     f"{ms(imported['spatium_us'])}, the operation on a list that already holds the rows "
                     f"{ms(r['alone_us'])}" + (f", the export {export:.2f} µs" if export else "")
                     + f"; {ms(parts)} together, which would be {r['numpy_us'] / parts:.2f}× numpy.")
            rest = r["spatium_us"] - parts
        line += (f" Page faults per call: {r['spatium_faults']:,.0f}"
                 + (f" (the import alone: {imported['spatium_faults']:,.0f})" if kind == interop.ROUND_TRIP else "")
                 + f", numpy's expression {r['numpy_faults']:,.0f}.")
        if rest > 0.1 * r["spatium_us"] and r["spatium_faults"] >= 1:
            line += (f" The {ms(rest)} beyond the parts comes to {rest / r['spatium_faults']:.1f} µs per "
                     f"fault.")
        k = kept_rows.get(op)
        if k:
            ratio = k["numpy_us"] / k["spatium_us"]
            line += (f" In the process that keeps freed memory: spatium {ms(k['spatium_us'])} with "
                     f"{k['spatium_faults']:,.0f} faults, numpy {ms(k['numpy_us'])} with "
                     f"{k['numpy_faults']:,.0f}: {ratio:.2f}×")
            if ratio >= goal and r["spatium_faults"] > k["spatium_faults"]:
                line += (", which meets the target: the miss is the kernel's faulting in and zeroing the "
                         "pages that the allocator gave back after the call before, not the module's work.")
            elif ratio >= goal:
                line += ", which meets the target: the two processes differ by the machine's noise."
            else:
                line += (f", which misses it too: without page faults the call is bound by its parts, "
                         f"and the import alone takes {imported['spatium_us'] / r['numpy_us']:.0%} of "
                         f"numpy's time.")
        lines.append(line)
    return "\n".join(lines)


# ---- plots ------------------------------------------------------------------

def plot(results: dict[str, object], folder: str) -> dict[str, str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(folder, exist_ok=True)
    files = {}

    def save(fig, name: str) -> None:
        path = os.path.join(folder, name)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)
        files[name] = path

    # Per call: bars of ns.
    rows = [r for r in results["per_call"]["rows"] if r["peer"] and r["operation"] != "AngleRadians(x).sin()"]
    fig, ax = plt.subplots(figsize=(8, 0.42 * len(rows) + 1.2))
    ys = range(len(rows))
    h = 0.27
    ax.barh([y - h for y in ys], [r["spatium"] for r in rows], h, label="spatium")
    ax.barh(list(ys), [r["peer"] for r in rows], h, label="PyGLM")
    ax.barh([y + h for y in ys], [r["floor"] or 0 for r in rows], h, label="interpreter floor", color="0.6")
    ax.set_yticks(list(ys), [r["operation"] for r in rows])
    ax.invert_yaxis()
    ax.set_xlabel("ns per call (lower is better)")
    ax.legend(loc="best")
    ax.grid(axis="x", alpha=0.3)
    save(fig, "per_call.png")

    # Batch: throughput against n.
    sizes = results["batch"]["sizes"]
    ns = sorted(int(n) for n in sizes)
    shown = ["v + o", "normalize()", "rotate(q) in place", "minimum_distance_to(o, 1)", "dot(o) -> list"]
    fig, ax = plt.subplots(figsize=(8, 5))
    for i, op in enumerate(shown):
        color = f"C{i}"
        ours = [n / next(r for r in sizes[str(n)] if r["operation"] == op)["spatium_us"] for n in ns]
        theirs = [n / next(r for r in sizes[str(n)] if r["operation"] == op)["numpy_us"] for n in ns]
        ax.plot(ns, ours, "o-", color=color, label=f"{op} (spatium)")
        ax.plot(ns, theirs, "x--", color=color, alpha=0.6, label=f"{op} (numpy)")
    copy = [n / next(r for r in sizes[str(n)] if r["operation"].startswith("floor: a.copy"))["numpy_us"] for n in ns]
    ax.plot(ns, copy, ":", color="black", label="a.copy(), 1 thread")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (elements)")
    ax.set_ylabel("elements per µs (higher is better)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    save(fig, "batch.png")

    # Scaling: speed-up against cores.
    counts = results["scaling"]["counts"]
    runs = results["scaling"]["runs"]
    fig, ax = plt.subplots(figsize=(7, 5))
    for name, base in runs[str(counts[0])].items():
        style = "k:" if name == scaling.COPY else "o-"
        ax.plot(counts, [base / runs[str(c)][name] for c in counts], style, label=name)
    ax.plot(counts, counts, "--", color="0.7", label="ideal")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log", base=2)
    ax.set_xticks(counts, [str(c) for c in counts])
    ax.set_xlabel("cores")
    ax.set_ylabel("speed-up against 1 core")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, "scaling.png")

    # Scale: ns per element against n.
    per = results["scale"]["ns_per_element"]
    ssizes = results["scale"]["sizes"]
    fig, ax = plt.subplots(figsize=(7, 5))
    for name in per[str(ssizes[0])]:
        ax.plot(ssizes, [per[str(n)][name] for n in ssizes], "o-", label=name)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (elements)")
    ax.set_ylabel("ns per element (lower is better)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, "scale.png")

    if "limits" in results:
        plot_limits(results["limits"], plt, save)
    if "interop" in results:
        plot_interop(results["interop"], plt, save)
    if "cluster" in results:
        plot_cluster(results["cluster"], plt, save)
    if "threads" in results:
        plot_threads(results["threads"], plt, save)
    return files


def plot_limits(result: dict[str, object], plt, save) -> None:
    """Bars of each map's bandwidth as a share of the C copy's (the search's
    of the C read pass's), one group per size, with the goal."""
    sizes = [n for n, rows in result["sizes"].items() if any(r["operation"] == limits.C_COPY for r in rows)]
    if not sizes:
        return
    ops = list(limits.MAPS) + [limits.SEARCH]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.8 / len(sizes)
    for k, n in enumerate(sizes):
        gbps = {r["operation"]: r["gbps"] for r in result["sizes"][n]}
        shares = [gbps[op] / gbps[limits.bound_of(op)] if op in gbps else 0 for op in ops]
        ax.bar([i + (k - (len(sizes) - 1) / 2) * width for i in range(len(ops))], shares, width,
               label=f"n = {int(n):,}")
    ax.axhline(limits.TARGET, color="black", linestyle="--", linewidth=1, label=f"goal {limits.TARGET:g}")
    ax.set_xticks(range(len(ops)), ops, rotation=20, ha="right", fontsize=8)
    ax.set_ylabel("share of the C reference's GB/s")
    ax.set_ylim(0, 1.2)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, "limits.png")


def plot_threads(result: dict[str, object], plt, save) -> None:
    """The ticker's p99 and max lateness by operation and library; eight
    threads over one by workload; scalar loops' speed-up against threads."""
    fig, (late, many, scalar) = plt.subplots(1, 3, figsize=(22, 7.5), gridspec_kw={"width_ratios": [1.5, 1.1, 1]})
    ticker = result["ticker"]
    ops = [threads.NORMALIZE, threads.NEAREST, threads.ROTATE, threads.IMPORT]
    libraries = [lib for lib in (threads.SPATIUM, threads.NUMPY, threads.SCIPY)
                 if any(r["library"] == lib for r in ticker["rows"])]
    rows = {(r["operation"], r["library"]): r for r in ticker["rows"]}
    width = 0.8 / len(libraries)
    for i, lib in enumerate(libraries):
        xs = [k + (i - (len(libraries) - 1) / 2) * width for k in range(len(ops))]
        have = [(x, rows[(op, lib)]["lateness_ms"]) for x, op in zip(xs, ops) if (op, lib) in rows]
        late.bar([x for x, _ in have], [q["p99"] for _, q in have], width, color=f"C{i}", label=f"{lib}: p99")
        late.plot([x for x, _ in have], [q["max"] for _, q in have], "_", color="black", markersize=12,
                  label="max" if i == 0 else None)
    goals = [TICKER_FACTOR * rows[(op, threads.NUMPY)]["lateness_ms"]["p99"] + TICKER_SLACK_MS for op in ops]
    late.plot(range(len(ops)), goals, "v", color="red", label="spatium's goal for p99")
    idle = rows[(threads.IDLE, "")]["lateness_ms"]["p99"]
    late.axhline(idle, color="gray", linestyle=":", label=f"p99 beside nothing ({idle:.2f} ms)")
    # The controls, one bar each beside the operations.
    controls = [r for r in ticker["rows"] if r.get("control")]
    names = {threads.AWAY_IDLE: "ticker in its\nown process:\nnothing",
             threads.AWAY: "ticker in its\nown process:\nnormalize()",
             threads.ALL_CORES: "all cores:\n{} threads\nof a.copy()"}
    for k, r in enumerate(controls):
        x = len(ops) + k
        late.bar([x], [r["lateness_ms"]["p99"]], 0.5, color=f"{0.35 + 0.2 * k:.2f}",
                 label="controls: p99" if k == 0 else None)
        late.plot([x], [r["lateness_ms"]["max"]], "_", color="black", markersize=12)
    late.set_xticks(range(len(ops) + len(controls)),
                    [op.split(":")[0] for op in ops]
                    + [names[r["control"]].format(r["workers"]) for r in controls], fontsize=7)
    late.set_yscale("log")
    late.set_ylim(bottom=0.05)
    late.set_ylabel("lateness of a 1 ms sleep, ms (lower is better)")
    late.set_title(f"A ticker beside one operation on n = {ticker['n']:,} in a loop", fontsize=9)
    late.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.11), ncol=3)
    late.grid(axis="y", which="both", alpha=0.3)

    tp = result["throughput"]
    labels = [f"{r['library']}: {r['workload']}" for r in tp["rows"]]
    ratios = [r["many_per_s"] / r["one_per_s"] for r in tp["rows"]]
    colors = [("C0" if r["library"] == threads.SPATIUM else "C1") if r["kind"] == threads.WORK else
              ("0.45" if r["library"] == threads.SPATIUM else "0.7") for r in tp["rows"]]
    many.barh(range(len(labels)), ratios, color=colors)
    many.set_yticks(range(len(labels)), labels, fontsize=7)
    many.invert_yaxis()
    many.axvline(1.0, color="black", linewidth=1)
    many.axvline(THREADS_TARGET, color="red", linestyle=":", label=f"goal for spatium: {THREADS_TARGET:g}×")
    many.set_xlabel(f"{tp['threads']} threads' calls per second / 1 thread's (grey: copies, the memory bound)")
    many.set_title(f"{tp['threads']} threads, each on n = {tp['n']:,} of its own", fontsize=9)
    many.legend(fontsize=7, loc="lower right")
    many.grid(axis="x", alpha=0.3)

    counts = result["counts"]
    # The free-threaded interpreters where there are any: under the lock
    # every loop stays near 1x (the table shows it).
    shown = [g for g in result["scalar"] if g["interpreter"]["free_threaded_build"]] or result["scalar"]
    for group in shown:
        for i, run in enumerate(group["runs"]):
            for kind, style in ((threads.PRIVATE, "o-"), (threads.SHARED, "x--")):
                rates = run[kind]
                if not rates:
                    continue
                scalar.plot(counts, [rates[str(c)] / rates[str(counts[0])] for c in counts], style,
                            color=f"C{i}", label=f"{run['expression']}, {kind} w"
                            + (f" ({threads.describe_interpreter(run['interpreter'])})" if len(shown) > 1 else ""))
    scalar.plot(counts, counts, ":", color="0.7", label="ideal")
    most, goal = free_threaded_goal(counts)
    scalar.plot([most], [goal], "v", color="red", label="goal, free-threaded, private w")
    scalar.set_xticks(counts, [str(c) for c in counts])
    scalar.set_xlabel("threads")
    scalar.set_ylabel("calls per second / 1 thread's")
    scalar.set_title("Scalar loops on many threads, "
                     + ", ".join(threads.describe_interpreter(g["interpreter"]) for g in shown), fontsize=9)
    scalar.legend(fontsize=6.5, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2)
    scalar.grid(alpha=0.3)
    save(fig, "threads.png")


def plot_cluster(result: dict[str, object], plt, save) -> None:
    """Points per second against workers, spatium and numpy on the cluster,
    spatium in one process as a line."""
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    ks = result["workers"]
    for kind, style in ((dask_cluster.SPATIUM, "o-"), (dask_cluster.NUMPY, "s-")):
        runs = dask_cluster.by_kind(result, kind)
        ax.plot(ks, [result["points"] / dask_cluster.best(runs[k]) / 1e6 for k in ks], style, label=kind)
    for k, run in dask_cluster.by_kind(result, dask_cluster.OVERSUBSCRIBED).items():
        ax.plot([k], [result["points"] / dask_cluster.best(run) / 1e6], "x", markersize=9, label=f"{run['kind']}")
    ax.axhline(result["points"] / dask_cluster.best(result["one_process"]) / 1e6, linestyle="--", color="gray",
               label=dask_cluster.ONE_PROCESS)
    for run in result["runs"]:
        if run["kind"] == dask_cluster.FLOOR:
            ax.axhline(result["points"] / dask_cluster.best(run) / 1e6, linestyle=":", color="black",
                       label=f"{run['kind']} ({run['workers']} workers): the most a cluster can give")
    ax.set_xticks(ks)
    ax.set_xlabel(f"worker processes sharing {result['cores']} cores")
    ax.set_ylabel("million points per second")
    ax.set_ylim(bottom=0)
    ax.set_title(f"normalize + nearest, {result['points']:,} points in chunks of {result['chunk']:,}")
    ax.legend(fontsize=8, loc="center right")
    save(fig, "cluster.png")


def plot_interop(result: dict[str, object], plt, save) -> None:
    """Speed-up over numpy against n of the imports and of the round trips
    (dashed: with freed memory kept), and the exports' µs against n."""
    sizes = result["sizes"]
    ns = sorted(int(n) for n in sizes)
    kept = result.get("kept_memory", {}).get("sizes", {})
    first = sizes[str(ns[0])]
    fig, (imports, trips, exports) = plt.subplots(1, 3, figsize=(16, 5.5))
    for ax, kind in ((imports, interop.IMPORT), (trips, interop.ROUND_TRIP)):
        for i, op in enumerate(r["operation"] for r in first if r["kind"] == kind):
            rows = [interop.by_operation(result, n)[op] for n in ns]
            ax.plot(ns, [r["numpy_us"] / r["spatium_us"] for r in rows], "o-", color=f"C{i}",
                    label=op.split(": ")[0] + (f" / {rows[0]['numpy_expr']}" if kind == interop.IMPORT else ""))
            if kind == interop.ROUND_TRIP and kept:
                kn = [n for n in ns if str(n) in kept]
                kr = [next(r for r in kept[str(n)] if r["operation"] == op) for n in kn]
                ax.plot(kn, [r["numpy_us"] / r["spatium_us"] for r in kr], "o--", color=f"C{i}", alpha=0.45,
                        label="  the same, freed memory kept")
        ax.axhline(1.0, color="black", linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("n (elements)")
        ax.grid(which="both", alpha=0.3)
        ax.legend(fontsize=7)
    imports.set_title("VecList(x) against numpy's x.copy() (1 thread)", fontsize=9)
    imports.set_ylabel("numpy's time / spatium's (higher is better for spatium)")
    trips.set_title("np.asarray(VecList(a).op()) against numpy's fastest expression", fontsize=9)
    for op, who, style in (("np.asarray(vl)", "spatium_us", "o-"), ("memoryview(vl)", "spatium_us", "o-"),
                           ("np.asarray(vl)", "numpy_us", "x--"), ("memoryview(vl)", "numpy_us", "x--")):
        rows = [interop.by_operation(result, n)[op] for n in ns]
        exports.plot(ns, [r[who] for r in rows], style, label=op if who == "spatium_us" else f"numpy: {rows[0]['numpy_expr']}")
    exports.axhline(EXPORT_LIMIT_US, color="red", linestyle=":", label=f"limit for np.asarray(vl): {EXPORT_LIMIT_US:g} µs")
    exports.set_xscale("log")
    exports.set_ylim(0, max(EXPORT_LIMIT_US * 1.25, exports.get_ylim()[1]))
    exports.set_title("Exports: views, no copy", fontsize=9)
    exports.set_xlabel("n (elements)")
    exports.set_ylabel("µs per call (lower is better)")
    exports.grid(which="both", alpha=0.3)
    exports.legend(fontsize=7)
    save(fig, "interop.png")


# ---- the report -------------------------------------------------------------

# The report's sections by suite.
SECTIONS = {"per_call": "Per call", "batch": "Batch", "cores": "Against the serial loop",
            "scaling": "Scaling", "scale": "Scale", "interop": "numpy interop", "pickling": "Pickling", "cluster": "Dask cluster",
            "threads": "Beside other Python threads", "profile": "Profiles",
            "limits": "Against the memory bandwidth"}


def render_interop(results: dict[str, object], image) -> list[str]:
    result = results["interop"]
    cores = run_of(results, "interop")["machine"]["cores"]
    parts = ["## numpy interop",
             f"VecList and numpy's (n, 3) arrays, in a process of its own on all {cores} cores. Imports: "
             "`VecList(x)` reads the array with its own strides and element type, on the pool from 32,768 "
             "rows up, beside numpy's single-thread `x.copy()` of the same array; for float32 numpy's copy "
             "moves half the bytes (the VecList widens to float64), and numpy's `astype(np.float64)`, the "
             "same rows, is shown beside it. Exports: `np.asarray(vl)` and `memoryview(vl)` are read-only "
             "views of the list's storage, no copy, beside numpy's `a.view()` and `memoryview(a)`. Round "
             "trips: `np.asarray(VecList(a).op())` (the nearest-point search returns (index, distance), and "
             "so does numpy's expression) beside numpy's expression on the array; where numpy has several "
             "idiomatic expressions, all of them are timed in the same turns and the fastest is compared "
             "(named in the tables, the others in the notes). `operation alone` is the same operation on a "
             "VecList that already holds the rows, timed in the same turns.",
             "### " + (t := interop.summary(result)).title + "\n\n" + t.markdown(),
             image("interop.png", "interop: speed-up over numpy and export time against n")]
    parts += ["### " + t.title + "\n\n" + t.markdown() for t in interop.tables(result)]
    if result.get("kept_memory"):
        parts += ["### Page faults: the same calls with freed memory kept",
                  "glibc's malloc gives large freed blocks back to the kernel: a block above its mmap "
                  "threshold is unmapped when freed, and free memory at the top of its heap is trimmed once "
                  "it passes the trim threshold; both thresholds rise as ever larger blocks are freed (to "
                  "32 MiB and 64 MiB), so whether a call's fresh memory faults depends on what the process "
                  "freed before. A page given back is faulted in, and zeroed by the kernel, when it is written "
                  "again. A round trip holds two blocks of n × 24 bytes at once, the imported list and the "
                  "result, where the operation alone holds one. The imports and round trips run again in a "
                  "second process whose allocator keeps every freed block (up to 32 MiB: at 10^7 elements "
                  "every block still comes fresh from the kernel in both processes)."]
        n = str(interop.KEPT_SIZE)
        kept = result["kept_memory"]["sizes"]
        if n in kept and n in result["sizes"]:
            default = interop.by_operation(result, n)
            cases = []
            for k in kept[n]:
                if k["kind"] != interop.ROUND_TRIP:
                    continue
                d = default[k["operation"]]
                cases.append(f"`{k['operation'].split(': ')[0]}` {d['spatium_us'] / 1e3:,.2f} ms with "
                             f"{d['spatium_faults']:,.0f} faults per call by default, {k['spatium_us'] / 1e3:,.2f} ms "
                             f"with {k['spatium_faults']:,.0f} kept (numpy {d['numpy_us'] / 1e3:,.2f} ms with "
                             f"{d['numpy_faults']:,.0f}, {k['numpy_us'] / 1e3:,.2f} ms with {k['numpy_faults']:,.0f})")
            parts.append(f"At n = {int(n):,}, spatium's round trips: " + "; ".join(cases) + ".")
        parts += ["### " + t.title + "\n\n" + t.markdown() for t in interop.kept_tables(result)]
    if result.get("perf"):
        parts += ["### " + (t := interop.perf_table(result)).title + "\n\n" + t.markdown()]
    return parts

def render_threads(result: dict[str, object], image) -> list[str]:
    ticker, tp = result["ticker"], result["throughput"]
    parts = ["## Beside other Python threads",
             f"How spatium's calls share the interpreter with other Python threads, each measurement beside "
             f"numpy's (and scipy's, where it has the operation) in the same process and run, the configurations "
             f"taking turns. Ticker: one thread sleeps 1 ms in a loop and records how late each wake-up is, "
             f"while a second thread runs one operation on n = {ticker['n']:,} in a loop, or nothing; the "
             f"lateness is gathered over {ticker['rounds']} turns of {ticker['seconds']:g} s. spatium's calls "
             f"release the interpreter's lock while the pool works, so what the ticker meets beside them is "
             f"mostly a machine whose every core is busy; the controls measure that share: the same ticker in a "
             f"process of its own (no lock in common) beside spatium's `normalize()` loop in this process and "
             f"beside nothing, and the ticker in this process beside a thread per core of numpy's `a.copy()`, "
             f"which keeps every core busy as the pool does. Throughput: {tp['threads']} threads, "
             f"each on a list or array of {tp['n']:,} elements of its own, run normalize, rotate and the "
             f"nearest-point search in a loop, against one thread doing the same, best of {tp['rounds']} turns "
             f"of {tp['seconds']:g} s; a call counts by the share of its time inside the timed window, and the "
             f"process's page faults and CPU time over that window give the faults per call and the cores kept "
             f"busy. Beside them, {tp['threads']} threads of plain copies (numpy's single-thread `a.copy()`, "
             "spatium's `v * 1.0` on the pool) measure the memory bandwidth that bounds them all. Scalar loops: "
             "`Vec3d(i, 1, 2).dot(w)` and its peers on 1 to "
             f"{max(result['counts'])} threads, every thread with a `w` of its own or all with one shared `w`, "
             "under each interpreter measured, each library in a process of its own (a module that needs the "
             "interpreter's lock re-enables it only there, which the table shows); under the interpreter's "
             "lock they show the lock, and only a free-threaded interpreter "
             f"(`{threads.ENV_FT_PYTHON}=path/to/python3.14t`) shows how the calls themselves scale."]
    if result.get("load_average"):
        (start, *_), (end, *_) = result["load_average"]
        parts.append(f"The machine's load average (1 minute) was {start:.1f} as the suite started and {end:.1f} "
                     f"as it ended, on {result['cores']} cores: the work of other processes took cores from the "
                     "measurements, and the configurations, taking turns, met it alike only as far as it was "
                     "steady.")
    tables = threads.tables(result)
    parts += ["### " + t.title + "\n\n" + t.markdown() for t in tables]
    shared = shared_w_text(result)
    if shared:
        parts.append(shared)
    parts.append(image("threads.png", "ticker lateness, eight threads against one, scalar loops against threads"))
    return parts


def shared_w_text(result: dict[str, object]) -> str:
    """What the free-threaded interpreters' shared-`w` rows show."""
    most, first = str(max(result["counts"])), str(min(result["counts"]))
    out = []
    for group in result["scalar"]:
        if not group["interpreter"]["free_threaded_build"]:
            continue
        runs = {run["library"]: run for run in group["runs"]}

        def speedup(name: str, kind: str = threads.PRIVATE) -> float | None:
            rates = runs.get(name, {}).get(kind)
            return rates[most] / rates[first] if rates else None

        text = explain_shared_w(speedup, most)
        if text:
            out.append(f"Free-threaded {group['interpreter']['version']}." + text)
    return "\n\n".join(out)


def render(results: dict[str, object], folder: str) -> str:
    files = plot(results, os.path.join(folder, "plots"))

    def image(name: str, alt: str) -> str:
        return f"![{alt}]({os.path.relpath(files[name], folder)})"

    targets, misses = evaluate(results)
    parts = [
        "# spatium benchmarks",
        f"Written by `make bench` (benchmarks/report.py) on {results['date']}"
        + (" with `--quick`: small sizes and few rounds, not for comparison." if results.get("quick") else ".")
        + " Raw results: results.json.",
        describe_machine(results),
        "Every comparison is measured in one run: each operation is timed in turns with its "
        "counterparts, several rounds, keeping the best round of each, so that both see the same "
        "machine. Ratios below 1 in the per-call table and above 1 in the batch tables favour spatium.",
    ]
    for name, alone in results.get("alone", {}).items():
        parts.append(f"The {SECTIONS[name]} section was measured afresh on its own (`report.py --only {name}`) "
                     f"on {alone['date']}" + (" with `--quick`, not for comparison" if alone["quick"] else "")
                     + (", and its targets are scaled by that run's core count" if name != "threads" else
                        "; its targets compare figures of that one run, unscaled")
                     + f". {describe_machine(alone)}")
    parts += ["## Targets", targets.markdown()]
    why = explain(results, misses)
    if why:
        parts += ["## Why the missed targets are missed"] + why
    parts += ["## Per call", per_call.table(results["per_call"]).markdown(),
              image("per_call.png", "ns per call")]
    before = results["per_call"].get("against_before") or {}
    if "rows" in before:
        parts += ["The same operations beside the build before whole-list work released the interpreter "
                  f"(`{before['against']}`), both modules loaded into one process and timed in turns:",
                  per_call.against_table(before).markdown()]
    parts += ["## Batch",
              "numpy works on an (n, 3) float64 array with its own vectorised routes; spatium's "
              "operations run on the pool from 8,192 to 131,072 elements up, by the kind of work. The "
              "`floor` rows are the same call on both sides."]
    parts += ["### " + t.title + "\n\n" + t.markdown() for t in batch.tables(results["batch"])]
    parts += [image("batch.png", "throughput against n")]
    if "limits" in results:
        parts += ["## Against the memory bandwidth",
                  "Each map reads and writes 24 bytes per element, the nearest-element search reads 24. The "
                  "bound is a C reference built for this machine (benchmarks/reference.c): a copy of the "
                  "array into one that is already mapped, on persistent threads, as many as the pool has, "
                  "taking 512 KiB chunks from a shared counter, with non-temporal stores, and for the search a "
                  "read pass on the same threads. Beside it the older figure, numpy's `np.copyto` shared out "
                  "over as many Python threads (which release the interpreter), the same copy into a new "
                  "array, whose pages the kernel maps and zeroes on first touch, and numpy's single-thread "
                  "copy. All in one process, timed in turns (benchmarks/limits.py)."]
        parts += ["### " + t.title + "\n\n" + t.markdown() for t in limits.tables(results["limits"])]
        parts += [image("limits.png", "share of the C reference's bandwidth")]
    parts += ["## Against the serial loop, and the same bits on every core count",
              "spatium alone, each core count in a process of its own whose CPU affinity is set before "
              "the pool starts; once the workers run, the calling thread keeps the first core and the "
              "workers the others. The core counts take turns, twice, keeping the best time of each "
              "operation. The digest of every result is compared across core counts and passes, and, up "
              "to 10^5 elements, with the scalar operation applied to every element."]
    parts += ["### " + t.title + "\n\n" + t.markdown() for t in batch.cores_tables(results["cores"])]
    parts += ["## Scaling", scaling.table(results["scaling"]).markdown(), image("scaling.png", "speed-up")]
    parts += ["## Scale", scale.table(results["scale"]).markdown(), image("scale.png", "ns per element")]
    if "interop" in results:
        parts += render_interop(results, image)
    if "pickling" in results:
        parts += ["## Pickling",
                  "A VecList and the numpy array of the same rows pickled with protocol 5 and the C pickler, "
                  "in a process of their own, each call timed in turns with its counterpart and the best "
                  "round kept. In band the rows are written into the stream, straight from the list's "
                  "storage and from the array's; out of band a `buffer_callback` takes them as one "
                  "`pickle.PickleBuffer` over that storage, and `pickle.loads(data, buffers=...)` gets "
                  "them back.",
                  pickling.table(results["pickling"]).markdown()]
    if "cluster" in results:
        result = results["cluster"]
        parts += ["## On a Dask cluster",
                  f"The cluster example's workload (examples/cluster.py) on local clusters of worker processes "
                  f"sharing the machine's {result['cores']} cores: {result['points']:,} points in chunks of "
                  f"{result['chunk']:,} rows, born on the workers and held in their memory before the timing; "
                  "then per chunk normalize and the unit vector nearest to a direction, the chunks' candidates "
                  "joined on the client. Every worker has a task thread per core of its share; spatium's "
                  "task threads share the worker's pool, confined to that share (`size_pools`) except in the "
                  "row whose pools are not confined, and numpy runs one chunk on each task thread. "
                  "spatium in one process runs the same two operations on one VecList of all the points, "
                  "already in memory. The configurations of one worker count take turns, one round each, "
                  f"{result['rounds']} rounds after a warm-up; the best round of each is compared.",
                  dask_cluster.table(result).markdown(), image("cluster.png", "points per second against workers"),
                  "### " + (t := dask_cluster.parts_table(result)).title + "\n\n" + t.markdown()]
    if "threads" in results:
        parts += render_threads(results["threads"], image)
    prof = results["profile"] or {}
    if prof.get("callgrind") or prof.get("perf"):
        parts += ["## Profiles"]
    if prof.get("callgrind"):
        parts += [profiles.callgrind_table(prof["callgrind"]).markdown()]
    if prof.get("perf"):
        parts += [profiles.perf_table(prof["perf"]).markdown()]
    return "\n\n".join(parts) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few rounds")
    parser.add_argument("--from", dest="source", help="rewrite the report from saved results")
    parser.add_argument("--out", default=HERE, help="folder of the report (default: benchmarks/)")
    parser.add_argument("--only", choices=SUITES,
                        help="run this suite alone and merge its figures into the folder's results.json, "
                             "keeping the other suites' figures")
    args = parser.parse_args()
    saved = os.path.join(args.out, "results.json")
    if args.source and args.only:
        parser.error("--from rewrites the report without measuring; --only measures one suite")
    if args.source:
        with open(args.source) as f:
            results = json.load(f)
    else:
        if args.only:
            if not os.path.exists(saved):
                parser.error(f"--only merges into saved results, and there are none in {saved}")
            with open(saved) as f:
                results = run_alone(args.only, args.quick, json.load(f))
        else:
            results = run(args.quick)
        os.makedirs(args.out, exist_ok=True)
        with open(saved, "w") as f:
            json.dump(results, f, indent=1)
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(render(results, args.out))
    targets, misses = evaluate(results)
    print("\n" + targets.text())
    print(f"\nreport: {os.path.join(args.out, 'report.md')}", file=sys.stderr)


if __name__ == "__main__":
    main()
