"""Several Python threads on shared and separate objects: no crash, no torn
value, and conflicts only as the specified in-use errors."""

import struct
import sys
import threading
import time

import pytest

from spatium import AngleRadians, Quat, Vec3d, VecList

IN_USE = ("Already borrowed", "Already mutably borrowed")
THREADS = 8


@pytest.fixture
def tiny_switch_interval():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def run_threads(work, rounds):
    """Starts THREADS threads together on work(thread_index, round) and
    re-raises the first unexpected error."""
    barrier = threading.Barrier(THREADS)
    errors = []

    def body(k):
        barrier.wait()
        try:
            for r in range(rounds):
                try:
                    work(k, r)
                except RuntimeError as e:
                    if str(e) not in IN_USE:
                        raise
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@pytest.mark.timeout(120)
def test_shared_vector_is_never_torn(tiny_switch_interval):
    v = Vec3d(0, 0, 0)
    seen = []

    def work(k, r):
        if k % 2:
            value = float(k * 1000 + r)
            v.x = value
            v.y = -value
            v.z = value * 2
        else:
            x, y, z = v.to_array()
            for c, scale in ((x, 1), (y, -1), (z, 2)):
                assert c == 0 or (c * scale) % 1 == 0  # each component is one that was written
            seen.append(v.dot(v) >= 0 and hash(v) != -1 and repr(v).startswith("Vec3d("))

    run_threads(work, 2000)
    assert all(seen)


@pytest.mark.timeout(120)
def test_batch_operations_race_appends(tiny_switch_interval):
    base = [Vec3d(i, 1, 2) for i in range(20_000)]
    shared = VecList(base)
    q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.0))

    def work(k, r):
        if k == 0:
            shared.append(Vec3d(-1, 1, 2))
        elif k == 1:
            shared.extend(VecList([Vec3d(-2, 1, 2)]))
        elif k == 2:
            shared.rotate(q)  # the identity, by a unit quaternion of angle 0
        else:
            n = len(shared)
            moved = shared + Vec3d(0, 0, 1)
            assert len(moved) >= n
            assert moved[0].z == 3.0
            index, distance = shared.minimum_distance_to(Vec3d(5.2, 1, 2), 1)
            assert index == 5 and abs(distance - 0.2) < 1e-12
            assert len(list(iter(shared))) >= n

    run_threads(work, 60)
    assert len(shared) == 20_000 + 2 * 60
    assert shared[5].to_array() == [5.0, 1.0, 2.0]


@pytest.mark.timeout(120)
def test_views_read_while_another_thread_appends(tiny_switch_interval):
    # Element i is always (i, -i, 2i), so a view of m rows must show exactly
    # those m rows, however the appends and the growth of the storage fall.
    start, rounds, per_round = 5_000, 400, 8
    shared = VecList([Vec3d(i, -i, 2 * i) for i in range(start)])
    total = start + rounds * per_round
    expected = struct.pack(f"={3 * total}d", *[c for i in range(total) for c in (i, -i, 2 * i)])

    def work(k, r):
        if k == 0:  # the only writer
            for j in range(per_round):
                i = len(shared)
                if j % 2:
                    shared.append(Vec3d(i, -i, 2 * i))
                else:
                    shared.extend(VecList([Vec3d(i, -i, 2 * i)]))
        else:
            view = memoryview(shared)
            rows = view.shape[0]
            assert rows >= start and view.tobytes() == expected[:24 * rows]
            time.sleep(0)  # let the writer run before the view is read again
            assert view.tobytes() == expected[:24 * rows]
            view.release()

    run_threads(work, rounds)
    assert bytes(shared) == expected


@pytest.mark.timeout(120)
def test_separate_objects_in_parallel(tiny_switch_interval):
    lists = [VecList([Vec3d(i, k, 0) for i in range(10_000)]) for k in range(THREADS)]

    def work(k, r):
        mine = lists[k]
        mine.append(Vec3d(r, k, 0))
        assert mine.distance_squared(Vec3d(0, k, 0))[3] == 9.0
        assert (mine * 2.0)[1].to_array() == [2.0, 2.0 * k, 0.0]

    run_threads(work, 50)
    assert all(len(vl) == 10_050 for vl in lists)


@pytest.mark.timeout(120)
def test_fork_from_a_multiprocessing_pool_after_pool_use():
    import multiprocessing

    vl = VecList([Vec3d(i, 0, 0) for i in range(50_000)])
    assert vl.minimum_distance_to(Vec3d(3.1, 0, 0), 1)[0] == 3
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map(nearest_index, [10.2, 20.7, 30.4, 40.9])
    assert results == [10, 21, 30, 41]


def nearest_index(x):
    vl = VecList([Vec3d(i, 0, 0) for i in range(50_000)])
    return vl.minimum_distance_to(Vec3d(x, 0, 0), 1)[0]
