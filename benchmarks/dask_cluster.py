"""spatium on a local Dask cluster beside numpy on the same cluster and beside
spatium in one process on the same cores.

The workload is the cluster example's (examples/cluster.py): N points in row
chunks, born on the workers from per-chunk seeds and held in the workers'
memory before any timing; then per chunk normalize and the unit vector nearest
to a direction, the chunks' candidates reduced to one global index.

- spatium on the cluster: 1, 2 and 4 worker processes, each with a task thread
  per core of its share and its pool confined to that share (size_pools);
- the same with 4 workers whose pools are not confined: every pool sizes itself
  to all the cores (oversubscribed);
- numpy per chunk on clusters of the same workers, task threads and cores
  (numpy runs one chunk per task thread);
- the graph alone on the 4 workers: the same tasks doing no work, which is
  what the scheduler and the workers cost per round;
- spatium in one process: one VecList of all N points, already in memory, on
  all the cores.

The configurations of one worker count run side by side and take turns, one
round each, several rounds; spatium in one process takes its turn in every
round.

    python benchmarks/dask_cluster.py [--points N] [--chunk ROWS] [--rounds R]   (part of make bench)
"""

from __future__ import annotations

import argparse
import logging
import math
import os
import statistics
import sys
import tempfile
import time
import uuid

import dask
import dask.array as da
import numpy as np
import psutil
from distributed import Client, Nanny, Scheduler, SpecCluster, wait

from harness import Table, options, show

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))
import cluster  # noqa: E402

import spatium  # noqa: E402

# The scheduler and the nannies run in this process: their news stay out of
# the benchmark's output.
logging.getLogger("distributed").setLevel(logging.WARNING)

POINTS = 10**8
CHUNK = 10**6
WORKERS = [1, 2, 4]
ROUNDS = 9
TARGET = cluster.DIRECTION

SPATIUM, NUMPY, OVERSUBSCRIBED, ONE_PROCESS = ("spatium on the cluster", "numpy on the cluster",
                                                "spatium, pools not confined", "spatium in one process")
FLOOR = "the graph alone, no work per chunk"


def numpy_unit_nearest_in(block: np.ndarray, offset: int, target: spatium.Vec3d) -> cluster.Nearest:
    """numpy's normalize and nearest row of one chunk."""
    unit = block / np.sqrt(np.einsum("ij,ij->i", block, block))[:, None]
    d = unit - np.array(target.to_array())
    d2 = np.einsum("ij,ij->i", d, d)
    i = int(d2.argmin())
    return cluster.Nearest(offset + i, spatium.Vec3d(*unit[i]), float(d2[i]), math.sqrt(d2[i]))


def nothing_in(block: np.ndarray, offset: int, target: spatium.Vec3d) -> cluster.Nearest:
    """No work on the chunk: the graph's own cost, scheduling and candidates."""
    return cluster.Nearest(offset, target, 0.0, 0.0)


def chunk_parts(chunk: int, rounds: int) -> dict[str, float]:
    """Seconds of each step of one chunk's work on this worker, best of the
    rounds: the import into a VecList, normalize, the nearest search."""
    block = cluster.chunk_rows(cluster.SEED, 0, chunk)
    goal = TARGET
    best = {"import": math.inf, "normalize": math.inf, "nearest": math.inf}
    for _ in range(rounds):
        t0 = time.perf_counter()
        rows = spatium.VecList(block)
        t1 = time.perf_counter()
        unit = rows.normalize()
        t2 = time.perf_counter()
        unit.minimum_distance_to(goal, 1)
        t3 = time.perf_counter()
        for step, seconds in zip(best, (t1 - t0, t2 - t1, t3 - t2)):
            best[step] = min(best[step], seconds)
    return best


def start(task_threads: list[int], scratch: str) -> Client:
    """A local cluster of len(task_threads) worker processes with those
    numbers of task threads."""
    # The machine's memory split evenly, as LocalCluster splits it (a worker's
    # own default is in proportion to its task threads).
    memory = psutil.virtual_memory().total // len(task_threads)
    workers = {i: {"cls": Nanny, "options": {"nthreads": n, "local_directory": scratch, "memory_limit": memory}}
               for i, n in enumerate(task_threads)}
    # The workers log at warning and above only (they configure their logging
    # on start, from their environment).
    quiet = {"distributed.nanny.pre-spawn-environ.DASK_LOGGING__DISTRIBUTED": "warning"}
    with cluster.worker_environment(), dask.config.set(quiet):
        spec = SpecCluster(scheduler={"cls": Scheduler, "options": {"dashboard_address": ":0"}}, workers=workers,
                           silence_logs=40)
    return Client(spec)


def shares(cores: int, workers: int) -> list[int]:
    """How many cores each of the workers gets, the larger shares first, as
    size_pools splits them."""
    return [len(s) for s in np.array_split(np.arange(cores), workers)]


def timed_round(client: Client, points: da.Array, per_chunk) -> tuple[float, cluster.Nearest]:
    """One computation of the candidates under a key of its own, so that no
    round is answered from an earlier one's result."""
    found = cluster.candidates(points, TARGET, per_chunk, name=f"candidates-{uuid.uuid4().hex}")
    begin = time.perf_counter()
    nearest = client.compute(found).result()
    elapsed = time.perf_counter() - begin
    return elapsed, cluster.reduce_nearest(nearest)


def bits(n: cluster.Nearest) -> list[object]:
    """cluster.bits as JSON holds it."""
    return [b.hex() if isinstance(b, bytes) else b for b in cluster.bits(n)]


def measure(points: int = POINTS, chunk: int = CHUNK, workers: list[int] = WORKERS,
            rounds: int = ROUNDS) -> dict[str, object]:
    cores = len(os.sched_getaffinity(0))
    born = cluster.cloud(points, chunk)
    rows = np.concatenate([cluster.chunk_rows(cluster.SEED, k, n) for k, n in enumerate(born.chunks[0])])
    whole = spatium.VecList(rows)
    del rows

    def one_process() -> tuple[float, cluster.Nearest]:
        begin = time.perf_counter()
        found = cluster.nearest_of(whole.normalize(), 0, TARGET)
        return time.perf_counter() - begin, found

    runs: list[dict[str, object]] = []
    here: dict[str, object] = {"kind": ONE_PROCESS, "workers": 0, "seconds": []}
    with tempfile.TemporaryDirectory(prefix="spatium-bench-cluster-") as scratch:
        for k in workers:
            threads = shares(cores, k)
            configs = [(SPATIUM, threads, True, cluster.unit_nearest_in),
                       (NUMPY, threads, True, numpy_unit_nearest_in)]
            if k == max(workers):
                configs.append((OVERSUBSCRIBED, threads, False, cluster.unit_nearest_in))
                configs.append((FLOOR, threads, True, nothing_in))
            group = []
            for kind, threads, sized, per_chunk in configs:
                client = start(threads, scratch)
                pool_cores = cluster.size_pools(client) if sized else {}
                pools = client.run(cluster.pool_threads, 1 << 21) if per_chunk is cluster.unit_nearest_in else {}
                held = client.persist(born)
                wait(held)
                run = {"kind": kind, "workers": k, "task_threads": threads,
                       "pool_cores": sorted(len(c) for c in pool_cores.values()) or None,
                       "pool_threads": sorted(t + 1 for t, _ in pools.values()) or None, "seconds": []}
                group.append((client, held, per_chunk, run))
            for r in range(rounds + 1):  # the first round warms up
                seconds, answer = one_process()
                if r:
                    here["seconds"].append(seconds)
                here["answer"] = bits(answer)
                for client, held, per_chunk, run in group:
                    seconds, answer = timed_round(client, held, per_chunk)
                    if r:
                        run["seconds"].append(seconds)
                    run["answer"] = bits(answer)
            for client, held, per_chunk, run in group:
                if run["kind"] == SPATIUM:  # one chunk's steps on one worker, after the rounds
                    address = sorted(client.scheduler_info()["workers"])[0]
                    run["chunk_parts"] = client.run(chunk_parts, chunk, 2 * rounds, workers=[address])[address]
                client.close()
                client.cluster.close()
                runs.append(run)
                print(f"  {run['kind']}, {k} workers: best {min(run['seconds']):.3f} s", file=sys.stderr, flush=True)
    return {"points": points, "chunk": chunk, "cores": cores, "rounds": rounds, "workers": workers,
            "one_process": here, "runs": runs}


def best(run: dict[str, object]) -> float:
    return min(run["seconds"])


def by_kind(result: dict[str, object], kind: str) -> dict[int, dict[str, object]]:
    return {r["workers"]: r for r in result["runs"] if r["kind"] == kind}


def table(result: dict[str, object]) -> Table:
    points = result["points"]
    one = best(result["one_process"])
    numpy_runs = by_kind(result, NUMPY)
    t = Table(f"normalize + nearest unit vector, {points:,} points in chunks of {result['chunk']:,}, "
              f"{result['cores']} cores",
              ["configuration", "workers", "task threads", "pool threads", "best s", "median s",
               "M points/s", "× numpy on the same cluster", "÷ one process"],
              ["", "d", "", "", ".3f", ".3f", ",.0f", ".2f", ".2f"])
    for run in [result["one_process"], *(r for r in result["runs"] if r["kind"] != FLOOR)]:
        b = best(run)
        peer = numpy_runs.get(run["workers"])
        t.rows.append([run["kind"], run["workers"] or 1,
                       " ".join(map(str, run.get("task_threads") or [])) or "—",
                       " ".join(map(str, run.get("pool_threads") or [])) or ("all" if run["kind"] == ONE_PROCESS else "—"),
                       b, statistics.median(run["seconds"]), points / b / 1e6,
                       best(peer) / b if peer and run["kind"] != NUMPY else None,
                       b / one if run["kind"] != ONE_PROCESS else None])
    return t


def parts_table(result: dict[str, object]) -> Table:
    """One chunk's steps on one worker of each spatium cluster."""
    t = Table(f"one chunk of {result['chunk']:,} rows on one worker of each spatium cluster, ms (best)",
              ["workers", "pool threads", "VecList(block)", "normalize()", "minimum_distance_to", "all three"],
              ["d", "", ".2f", ".2f", ".2f", ".2f"])
    for k, run in by_kind(result, SPATIUM).items():
        parts = run["chunk_parts"]
        t.rows.append([k, str(max(run["pool_threads"] or [0])), parts["import"] * 1e3, parts["normalize"] * 1e3,
                       parts["nearest"] * 1e3, sum(parts.values()) * 1e3])
    for run in result["runs"]:
        if run["kind"] == FLOOR:
            t.notes.append(f"{run['kind']}, {run['workers']} workers: best {best(run):.3f} s, "
                           f"median {statistics.median(run['seconds']):.3f} s.")
    t.notes.append("pool threads: the threads each worker's spatium pool ran on when it first started "
                   "(its workers and the calling thread); numpy runs one chunk per task thread, spatium's "
                   "task threads share their worker's pool.")
    return t


def main() -> None:
    def more(parser: argparse.ArgumentParser) -> None:
        parser.add_argument("--points", type=int, default=POINTS)
        parser.add_argument("--chunk", type=int, default=CHUNK)

    args = options(__doc__, rounds=ROUNDS, more=more)
    result = measure(args.points, args.chunk, WORKERS, args.rounds)
    show(result, args.json, lambda: [table(result), parts_table(result)])


if __name__ == "__main__":
    main()
