"""The cluster example's workload on a local Dask cluster of two worker
processes: the same answers as single lists in this process, bit for bit, and
each worker's pool confined to that worker's share of the cores."""

import os
import struct
import sys
from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

from spatium import Vec3d, VecList

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import cluster  # noqa: E402
import noted  # noqa: E402

NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_0001))[0]
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0002))[0]
CHUNK = noted.pool_from("__new__", "minimum_distance_to")  # each chunk is read and searched on the pool


def rows_with(n: int, put: dict[int, tuple[float, float, float]]) -> np.ndarray:
    rows = np.random.default_rng(n).uniform(-1.0, 1.0, size=(n, 3))
    for i, row in put.items():
        rows[i] = row
    return rows


T = cluster.TARGET
P = tuple(T.to_array())
# Fixtures for the reduction across chunks, each against one list's search.
REDUCTIONS = {
    # The target itself in three chunks, the first of them not the first chunk.
    "ties across chunks": rows_with(4 * CHUNK, {CHUNK + 5: P, 3 * CHUNK: P, 2 * CHUNK + 7: P}),
    # Two rows equally near in the same chunk and one in a later chunk.
    "ties within and across": rows_with(3 * CHUNK + 11, {9: P, 8: P, 3 * CHUNK + 3: P}),
    # A -NaN key orders below every number, so its row wins, in a late chunk.
    "-NaN wins": rows_with(3 * CHUNK, {2 * CHUNK + 1: (NEG_NAN, 0.0, 0.0), 4: P}),
    # A +NaN key orders above every number: the nearest number wins.
    "+NaN loses": rows_with(3 * CHUNK, {0: (NAN, NAN, NAN), CHUNK: (NAN, 0.0, 0.0)}),
    # Every row alike.
    "all equal": np.tile(np.array([0.5, 0.25, -0.75]), (2 * CHUNK + 3, 1)),
}


@pytest.mark.no_leak_check
@pytest.mark.timeout(240)
def test_two_workers_answer_as_one_process(tmp_path):
    # Two task threads per worker: tasks run side by side on a worker's pool.
    with (LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0",
                       local_directory=str(tmp_path)) as local,
          Client(local) as client):
        # Each worker gets cores of its own, and its pool starts no more
        # threads than its share holds (the calling thread is one of them).
        shares = cluster.size_pools(client)
        mask = sorted(os.sched_getaffinity(0))
        assert sorted(shares) == sorted(client.scheduler_info()["workers"])
        if len(mask) >= 2:
            cores = [c for share in shares.values() for c in share]
            assert sorted(cores) == mask and len(set(cores)) == len(cores), shares
        started = client.run(cluster.pool_threads, 1 << 21)
        for address, (threads, cores) in started.items():
            assert cores == shares[address]
            assert threads <= len(cores) - 1, (address, threads, cores)

        # The example's workload: points born on the workers, the nearest
        # point and the nearest turned direction, and the directions.
        points, chunk = 5 * (1 << 16) + 1234, 1 << 16
        answer, _, _ = cluster.on_cluster(client, points, chunk)
        born = cluster.cloud(points, chunk)
        rows = client.compute(born).result()
        assert rows.tobytes() == np.concatenate(
            [cluster.chunk_rows(cluster.SEED, k, n) for k, n in enumerate(born.chunks[0])]).tobytes()
        here = cluster.in_one_process(rows)
        assert cluster.bits(answer.point) == cluster.bits(here.point)
        assert cluster.bits(answer.direction) == cluster.bits(here.direction)
        assert (client.compute(cluster.directions(born)).result().tobytes()
                == cluster.turned_directions(rows, cluster.TURN).tobytes())

        # The reduction's rule against one list's, on ties and NaN keys.
        for name, rows in REDUCTIONS.items():
            arr = da.from_array(rows, chunks=(CHUNK, 3))
            got = cluster.reduce_nearest(client.compute(cluster.candidates(arr, T)).result())
            index, distance = VecList(rows).minimum_distance_to(T, 1)
            assert (got.row, struct.pack("<d", got.distance)) == (index, struct.pack("<d", distance)), name
            # The candidate that came back holds the point itself.
            assert type(got.point) is Vec3d, name
            assert struct.pack("<3d", *got.point.to_array()) == rows[index].tobytes(), name
