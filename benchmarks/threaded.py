"""What the measurements beside other Python threads share (ticker.py,
throughput.py, scalar_threads.py): the libraries' names, the data and the
operands every loop uses, the loop that runs threads side by side and counts
their calls, and what numpy's BLAS and scipy are here. A helper that one
measurement alone uses belongs in that measurement's file, not here."""

from __future__ import annotations

import os
import resource
import threading
import time
from collections.abc import Callable

SPATIUM, NUMPY, SCIPY = "spatium", "numpy", "scipy"


def data(n: int, seed: int = 0):
    import numpy as np

    return np.random.default_rng((n, seed)).uniform(-10, 10, size=(n, 3))


def scipy_version() -> str | None:
    try:
        import scipy
    except ImportError:
        return None
    return scipy.__version__


def blas_libraries() -> list[str]:
    """The BLAS and LAPACK libraries mapped into this process (after numpy has
    run a matrix product): what `a @ R.T` calls, and whether it is threaded."""
    found = set()
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            name = os.path.basename(path)
            if name.startswith("lib") and ("blas" in name.lower() or "lapack" in name.lower()):
                found.add(os.path.realpath(path))
    return sorted(found)


def operands():
    """o as a Vec3d and as an array, the quaternion q, and R, the matrix that
    rotate(q) applies to a column vector."""
    import numpy as np

    from spatium import AngleRadians, Quat, Vec3d

    q = Quat.from_axis_angle(Vec3d(0.0, 0.0, 1.0), AngleRadians(0.3))
    return Vec3d(0.5, -1.0, 2.0), np.array([0.5, -1.0, 2.0]), q, np.array(q.to_rotation_matrix()).T


# ---- threads that run side by side -------------------------------------------

def pace(factories: list[Callable[[], Callable[[], object]]], seconds: float,
         usage: dict[str, float] | None = None) -> float:
    """Calls per second of all threads together: thread k calls the work that
    factories[k]() returns (made on thread k, so that the thread owns it) in a
    loop, all threads released together, for a window of about `seconds`.
    A call counts by the share of its time that falls in the window, so
    neither a thread that starts late nor a long call cut by the window's end
    is miscounted. With `usage`, the process's page faults (minor, major) and
    its user and kernel CPU seconds over the window (every thread of the
    process, the pool's included) go there, with the calls counted."""
    k = len(factories)
    barrier = threading.Barrier(k + 1)
    stop = threading.Event()
    spans: list[list[float]] = [[] for _ in range(k)]
    errors: list[BaseException] = []

    def body(index: int) -> None:
        try:
            work = factories[index]()
            barrier.wait()
            clock = time.perf_counter
            times = spans[index]
            times.append(clock())
            while True:
                work()
                times.append(clock())
                if stop.is_set():
                    break
        except BaseException as e:  # noqa: BLE001 - raised below
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=body, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    try:
        barrier.wait()
    except threading.BrokenBarrierError:
        pass
    before, huge_before = resource.getrusage(resource.RUSAGE_SELF), huge_page_faults()
    opened = time.perf_counter()
    time.sleep(seconds)
    closed = time.perf_counter()
    after, huge_after = resource.getrusage(resource.RUSAGE_SELF), huge_page_faults()
    stop.set()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    calls = 0.0
    for times in spans:
        for begin, end in zip(times, times[1:]):
            inside = min(end, closed) - max(begin, opened)
            if inside > 0:
                calls += inside / (end - begin)
    if usage is not None:
        usage.update(calls=calls, seconds=closed - opened, minflt=after.ru_minflt - before.ru_minflt,
                     majflt=after.ru_majflt - before.ru_majflt, utime=after.ru_utime - before.ru_utime,
                     stime=after.ru_stime - before.ru_stime,
                     huge_faults_machine=None if huge_before is None else huge_after - huge_before)
    return calls / (closed - opened)


def huge_page_faults() -> int | None:
    """The faults that the whole machine (not only this process) has served
    with a 2 MiB page since it started (None where the kernel does not say):
    over a window, an upper bound for this process's."""
    try:
        with open("/proc/vmstat") as f:
            for line in f:
                name, value = line.split()
                if name == "thp_fault_alloc":
                    return int(value)
    except OSError:
        pass
    return None
