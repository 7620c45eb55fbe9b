"""The tour's whole-list workload at cluster scale, on Dask.

A cloud of N points is a dask array of row chunks. Each chunk is born on a
worker from its own seed, so nothing is shipped from this process but the
target vectors and the turn, spatium values that travel as pickles. Per chunk,
a worker reads the block into a VecList (one parallel copy), runs spatium's
batch operations on its own pool and hands back an array or its candidate,
the nearest point as a Vec3d with its row and distances:

- the point nearest to TARGET: minimum_distance_to per chunk, then the chunks'
  candidates reduced to one global index, the lowest index among equal
  squared distances, as one list of all N points would give it;
- every point's direction (normalize), turned by a quaternion (rotate), and
  the turned direction nearest to DIRECTION, reduced the same way.

Each worker process has its own spatium pool, which takes its size from the
CPU affinity mask the process has when the pool first starts. size_pools
gives each worker its share of its host's cores before any work runs, so four
workers on sixteen cores run sixteen pool threads, not sixty-four.

The answer is checked against spatium in one process on a sample of chunks.

    python examples/cluster.py [--points N] [--chunk ROWS] [--workers K]
    python examples/cluster.py --scheduler tcp://host:8786 [--points N]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import os
import struct
import sys
import tempfile
import time
from collections import defaultdict
from collections.abc import Callable
from typing import NamedTuple

import dask
import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster, progress

import spatium


SEED = 2026
TARGET = spatium.Vec3d(0.25, -0.5, 0.125)
DIRECTION = spatium.Vec3d(0.0, 0.6, 0.8)
# A half radian about z, turning by +0.5 (from_axis_angle's convention).
TURN = spatium.Quat.from_axis_angle(spatium.Vec3d(0.0, 0.0, 1.0), spatium.AngleRadians(0.5))

# The functions that run on the workers name spatium's classes through the
# module (spatium.VecList), which travels as an import. Dask sends a function
# of a script or a notebook by value, with the globals it names, and a class
# named builtins.<Class> that does not live in builtins cannot travel that
# way (its values can). Run as a script, this file imports itself as the
# module `cluster` and builds its graphs from that (see the end), so its
# functions travel by name.


class Nearest(NamedTuple):
    """One candidate: a global row, the point there, its squared distance
    (the key the list orders by) and the distance minimum_distance_to gave
    for it."""

    row: int
    point: spatium.Vec3d
    key: float
    distance: float


def order(key: float) -> int:
    """The key's place in IEEE 754 totalOrder, as the list's search orders
    its keys (a NaN has a place too)."""
    bits = int(struct.unpack("<q", struct.pack("<d", key))[0])
    return bits ^ 0x7FFF_FFFF_FFFF_FFFF if bits < 0 else bits


def join(left: Nearest, right: Nearest) -> Nearest:
    """The left candidate (the lower rows) unless the right one's key is
    strictly smaller: joined left to right, chunk after chunk, this is the
    rule of one list's search over all the rows."""
    return right if order(right.key) < order(left.key) else left


# --- What runs on the workers ------------------------------------------------

def chunk_rows(seed: int, chunk: int, rows: int) -> np.ndarray:
    """The rows of chunk number `chunk`, uniform in [-1, 1)^3, from the seed
    and the chunk's number alone."""
    return np.random.default_rng((seed, chunk)).uniform(-1.0, 1.0, size=(rows, 3))


def born(seed: int, block_info: dict[object, dict[str, object]] | None = None) -> np.ndarray:
    """The rows of the chunk that dask asks for, where dask asks for it."""
    assert block_info is not None
    chunk: int = block_info[None]["chunk-location"][0]  # type: ignore[index]
    rows: tuple[int, int] = block_info[None]["array-location"][0]  # type: ignore[index]
    return chunk_rows(seed, chunk, rows[1] - rows[0])


def turned_directions(block: np.ndarray, turn: spatium.Quat) -> np.ndarray:
    """Every row's direction, turned: normalize, then rotate in place. The
    array returned is a view of the list's storage."""
    unit = spatium.VecList(block).normalize()
    unit.rotate(turn)
    return np.asarray(unit)


def nearest_of(rows: spatium.VecList, offset: int, target: spatium.Vec3d) -> Nearest:
    """The nearest of the rows, which start at global row `offset`."""
    index, distance = rows.minimum_distance_to(target, 1)
    point = rows[index]
    return Nearest(offset + index, point, point.distance_squared(target), distance)


def nearest_in(block: np.ndarray, offset: int, target: spatium.Vec3d) -> Nearest:
    """The nearest row of one chunk, with its global index."""
    return nearest_of(spatium.VecList(block), offset, target)


def unit_nearest_in(block: np.ndarray, offset: int, target: spatium.Vec3d) -> Nearest:
    """normalize and the nearest direction in one task, the list staying on
    the worker: the pair the benchmarks compare with numpy."""
    return nearest_of(spatium.VecList(block).normalize(), offset, target)


PerChunk = Callable[[np.ndarray, int, spatium.Vec3d], Nearest]


def candidate_of(block: np.ndarray, target: spatium.Vec3d, per_chunk: PerChunk,
                 block_info: dict[object, dict[str, object]] | None = None) -> np.ndarray:
    """A chunk's candidate as it travels: the one item of an array of
    objects, a Nearest holding its point as a Vec3d."""
    assert block_info is not None
    offset: int = block_info[0]["array-location"][0][0]  # type: ignore[index]
    found = np.empty(1, dtype=object)
    found[0] = per_chunk(block, offset, target)
    return found


def pool_threads(size: int, repeat: int = 10) -> tuple[int, list[int]]:
    """How many threads that work this process gains when its spatium pool
    first runs: normalize over `size` rows, `repeat` times, long enough for
    the pool to start every thread it may; and the cores the process may use.
    The pool's keeper, a thread that only sends the others to sleep when the
    pool is idle, is not counted."""
    before = working_threads()
    rows = spatium.VecList(np.ones((size, 3)))
    for _ in range(repeat):
        rows.normalize()
    return working_threads() - before, affinity()


def working_threads() -> int:
    count = 0
    for thread in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{thread}/comm") as f:
                count += f.read().strip() != "spatium-keeper"
        except FileNotFoundError:  # the thread has exited meanwhile
            pass
    return count


def affinity() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def pin(cores: list[int]) -> list[int]:
    """Restricts every thread of this process (and so every thread it starts
    later, the pool's among them) to the cores."""
    for thread in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(thread), cores)
        except ProcessLookupError:  # the thread has exited meanwhile
            pass
    return affinity()


# --- The graph ----------------------------------------------------------------

def cloud(points: int, chunk: int, seed: int = SEED) -> da.Array:
    """N points in chunks of `chunk` rows, born where they are computed."""
    rows = (chunk,) * (points // chunk) + ((points % chunk,) if points % chunk else ())
    born_here: da.Array = da.map_blocks(born, seed, chunks=(rows, (3,)), dtype=np.float64, meta=np.empty((0, 3)))
    return born_here


def directions(points: da.Array, turn: spatium.Quat = TURN) -> da.Array:
    turned: da.Array = da.map_blocks(turned_directions, points, turn, dtype=np.float64)
    return turned


def candidates(arr: da.Array, target: spatium.Vec3d, per_chunk: PerChunk = nearest_in,
               name: str | None = None) -> da.Array:
    """One candidate per chunk, each computed where its chunk lives: an
    array of Nearest objects, one per chunk (under the key `name`, if given,
    instead of one derived from the arguments)."""
    found: da.Array = da.map_blocks(candidate_of, arr, target, per_chunk, drop_axis=1,
                                    chunks=((1,) * len(arr.chunks[0]),), dtype=object,
                                    meta=np.empty(0, object), name=name)
    return found


def reduce_nearest(found: np.ndarray) -> Nearest:
    """The chunks' candidates (an array of Nearest) joined left to right."""
    nearest: list[Nearest] = list(found)
    return functools.reduce(join, nearest)


def size_pools(client: Client) -> dict[str, list[int]]:
    """Gives each worker its share of the cores it may use, split among the
    workers of its host that may use the same cores; workers already confined
    to cores of their own keep them. A worker's pool takes its size when it
    first runs, so this comes before any work: a worker that has run spatium
    keeps its pool's size until it restarts (client.restart()). Among workers
    that share cores, the larger shares go to those with more task threads."""
    masks = client.run(affinity)
    workers = client.scheduler_info()["workers"]
    groups: dict[tuple[str, tuple[int, ...]], list[str]] = defaultdict(list)
    for address in sorted(masks, key=lambda a: (-workers[a]["nthreads"], a)):
        groups[(workers[address]["host"], tuple(masks[address]))].append(address)
    shares: dict[str, list[int]] = {}
    for (_, mask), addresses in groups.items():
        for i, address in enumerate(addresses):
            if len(mask) >= len(addresses):
                shares[address] = [int(c) for c in np.array_split(np.array(mask), len(addresses))[i]]
            else:  # fewer cores than workers: one core each, shared
                shares[address] = [mask[i % len(mask)]]
    for address, cores in shares.items():
        client.run(pin, cores, workers=[address])
    return shares


# distributed starts its worker processes with MALLOC_TRIM_THRESHOLD_=65536,
# so that freed memory goes back to the kernel at once. Setting it also fixes
# glibc's mmap threshold at 128 KiB: every list and array of a chunk (24 MB
# per million rows) is then mapped afresh and its pages faulted in again, some
# 1,500 faults and half the time of a chunk's work. These workers keep up to
# 256 MiB of freed memory and take blocks of up to 32 MiB from their heap.
KEEP_FREED_MEMORY = {"MALLOC_TRIM_THRESHOLD_": 256 << 20, "MALLOC_MMAP_THRESHOLD_": 32 << 20}


def worker_environment() -> dask.config.set:
    """Dask's configuration for the workers started within it: their
    allocator keeps freed memory (KEEP_FREED_MEMORY)."""
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    return dask.config.set({"distributed.nanny.pre-spawn-environ": {**environ, **KEEP_FREED_MEMORY}})


# --- The whole run ------------------------------------------------------------

class Answer(NamedTuple):
    point: Nearest
    direction: Nearest


def on_cluster(client: Client, points: int, chunk: int,
               show_progress: bool = False) -> tuple[Answer, np.ndarray, np.ndarray]:
    """The answer, with every chunk's candidates."""
    cl = cloud(points, chunk)
    futures = client.compute([candidates(cl, TARGET), candidates(directions(cl), DIRECTION)])
    if show_progress:
        progress(futures, interval="0.5s")
        print()
    near, turned = client.gather(futures)
    return Answer(reduce_nearest(near), reduce_nearest(turned)), near, turned


def in_one_process(rows: np.ndarray, offset: int = 0) -> Answer:
    """The same answer from single lists of the rows, in this process."""
    points = spatium.VecList(rows)
    unit = points.normalize()
    unit.rotate(TURN)
    return Answer(nearest_of(points, offset, TARGET), nearest_of(unit, offset, DIRECTION))


def bits(n: Nearest) -> tuple[int, bytes, bytes, bytes]:
    return n.row, struct.pack("<3d", *n.point.to_array()), struct.pack("<d", n.key), struct.pack("<d", n.distance)


def check_sample(client: Client, points: int, chunk: int, near: np.ndarray, turned: np.ndarray) -> str:
    """A run of chunks from the middle of the cloud, generated here and read
    into single lists: their answer must be the reduction of the cluster's
    candidates for the same chunks, bit for bit, and the directions the
    cluster computes for them the same bytes."""
    cl = cloud(points, chunk)
    chunks = len(cl.chunks[0])
    first = chunks // 2
    last = min(chunks, first + 3)
    offset = sum(cl.chunks[0][:first])
    rows = np.concatenate([chunk_rows(SEED, k, cl.chunks[0][k]) for k in range(first, last)])
    here = in_one_process(rows, offset)
    there = Answer(reduce_nearest(near[first:last]), reduce_nearest(turned[first:last]))
    if bits(here.point) != bits(there.point) or bits(here.direction) != bits(there.direction):
        raise SystemExit(f"the cluster's answer for chunks {first}..{last - 1} differs from one process's: {there} != {here}")
    far = directions(cl)[offset:offset + len(rows)]
    if turned_directions(rows, TURN).tobytes() != client.compute(far).result().tobytes():
        raise SystemExit(f"the cluster's directions for chunks {first}..{last - 1} differ from one process's")
    return f"chunks {first}..{last - 1} ({len(rows):,} points): the same bits in one process"


def describe(client: Client, shares: dict[str, list[int]]) -> str:
    workers = client.scheduler_info()["workers"]
    lines = [f"scheduler {client.scheduler.address}, {len(workers)} workers"]  # type: ignore[union-attr]
    for address in sorted(workers):
        cores = shares.get(address, [])
        span = f"cores {cores[0]}-{cores[-1]}" if cores else "cores as it has them"
        lines.append(f"  {address}: {workers[address]['nthreads']} task threads, a pool on {len(cores)} {span}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=3 * 10**9, help="how many points (default 3 x 10^9)")
    parser.add_argument("--chunk", type=int, default=10**6, help="rows per chunk (default 10^6)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes of the local cluster (default 4)")
    parser.add_argument("--scheduler", help="the address of an existing scheduler, e.g. tcp://host:8786")
    args = parser.parse_args(argv)
    if args.points < 1 or args.chunk < 1 or args.workers < 1:
        parser.error("--points, --chunk and --workers must be positive")

    with tempfile.TemporaryDirectory(prefix="spatium-cluster-") as scratch, contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(Client(args.scheduler))
            client.upload_file(__file__)  # the workers import this file as the module cluster
        else:
            with worker_environment():
                # A task thread per core: while one task waits on the
                # scheduler, another keeps the worker's pool busy.
                threads = max(1, len(os.sched_getaffinity(0)) // args.workers)
                local = stack.enter_context(LocalCluster(
                    n_workers=args.workers, threads_per_worker=threads, processes=True, dashboard_address=":0",
                    local_directory=scratch))
            client = stack.enter_context(Client(local))  # closed before the cluster
        shares = size_pools(client)
        print(describe(client, shares))
        print(f"{args.points:,} points in chunks of {args.chunk:,} rows")
        start = time.perf_counter()
        answer, near, turned = on_cluster(client, args.points, args.chunk, show_progress=True)
        elapsed = time.perf_counter() - start
        p, d = answer
        print(f"nearest to {TARGET}: point {p.row:,}, {p.point}, at distance {p.distance!r}")
        print(f"turned direction nearest to {DIRECTION}: point {d.row:,}, {d.point}, at distance {d.distance!r}")
        print(f"{elapsed:.2f} s on the cluster, {args.points / elapsed / 1e6:,.1f} million points a second")
        print(check_sample(client, args.points, args.chunk, near, turned))


if __name__ == "__main__":
    # The graph's functions are this file's functions as the module cluster,
    # which workers import by name: a LocalCluster's workers start with this
    # process's path, an existing cluster's get the file by upload_file.
    # Sent by value instead, every task would rebuild them and the classes
    # they name, some milliseconds per task.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import cluster

    cluster.main()
