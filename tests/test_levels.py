"""The whole-list operations at every width of vector kernels this machine
has: the suite's comparisons of every list operation with the single-vector
one, bit for bit, run again in interpreters whose kernels SPATIUM_SIMD
forces down to each lower level (the suite itself runs at the best)."""

import os
import platform
import sys

import pytest

import overtime

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def lower_levels():
    """The levels below this machine's best, by the processor's flags (the
    module takes a level above its machine's as its best)."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return []
    flags = cpu_flags()
    levels = ["baseline"]
    if {"avx2", "fma", "bmi2"} <= flags:
        levels.append("avx2")
        if {"avx512f", "avx512dq", "avx512bw", "avx512vl", "avx512cd"} <= flags:
            levels.append("avx512")
    return levels[:-1]


# Every test that compares a list operation's results with the scalar ones
# (NaN bits, the pool's pieces, the nearest search's order included).
SELECTION = "scalar or nan or nearest or rotation"


@pytest.mark.parametrize("level", lower_levels() or [pytest.param(None, marks=pytest.mark.skip("one level here"))])
def test_every_level_gives_the_scalar_bits(level):
    env = dict(os.environ, SPATIUM_SIMD=level)
    proc = overtime.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", SELECTION,
         os.path.join(HERE, "test_vec_list.py")],
        env=env, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert " passed" in proc.stdout
