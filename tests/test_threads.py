"""Several Python threads on shared and separate objects: no crash, no torn
value, and conflicts only as the specified in-use errors."""

import gc
import struct
import sys
import threading
import time

import pytest

import noted
from spatium import AngleRadians, Quat, Vec3d, VecList

IN_USE = ("Already borrowed", "Already mutably borrowed")
THREADS = 8
# With the global lock, calls of different threads overlap only where one of
# them lets the lock go; free-threaded, they truly overlap, and a conflict
# that lasts is reported, as the in-use error or, by a number operator, as
# NotImplemented (the interpreter's TypeError).
GIL = getattr(sys, "_is_gil_enabled", lambda: True)()


def is_conflict(e):
    if isinstance(e, RuntimeError):
        return str(e) in IN_USE
    return not GIL and isinstance(e, TypeError) and str(e).startswith("unsupported operand type(s)")


def until_it_takes(change):
    """A change that, free-threaded, another thread's overlapping use may
    refuse, tried until it is made; with the global lock it is made at once
    or the conflict is raised."""
    while True:
        try:
            return change()
        except (RuntimeError, TypeError) as e:
            if GIL or not is_conflict(e):
                raise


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
                except (RuntimeError, TypeError) as e:
                    if not is_conflict(e):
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
            until_it_takes(lambda: shared.append(Vec3d(-1, 1, 2)))
        elif k == 1:
            until_it_takes(lambda: shared.extend(VecList([Vec3d(-2, 1, 2)])))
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


# In a fresh interpreter, whose time limit prints the stacks of a hung worker
# (tests/overtime.py); forks beside other threads are in tests/test_fork.py.
@pytest.mark.timeout(120)
def test_fork_from_a_multiprocessing_pool_after_pool_use(python):
    out = python(
        f"""
        import multiprocessing, signal
        from spatium import Vec3d, VecList

        def nearest_index(x):
            vl = VecList([Vec3d(i, 0, 0) for i in range({6 * noted.pool_from("minimum_distance_to")})])
            return vl.minimum_distance_to(Vec3d(x, 0, 0), 1)[0]

        def arm():
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(600)  # the last resort, well past the time limit

        assert nearest_index(3.1) == 3  # the pool's work, before the fork
        with multiprocessing.get_context("fork").Pool(2, initializer=arm) as pool:
            print(*pool.map(nearest_index, [10.2, 20.7, 30.4, 40.9]))
        """,
        timeout=60,
    )
    assert out.split() == ["10", "21", "30", "41"]


# ---- the pool's caller lets other threads run ------------------------------------

# Four times the largest cut-off below which the pool leaves work on the
# calling thread (tests/noted.py): pool work long enough to meet.
POOLED = 4 * noted.POOLED_FOR_ALL
IDENTITY = Quat(1, 0, 0, 0)


def pooled_list():
    return VecList([Vec3d(i % 1000 + 1, 1, 2) for i in range(POOLED)])


@pytest.fixture
def lock_never_handed_over():
    """With this switch interval the interpreter never takes its lock from a
    thread that holds it within a test: another thread gets the lock only
    where the holder lets it go."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    yield
    sys.setswitchinterval(before)


WHOLE_LIST_WORK = {
    "normalize": lambda vl, a: vl.normalize(),
    "plus": lambda vl, a: vl + Vec3d(1, 2, 3),
    "dot": lambda vl, a: vl.dot(Vec3d(1, 2, 3)),
    "rotate": lambda vl, a: vl.rotate(IDENTITY),
    "nearest": lambda vl, a: vl.minimum_distance_to(Vec3d(5, 1, 2), 1),
    "import": lambda vl, a: VecList(a),
    "repr": lambda vl, a: repr(vl),
}


# Free-threaded, other threads never wait for this one's lock, and a thread
# that stays attached in pool work only delays collections that stop every
# thread, which no test can see without timing it: the benchmarks measure it.
@pytest.mark.skipif(not GIL, reason="free-threaded: no other thread waits for this one's lock")
@pytest.mark.parametrize("work", WHOLE_LIST_WORK.values(), ids=WHOLE_LIST_WORK.keys())
@pytest.mark.timeout(120)
def test_other_threads_run_while_the_pool_works(lock_never_handed_over, numpy, work):
    # The other thread collects garbage, which needs the interpreter's lock:
    # it gets through only while the caller of the pool has let it go.
    a = numpy.tile([1.0, 1.0, 2.0], (8 * POOLED, 1))  # long enough pool work for a busy machine
    a[:, 0] += numpy.arange(8 * POOLED) % 1000
    vl = VecList(a)
    collections = [0]
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            gc.collect(0)
            collections[0] += 1
            time.sleep(0.0001)  # lets the lock go

    t = threading.Thread(target=collect)
    t.start()
    try:
        ran = False
        for _ in range(200):  # the collector may be slow to be scheduled
            before = collections[0]
            work(vl, a)
            if collections[0] != before:
                ran = True
                break
    finally:
        stop.set()
        t.join()
    assert ran, "no other thread got through while the pool worked"


def conflicts_of(work, threads):
    """Runs work(thread_index, round) on `threads` threads until one of them
    returns True; the in-use errors they met (each ends its round), and the
    first other error re-raised."""
    conflicts, errors = [], []
    done = threading.Event()
    barrier = threading.Barrier(threads)

    def body(k):
        barrier.wait()
        r = 0
        try:
            while not done.is_set():
                try:
                    if work(k, r):
                        done.set()
                except (RuntimeError, TypeError) as e:
                    if not is_conflict(e):
                        raise
                    conflicts.append(e)
                r += 1
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
            done.set()

    ts = [threading.Thread(target=body, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]
    return conflicts


@pytest.mark.timeout(300)
def test_a_list_busy_in_pool_work_makes_other_threads_wait(tiny_switch_interval, numpy):
    # Thread 0 keeps the list and the quaternion in pool work (rotate holds the
    # list exclusively); every other use of them from other threads waits for
    # that work instead of failing, as if each call ran whole.
    shared, q = pooled_list(), Quat(1, 0, 0, 0)
    appended = []

    def work(k, r):
        if k == 0:
            shared.rotate(q)
            shared.normalize()
            return False
        n = len(shared)
        assert n >= POOLED and shared[7].to_array() == [8.0, 1.0, 2.0]
        assert len(shared * 2.0) >= n  # NotImplemented would raise TypeError
        assert len(VecList(shared)) >= n  # a block copy under a shared use, as iter() takes
        rows = numpy.asarray(shared)
        assert rows.dtype == numpy.float64 and rows.shape[0] >= n
        if k == 1:
            q.w = 1.0
            shared.append(Vec3d(1, 1, 2))
            appended.append(r)
        return len(appended) == 200

    assert conflicts_of(work, 4) == []
    assert len(shared) == POOLED + len(appended)


@pytest.mark.timeout(300)
def test_a_writer_is_not_starved_by_readers_in_pool_work(tiny_switch_interval):
    # Readers follow each other without a gap; the writer still gets its turn
    # every time it asks.
    shared = pooled_list()
    appended = []

    def work(k, r):
        if k == 0:
            shared.append(Vec3d(0, 0, 0))
            appended.append(r)
            return len(appended) == 30
        shared.normalize()
        shared.minimum_distance_to(Vec3d(3, 1, 2), 1)
        return False

    assert conflicts_of(work, 5) == []
    assert len(shared) == POOLED + 30


@pytest.mark.timeout(300)
def test_objects_shared_by_many_threads_meet_no_conflict(tiny_switch_interval):
    # Every use here is held by the module's own code only (no argument runs
    # Python code), so a thread that meets another's use waits for it, on
    # both interpreters, however loaded the machine: no in-use error, and no
    # NotImplemented from a number operator.
    v, w = Vec3d(1, 2, 3), Vec3d(0.5, 0.25, 1)
    q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.3))
    small = VecList([Vec3d(i, 1, 2) for i in range(64)])
    operations = [
        lambda k: setattr(v, "x", float(k)),
        lambda k: v.dot(w),
        lambda k: repr(v),
        lambda k: q.rotate(v),
        lambda k: setattr(q, "w", 1.0),
        lambda k: len(small),
        lambda k: small[0],
        lambda k: small.append(w) if len(small) < 20_000 else None,
        lambda k: small * 2.0,
        lambda k: small + v,
        lambda k: v == w,
        lambda k: hash(v),
    ]

    def work(k, r):
        operations[(k + r) % len(operations)](k)
        return r == 3000

    assert conflicts_of(work, THREADS) == []


@pytest.mark.timeout(300)
def test_two_threads_taking_two_lists_in_opposite_orders(tiny_switch_interval):
    # X.extend(Y) holds X and then Y, Y.extend(X) the other way round, both in
    # pool work: neither call fails and neither waits for ever, on both
    # interpreters (one waits for the other's whole call, or lets go of what
    # it took and starts again).
    n = 2 * noted.POOLED_FOR_ALL
    for _ in range(6):
        x, y = VecList([Vec3d(1, 1, 1)] * n), VecList([Vec3d(2, 2, 2)] * n)
        sizes = []

        def work(k, r):
            if r == 2:
                return True
            (x.extend(y) if k == 0 else y.extend(x))
            sizes.append(len(x) + len(y))
            return False

        assert conflicts_of(work, 2) == []
        assert len(x) + len(y) == max(sizes) and len(sizes) >= 2


@pytest.mark.timeout(120)
def test_a_use_held_while_python_code_runs_fails_other_threads_at_once():
    # The stride's __index__ runs while minimum_distance_to holds the list:
    # another thread that wants the list does not wait for code that may take
    # any time (here: until that thread has failed) but fails at once, and
    # the list is unchanged.
    vl = VecList([Vec3d(1, 1, 1), Vec3d(2, 2, 2)])
    inside, failed = threading.Event(), []

    class Stride:
        def __index__(self):
            inside.set()
            other.join(30)
            return 1

    def append():
        inside.wait(30)
        try:
            vl.append(Vec3d(3, 3, 3))
        except RuntimeError as e:
            failed.append(str(e))

    other = threading.Thread(target=append)
    other.start()
    assert vl.minimum_distance_to(Vec3d(2, 2, 2), Stride()) == (1, 0.0)
    other.join()
    assert failed == ["Already borrowed"] and len(vl) == 2


@pytest.mark.timeout(300)
def test_a_python_list_read_while_threads_change_it(tiny_switch_interval):
    # Thread 1 keeps resizing the Python list while thread 0 reads it;
    # thread 2 passes one of its vectors to pool work (which reads a copy of
    # it) and thread 3 keeps writing it. Every list read holds only vectors
    # that were in the list, each read whole.
    items = [Vec3d(k, 0, 0) for k in range(64)]
    first = items[0]
    big = pooled_list()
    reads = []

    def work(k, r):
        if k == 0:
            got = VecList(items)
            assert all(v.y == 0.0 and v.z == 0.0 and 0 <= v.x < 64 for v in got)
            reads.append(len(got))
            return len(reads) == 300
        if k == 1:
            items.extend(Vec3d(j, 0, 0) for j in range(1, 64))
            del items[64:]
        elif k == 2:
            big.distance_to(first)
        else:
            first.x = 0.0
        return False

    conflicts_of(work, 4)
    assert all(64 <= n <= 127 for n in reads)
