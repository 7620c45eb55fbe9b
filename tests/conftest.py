import os
import sys
import textwrap

import pytest

import overtime


def run_python(code, env_extra=None, timeout=60):
    """Runs `code` in a fresh interpreter; returns its stdout. Fails the test
    with the child's stderr if it exits non-zero, and with the stacks of it
    and of every process under it if it has not ended within `timeout`
    seconds (tests/overtime.py)."""
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = overtime.run([sys.executable, "-c", textwrap.dedent(code)], env=env, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def numpy(request):
    # The debug interpreter runs the release build of numpy, whose reference
    # counting it cannot follow.
    if request.config.getoption("--check-leaks"):
        pytest.skip("numpy is built for the release interpreter")
    return pytest.importorskip("numpy")


# ---- reference-leak hunting (make check-leaks) ----------------------------------------
#
# Under a debug interpreter, --check-leaks runs every test function several
# times: warm-up rounds first, then measured rounds. A test leaks when the
# interpreter's total reference count or its count of allocated memory blocks
# grows in every measured round (CPython's regrtest -R idea).

WARMUP_ROUNDS = 5
MEASURED_ROUNDS = 4


def pytest_configure(config):
    # make test PYTEST_ARGS='...' hands its arguments to this run in
    # PYTEST_ADDOPTS, which pytest has read by now. The runs of pytest that
    # the suite starts in subprocesses (test_levels.py) name their own tests:
    # inheriting these too, a run of test_levels.py by name would start
    # itself again in every child, without end.
    os.environ.pop("PYTEST_ADDOPTS", None)


def pytest_addoption(parser):
    parser.addoption("--check-leaks", action="store_true", help="fail tests that leak references or memory")


def pytest_collection_modifyitems(config, items):
    if not config.getoption("--check-leaks"):
        return
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--check-leaks needs a debug build of the interpreter")
    skip = pytest.mark.skip(reason="not repeatable in-process (hypothesis caches, subprocesses, threads)")
    for item in items:
        fixtures = getattr(item, "fixturenames", ())
        function = getattr(item, "function", None)
        if ("python" in fixtures or getattr(function, "is_hypothesis_test", False)
                or item.module.__name__ == "test_threads" or item.get_closest_marker("no_leak_check")):
            item.add_marker(skip)


def _settle():
    """Frees what can be freed before a count. The interpreter's type cache
    holds a reference to the name of every attribute lookup it keeps:
    lookups by names made afresh (pickle reads each global's name from its
    stream) replace interned names there, a few a round for hundreds of
    rounds. Emptied before both counts, the cache holds nothing counted."""
    import gc

    gc.collect()
    sys._clear_internal_caches()


def _growth(function, arguments):
    """(references, blocks) gained by each measured round of calling function."""
    growth = []
    for round_ in range(WARMUP_ROUNDS + MEASURED_ROUNDS):
        _settle()
        references, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        function(**arguments)
        _settle()
        if round_ >= WARMUP_ROUNDS:
            growth.append((sys.gettotalrefcount() - references, sys.getallocatedblocks() - blocks))
    return growth


_harness = []


def _nothing():
    pass


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    if not pyfuncitem.config.getoption("--check-leaks"):
        return None
    if not _harness:
        # What the measuring itself costs per round, seen with a function
        # that does nothing.
        _harness.extend(max(g) for g in zip(*_growth(_nothing, {})))
    refs_floor, blocks_floor = _harness
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    growth = _growth(pyfuncitem.obj, arguments)
    if all(r > refs_floor for r, _ in growth) or all(b > blocks_floor for _, b in growth):
        pytest.fail(f"leaks in every measured round: (references, blocks) = {growth}, "
                    f"measuring alone: {tuple(_harness)}")
    return True
