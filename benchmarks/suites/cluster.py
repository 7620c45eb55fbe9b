"""The cluster suite of the report: the cluster example's workload on local
Dask clusters of worker processes, spatium beside numpy per chunk and beside
spatium in one process (benchmarks/dask_cluster.py measures it); its
targets, the explanations of the misses with a chunk's steps, its section and
its plot.

What it measures is dask_cluster.py's; the targets, the explanations, the
text and the plot are changed here.
"""

from __future__ import annotations

import dask_cluster
from suites import Options, verdict

NAME, TITLE = "cluster", "Dask cluster"

# Normalize + nearest unit vector: the least speed-up over numpy per chunk on
# the same cluster, and the most the cluster of the most workers may take over
# spatium in one process on the same cores.
CLUSTER_TARGET = 3.0
CLUSTER_OVERHEAD = 1.5


def measure(options: Options) -> dict[str, object]:
    if options.quick:
        return dask_cluster.measure(10**7, 10**6, dask_cluster.WORKERS, 2)
    return dask_cluster.measure()


def tables(result: dict[str, object]) -> list:
    return [dask_cluster.table(result), dask_cluster.parts_table(result)]


def targets(results: dict[str, object]) -> tuple[list, list]:
    """The cluster targets; both sides of each run on the same cores, so they
    are not scaled. Each miss as (what, measured, goal)."""
    result = results[NAME]
    rows: list[list[str]] = []
    misses: list = []
    ours = dask_cluster.by_kind(result, dask_cluster.SPATIUM)
    theirs = dask_cluster.by_kind(result, dask_cluster.NUMPY)
    for k in result["workers"]:
        speedup = dask_cluster.best(theirs[k]) / dask_cluster.best(ours[k])
        rows.append([f"cluster, {result['points']:,} points, {k} worker{'s' if k > 1 else ''}: normalize + nearest "
                     f"≥ {CLUSTER_TARGET:g}× numpy per chunk on the same cluster", f"{speedup:.2f}×",
                     verdict(speedup >= CLUSTER_TARGET)])
        if speedup < CLUSTER_TARGET:
            misses.append((f"{k} workers against numpy", speedup, CLUSTER_TARGET))
    most = max(result["workers"])
    overhead = dask_cluster.best(ours[most]) / dask_cluster.best(result["one_process"])
    rows.append([f"cluster, {most} workers: at most {CLUSTER_OVERHEAD:g}× spatium in one process on the same cores",
                 f"{overhead:.2f}×", verdict(overhead <= CLUSTER_OVERHEAD)])
    if overhead > CLUSTER_OVERHEAD:
        misses.append((f"{most} workers against one process", overhead, CLUSTER_OVERHEAD))
    rates = [result["points"] / dask_cluster.best(ours[k]) / 1e6 for k in result["workers"]]
    grows = all(a < b for a, b in zip(rates, rates[1:]))
    rows.append([f"cluster: throughput grows with workers ({', '.join(map(str, result['workers']))})",
                 " → ".join(f"{r:,.0f}" for r in rates) + " M points/s", verdict(grows)])
    if not grows:
        misses.append(("throughput against workers", rates, None))
    same = all(r["answer"] == result["one_process"]["answer"] for r in result["runs"]
               if r["kind"] in (dask_cluster.SPATIUM, dask_cluster.OVERSUBSCRIBED))
    rows.append(["cluster: spatium's answer (row, point, squared distance, distance) the same bits on every cluster "
                 "as in one process", "same" if same else "differs", verdict(same)])
    return rows, misses


def explain(results: dict[str, object], misses: list) -> list[str]:
    return ["### Dask cluster", explain_misses(results[NAME], misses)] if misses else []


def explain_misses(result: dict[str, object], misses: list) -> str:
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


def render(results: dict[str, object], image) -> list[str]:
    result = results["cluster"]
    return ["## On a Dask cluster",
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


def plot(results: dict[str, object], plt, save) -> None:
    """Points per second against workers, spatium and numpy on the cluster,
    spatium in one process as a line."""
    result = results[NAME]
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
