"""Where VecList's whole-list work runs: from which length each member hands
it to the pool (the module's notes, tests/noted.py), which members never do,
the benchmarks' knowledge of it, and the threads and cores it runs on."""

import json
import os
import subprocess
import sys

import pytest

import noted
import spatium
from spatium import Vec3d, VecList
from vec_lists import LARGE, NAN_BITS, limits_address_space

# ---- where the pool starts ---------------------------------------------------------------------------------------

# How the tests call each member that the module notes as pool work: its
# declaration's call (tests/noted.py), on `vl`, a list of n, and `rows`, a
# buffer of n rows.
POOL_CALLS = {member: op.call for member, op in noted.OPERATIONS.items()}
# The members that never reach the pool, however long the list.
NEVER_POOLED = {
    "VecList.__len__": "len(vl)",
    "VecList.__getitem__": "vl[5]",
    "VecList.append": "vl.append(O)",
    "VecList.list": "vl.list",
    "VecList.__buffer__": "memoryview(vl)",
    "VecList.empty": "VecList.empty()",
    "VecListIterator.__iter__": "iter(it)",
    "VecListIterator.__next__": "next(it)",
}

# Prints the threads of a fresh process (the pool's workers start with its
# first parallel work) before anything, once lists of `sizes` are built from
# sequences, and after each call in turn, each on its own list of one size.
THREADS_AFTER_CALLS = """
import copy, json, os, sys
from spatium import Quat, Vec3d, VecList

O, S, Q = Vec3d(0.5, -1.0, 2.0), 2.0, Quat(1.0, 0.0, 0.0, 0.0)
def threads():
    return len(os.listdir("/proc/self/task"))
calls, sizes = json.loads(sys.argv[1])
seen = [threads()]
lists = [VecList([Vec3d(1.5, -2.0, 3.0)] * n) for n in sizes]
buffers = [memoryview(bytes(24 * n)).cast("d", (n, 3)) for n in sizes]
seen.append(threads())
for call, vl, rows in zip(calls, lists, buffers):
    it = iter(VecList([O]))
    eval(call)
    seen.append(threads())
print(json.dumps(seen))
"""


def threads_after_calls(calls_and_sizes):
    """Starts a process for each list of (call, size) pairs; the threads each
    counted (THREADS_AFTER_CALLS), in the same order."""
    procs = [subprocess.Popen([sys.executable, "-c", THREADS_AFTER_CALLS, json.dumps(list(zip(*pairs)))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for pairs in calls_and_sizes]
    out = []
    for proc in procs:
        stdout, stderr = proc.communicate(timeout=120)
        assert proc.returncode == 0, stderr
        out.append(json.loads(stdout))
    return out


needs_workers = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: the pool starts no workers")


def test_every_member_is_noted_as_pool_work_or_never_reaches_the_pool():
    loaded = noted.api.load(spatium.__file__)
    members = {f"{loaded.classes[cid]['name']}.{f['name']}" for cid in loaded.classes
               for f in loaded.members[cid] + [{"name": s} for s in loaded.slots[cid]]
               if loaded.classes[cid]["name"].startswith("VecList")}
    undeclared = members - set(noted.POOL) - set(NEVER_POOLED)
    assert not undeclared, (f"{sorted(undeclared)}: neither declared as whole-list operations "
                            "(spatium/src/vec_list/operations.hpp) nor listed in NEVER_POOLED")
    assert set(noted.POOL) | set(NEVER_POOLED) == members | {"VecList.copies"}
    assert not set(noted.POOL) & set(NEVER_POOLED)


@needs_workers
@pytest.mark.no_leak_check  # processes of their own
def test_the_pool_runs_each_member_from_its_noted_cutoff():
    # One element below the noted cut-off the work stays on the calling
    # thread, so no worker ever starts; at the cut-off the workers start.
    members = sorted(m.removeprefix("VecList.") for m in noted.POOL)
    runs = threads_after_calls([[(POOL_CALLS[m], noted.pool_from(m) - 1), (POOL_CALLS[m], noted.pool_from(m))]
                                for m in members])
    for member, (first, built, below, at) in zip(members, runs):
        assert first == built == below, f"{member} reached the pool below {noted.pool_from(member)} elements"
        assert at > below, f"{member} did not reach the pool at {noted.pool_from(member)} elements"


@needs_workers
@pytest.mark.no_leak_check  # a process of its own
def test_the_other_members_never_reach_the_pool():
    calls = list(NEVER_POOLED.values())
    (seen,) = threads_after_calls([[(call, 4 * noted.POOLED_FOR_ALL) for call in calls]])
    first, *after = seen
    assert after == [first] * len(after), dict(zip(["building the lists", *NEVER_POOLED], after))


# Prints the threads of a fresh process once the batch benchmark's operations
# are set up on lists of two sizes (from sequences), and after the operation
# of one label on each list in turn.
BENCHMARK_THREADS = """
import json, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "benchmarks"))
import batch
from spatium import Vec3d, VecList

label, sizes = json.loads(sys.argv[2])
ops = []
for n in sizes:
    a = batch.data(n)
    ops.append(dict((name, ours) for name, ours, _ in batch.cases(a, VecList([Vec3d(*r) for r in a.tolist()]))))
seen = [len(os.listdir("/proc/self/task"))]
for op in ops:
    op[label]()
    seen.append(len(os.listdir("/proc/self/task")))
print(json.dumps(seen))
"""


@needs_workers
@pytest.mark.no_leak_check  # processes of their own
def test_the_batch_benchmark_knows_from_where_the_pool_runs(numpy):
    # benchmarks/batch.py tells the pool's work from the calling thread's by
    # POOL_FROM: each operation must start the pool's workers at its entry
    # and not one element below, and one without an entry never.
    sys.path.insert(0, os.path.join(noted.ROOT, "benchmarks"))
    try:
        import batch
    finally:
        sys.path.pop(0)
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}  # numpy's own threads
    labels = [label for label, _, _ in batch.cases(numpy.zeros((1, 3)), VecList([Vec3d(0, 0, 0)]))]
    assert set(batch.POOL_FROM) <= set(labels)
    sizes = {label: [batch.POOL_FROM[label] - 1, batch.POOL_FROM[label]] if label in batch.POOL_FROM
             else [noted.POOLED_FOR_ALL] for label in labels if not label.startswith("floor")}
    procs = {label: subprocess.Popen([sys.executable, "-c", BENCHMARK_THREADS, noted.ROOT, json.dumps([label, n])],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for label, n in sizes.items()}
    for label, proc in procs.items():
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, stderr
        seen = json.loads(stdout)
        if label in batch.POOL_FROM:
            assert seen[0] == seen[1] < seen[2], f"{label}: the pool does not start at {batch.POOL_FROM[label]}"
        else:
            assert seen[0] == seen[1], f"{label}: the pool starts, with no entry in POOL_FROM"


# ---- threads and cores ----------------------------------------------------------------------------------------


@limits_address_space
def test_work_runs_on_the_caller_when_the_pool_cannot_start(python):
    # Too little address space for all the pool's threads' stacks, enough for
    # the results: the operations complete on the threads that could start.
    out = python(
        f"""
        import resource
        from spatium import Vec3d, VecList
        vl = VecList([Vec3d(i, 1, 2) for i in range({2 * LARGE})])
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 6_000_000, resource.RLIM_INFINITY))
        shifted = vl + Vec3d(1, 0, 0)
        nearest = vl.minimum_distance_to(Vec3d(77.2, 1, 2), 5)
        print(shifted[{2 * LARGE - 1}].x, nearest[0])
        """
    )
    assert out.split() == [f"{2 * LARGE}.0", "77"]


def test_results_do_not_depend_on_the_number_of_cores(python):
    # The pool sizes itself from the CPU affinity when it starts, so each run
    # gets its cores before the first batch operation.
    cores = sorted(os.sched_getaffinity(0))
    digests = set()
    for count in sorted({1, 2, len(cores)}):
        if count > len(cores):
            continue
        out = python(
            f"""
            import hashlib, os, random, struct
            os.sched_setaffinity(0, {cores[:count]!r})
            from spatium import AngleRadians, Quat, Vec3d, VecList
            rng = random.Random(3)
            nans = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in {NAN_BITS!r}]
            def component():
                return rng.choice(nans) if rng.random() < 0.01 else rng.uniform(-9, 9)
            vl = VecList([Vec3d(component(), component(), component()) for _ in range(200_000)])
            o = Vec3d(0.25, -0.5, 2.0)
            h = hashlib.sha256()
            def raw(floats):  # every bit, NaN signs and payloads included
                return struct.pack(f"<{{len(floats)}}d", *floats)
            for out in (vl + o, vl.normalize(), vl.cross(o), vl / 3.0):
                h.update(raw([c for row in out.to_array() for c in row]))
            for values in (vl.dot(o), vl.distance_to(o), vl.magnitude()):
                h.update(raw(values))
            h.update(repr(vl.is_unit()).encode())
            for s in (1, 7, 5000):
                index, distance = vl.minimum_distance_to(o, s)
                h.update(raw([index, distance]))
            vl.rotate(Quat.from_axis_angle(Vec3d(1, 2, 3), AngleRadians(0.7)))
            h.update(raw([c for row in vl.to_array() for c in row]))
            print(hashlib.sha256(h.digest()).hexdigest())
            """,
            timeout=120,
        )
        digests.add(out.strip())
    assert len(digests) == 1

