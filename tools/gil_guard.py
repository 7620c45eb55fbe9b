"""A pytest plugin for the free-threaded runs (make test-ft, make check-tsan):
the session fails if the interpreter's GIL is enabled during it, naming the
first test after which it was, since a module imported without declaring
free-threading support (Py_mod_gil) enables it for the whole process and the
rest of the suite would then run serialised."""

import sys

import pytest

_enabled_after = []


def pytest_sessionstart(session):
    if sys._is_gil_enabled():
        raise pytest.UsageError("the GIL is enabled before the first test (PYTHON_GIL=1 or -X gil=1?)")


def pytest_collection_finish(session):
    if sys._is_gil_enabled():
        _enabled_after.append("collection (a test module's imports)")


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item):
    if not _enabled_after and sys._is_gil_enabled():
        _enabled_after.append(item.nodeid)


def pytest_sessionfinish(session):
    if _enabled_after and session.exitstatus == 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if _enabled_after:
        terminalreporter.write_line(f"gil_guard: the GIL was enabled by the end of {_enabled_after[0]}", red=True)
    else:
        terminalreporter.write_line("gil_guard: the GIL stayed disabled throughout")
