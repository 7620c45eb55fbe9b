"""VecList across processes and in memory: fork, allocation failures, the
reuse of freed large blocks (their policy: geomcore/list/block_cache.hpp),
results streamed past the caches, resident memory."""

import copy
import os
import random

import pytest

import noted
from spatium import AngleRadians, Quat, Vec3d, VecList
from values import from_bits
from vec_lists import LARGE, limits_address_space

# ---- processes --------------------------------------------------------------------------------------


# Forks beside other threads' pool work and holds: tests/test_fork.py.
def test_pool_survives_fork(python):
    out = python(
        f"""
        import os
        from spatium import Vec3d, VecList
        vl = VecList([Vec3d(i, 0, 0) for i in range({LARGE})])
        assert vl.minimum_distance_to(Vec3d(7.2, 0, 0), 1) == (7, vl[7].distance_to(Vec3d(7.2, 0, 0)))
        pid = os.fork()
        if pid == 0:
            ok = len(vl * 2.0) == {LARGE} and vl.minimum_distance_to(Vec3d(9.1, 0, 0), 3)[0] == 9
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), len(vl + Vec3d(1, 1, 1)))
        """,
        timeout=60,
    )
    assert out.split() == ["0", str(LARGE)]


@limits_address_space
def test_allocation_failures_raise_memory_error_and_change_nothing(python):
    out = python(
        """
        import resource
        from spatium import Vec3d, VecList, Quat
        vl = VecList([Vec3d(1, 2, 3)])
        while len(vl) < 2_000_000:        # 48 MB of storage
            vl.extend(VecList(vl))
        n = len(vl)
        def used():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()
        # The temporary lists above leave blocks in the cache, which a failed
        # allocation gives back before it tries again: one that fails even so
        # (far too little address space for it) empties the cache, so that
        # what is used below is the lists' own.
        resource.setrlimit(resource.RLIMIT_AS, (used() // 4, resource.RLIM_INFINITY))
        try:
            vl * 2.0
        except MemoryError:
            pass
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        resource.setrlimit(resource.RLIMIT_AS, (used() + 10_000_000, resource.RLIM_INFINITY))
        outcomes = []
        for op in (lambda: vl * 2.0, lambda: vl.magnitude(), lambda: vl.rotate(Quat.identity()),
                   lambda: vl.extend(VecList(vl)), lambda: VecList(vl), lambda: vl.to_array()):
            try:
                op()
                outcomes.append("ok")
            except MemoryError:
                outcomes.append("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert len(vl) == n and vl[n - 1].to_array() == [1.0, 2.0, 3.0]
        print(" ".join(outcomes), len(vl * 2.0) == n)
        """,
        timeout=120,
    )
    *outcomes, usable_after = out.split()
    assert usable_after == "True"
    # Each of these needs a new array of 16 MB or more of the module's own, past
    # the limit. (The Python lists need more still, but the free-threaded
    # interpreter's allocator has reserved address space for them beforehand.)
    assert outcomes == ["MemoryError"] * 6


# ---- reuse of freed large blocks ----------------------------------------------------
#
# Large results land in blocks that earlier results, replaced storage or
# deleted lists let go, by the policy geomcore/include/geomcore/list/block_cache.hpp
# states (its bounds as the module notes them: noted.KEPT).

REUSED = 300_000  # 7.2 MB of storage, checked against the smallest kept block below


def address(numpy, vl):
    return numpy.asarray(vl).__array_interface__["data"][0]


def reused_list(numpy):
    a = numpy.random.default_rng(11).uniform(-10, 10, size=(REUSED, 3))
    a[::1000] = numpy.nan  # rows that take the exact path
    return a, VecList(a)


def extended(vl):
    out = VecList.empty()
    out.extend(vl)
    return out


# Each operation beside an expression in numpy that gives the same bits, or
# None where the result on the first block it gets decides.
REUSE_OPERATIONS = [
    ("v * 2.0", lambda vl: vl * 2.0, lambda a: a * 2.0),
    ("v + o", lambda vl: vl + Vec3d(0.5, -1, 2), lambda a: a + [0.5, -1, 2]),
    ("v / 3.0", lambda vl: vl / 3.0, lambda a: a / 3.0),
    ("normalize", lambda vl: vl.normalize(), None),
    ("cross", lambda vl: vl.cross(Vec3d(1, 2, 3)), None),
    ("copy", copy.copy, lambda a: a),
    ("extend", extended, lambda a: a),
    ("iter", lambda vl: VecList(list(iter(vl))), lambda a: a),
]


@pytest.mark.parametrize("name, op, expected", REUSE_OPERATIONS, ids=[r[0] for r in REUSE_OPERATIONS])
def test_results_in_reused_blocks_have_the_same_bits(numpy, name, op, expected):
    assert 24 * REUSED >= noted.KEPT["smallest"]
    a, vl = reused_list(numpy)
    first = bytes(op(vl))
    if expected is not None:
        assert first == numpy.ascontiguousarray(expected(a), dtype="<f8").tobytes()
    # Each leaves a freed block of the size the next result needs (or a
    # little more), full of other values.
    for other in (lambda: vl * -7.0, lambda: vl.normalize(), lambda: VecList(numpy.vstack([a, a[:1000]]))):
        dead = other()
        del dead
        assert bytes(op(vl)) == first



def cache_bytes():
    """The last-level cache's size, as the module reads it."""
    for name in ("SC_LEVEL3_CACHE_SIZE", "SC_LEVEL2_CACHE_SIZE"):
        try:
            size = os.sysconf(name)
        except (ValueError, OSError):
            continue
        if size > 0:
            return size
    return 32 << 20


# The arithmetic whose results, larger than the caches, are written around
# them; each beside the same operation on pieces that fit in them.
STREAMED = [
    ("v * 2.0", lambda vl: vl * 2.0),
    ("v + o", lambda vl: vl + Vec3d(0.5, -1.0, 2.0)),
    ("v - o", lambda vl: vl - Vec3d(from_bits(0xFFFC00000000DEAD), -0.0, 3.0)),
    ("v / 3.0", lambda vl: vl / 3.0),
    ("cross", lambda vl: vl.cross(Vec3d(1.0, -2.0, from_bits(0xFFFC00000000DEAD)))),
]


def test_results_larger_than_the_caches_have_the_bits_of_smaller_ones():
    # Rows of arbitrary bit patterns (NaNs of every payload among them, which
    # take the exact path), and an odd count, so that the workers' pieces
    # start and end inside cache lines.
    n = 2 * cache_bytes() // 24 + 12_345
    raw = memoryview(random.Random(5).randbytes(24 * n))
    vl = VecList(raw.cast("d", (n, 3)))
    piece = 100_000
    for name, op in STREAMED:
        pieces = b"".join(bytes(op(VecList(raw[24 * i:24 * min(n, i + piece)].cast("d", (min(piece, n - i), 3)))))
                          for i in range(0, n, piece))
        assert bytes(op(vl)) == pieces, name


def test_large_results_copies_and_views_come_through_block_reuse_intact():
    # Without numpy, so that the leak checks (make check-leaks) run it too.
    vl = VecList([Vec3d(i, -i, 0.5) for i in range(180_000)])  # 4.3 MB
    doubled = bytes(vl * 2.0)
    view = memoryview(vl * 2.0)  # holds its block through what follows
    for _ in range(3):
        dead = [vl * -1.0, vl.normalize(), copy.copy(vl), extended(vl), vl * 2.0]
        del dead
    assert view.tobytes() == doubled
    assert bytes(vl * 2.0) == doubled
    assert vl[179_999].to_array() == [179_999.0, -179_999.0, 0.5]
    own = bytes(vl)
    for copied in (copy.copy(vl), extended(vl), VecList(list(iter(vl)))):
        assert bytes(copied) == own
    view.release()

def test_a_freed_result_block_serves_the_next_result_unless_a_view_holds_it(numpy):
    a, vl = reused_list(numpy)
    first = vl * 2.0
    where = address(numpy, first)
    del first
    second = vl * 3.0
    assert address(numpy, second) == where  # already mapped
    view = numpy.asarray(second)
    del second
    third = vl * 4.0
    assert address(numpy, third) != where
    assert numpy.array_equal(view, a * 3.0, equal_nan=True)
    del view, third
    assert address(numpy, vl * 5.0) == where


def test_views_of_replaced_or_deleted_storage_stay_snapshots_while_blocks_are_reused(numpy):
    a, vl = reused_list(numpy)
    q = Quat.from_axis_angle(Vec3d(1, 2, 3), AngleRadians(0.7))
    once = VecList(a)
    once.rotate(q)
    twice = VecList(once)
    twice.rotate(q)
    doomed = VecList(a)
    of_deleted = numpy.asarray(doomed)
    del doomed
    original = numpy.asarray(vl)
    vl.rotate(q)
    rotated = numpy.asarray(vl)
    vl.rotate(q)  # replaces the block `rotated` holds
    for _ in range(3):
        dead = [vl * 2.0, vl.normalize(), VecList(a)]
        del dead
    assert numpy.array_equal(original, a, equal_nan=True)
    assert numpy.array_equal(of_deleted, a, equal_nan=True)
    assert rotated.tobytes() == bytes(once)
    assert bytes(vl) == bytes(twice)


# AddressSanitizer holds freed memory in its quarantine and maps shadow memory
# beside what it checks, so resident memory under it is not the module's.
measures_resident_memory = pytest.mark.skipif(
    bool(os.environ.get("SPATIUM_SANITIZED")), reason="ASan's quarantine and shadow memory are resident too")


@measures_resident_memory
def test_resident_memory_stays_within_the_live_lists_and_the_kept_bound(python, numpy):
    # 1,000 whole-list calls on lists of random sizes up to 2 * 10^6, a few of
    # them kept alive at a time: resident memory beyond the start stays within
    # what the live lists' blocks hold (up to half as large again as their
    # rows, for a reused block) plus the cache's bound, max(its floor, that),
    # and within the floor (256 MiB) once every list is gone.
    floor = noted.KEPT["floor"]
    out = python(
        f"""
        import random
        import numpy as np
        from spatium import AngleRadians, Quat, Vec3d, VecList
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        rng = random.Random(5)
        base = np.random.default_rng(5).uniform(-1, 1, size=(2_000_000, 3))
        q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.1))
        VecList(base[:100_000]).normalize()
        start = resident()
        live, worst = [], 0
        for call in range(1000):
            vl = live[-1] if live and rng.random() < 0.5 else VecList(base[: rng.randrange(1, 2_000_000)])
            op = rng.randrange(4)
            out = vl * 2.0 if op == 0 else vl.normalize() if op == 1 else vl + Vec3d(1, 2, 3) if op == 2 else vl
            if op == 3:
                vl.rotate(q)
            live.append(out)
            if len(live) > 3:
                del live[rng.randrange(len(live))]
            del vl, out
            held = 1.5 * sum(len(x) for x in live) * 24
            worst = max(worst, resident() - start - held - max({floor}, held))
        del live
        print(int(worst) >> 20, (resident() - start) >> 20)
        """,
        timeout=300,
    )
    worst, after = (int(x) for x in out.split())
    # Some MiB for the interpreter's and the allocator's own memory.
    assert worst <= 64
    assert after <= (floor >> 20) + 64


@limits_address_space
def test_an_allocation_that_fails_first_gives_the_kept_blocks_back(python):
    # Kept blocks of 50 MB take the address space up to the limit; a result of
    # 100 MB, which none of them can hold, succeeds once they are given back.
    out = python(
        """
        import resource
        from spatium import Vec3d, VecList
        big = VecList([Vec3d(1, 2, 3)])
        while len(big) < 4_000_000:
            big.extend(big * 1.0)
        small = VecList([Vec3d(1, 2, 3)])
        while len(small) < 2_000_000:
            small.extend(small * 1.0)
        kept = [small * 2.0, small * 3.0, small * 4.0]
        del kept
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 40_000_000, resource.RLIM_INFINITY))
        try:
            result = big * 2.0
            outcome = "ok" if result[len(big) - 1].to_array() == [2.0, 4.0, 6.0] else "wrong"
        except MemoryError:
            outcome = "MemoryError"
        print(outcome, len(big), len(small))
        """,
        timeout=120,
    )
    assert out.split() == ["ok", "4194304", "2097152"]


