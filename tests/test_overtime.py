"""The time limit of the snippets the tests run (tests/overtime.py): a hung
process tree fails its test with the stacks of every process in it, and
none of them is left running."""

import os
import re
import shutil

import pytest

import overtime

# The snippet's child pauses, in a function of its own; its grandchild
# becomes sleep(1), a process that faulthandler's SIGABRT does not end. Each
# prints its pid and start time (field 22 of its stat, which tells it from a
# later process given the same pid) once it is there.
HANGS = f"""
import os, signal

def started(role):
    with open("/proc/self/stat") as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    print(role, os.getpid(), start, flush=True)

def child_pauses():
    signal.pause()

started("root")
if os.fork() == 0:
    if os.fork() == 0:
        started("grandchild")
        os.execv({shutil.which("sleep", path=os.pathsep.join([os.environ.get("PATH", ""), os.defpath]))!r},
                 ["sleep", "1000"])
    started("child")
    child_pauses()
os.wait()
"""

# Where each process blocks, as the native stacks name it: gdb gives libc's
# function (as "clock_nanosleep ()", or, where libc's debugging symbols are
# installed, as "__GI___clock_nanosleep (clock_id=...)"), the kernel its
# system call's.
NATIVE = {
    "gdb": {"child": r"\b(__GI___|__libc_)?pause \(", "grandchild": r"\b(__GI___)?clock_nanosleep \("},
    "kernel": {"child": "sys_pause", "grandchild": "nanosleep"},
}


@pytest.mark.no_leak_check  # processes of its own
@pytest.mark.parametrize("tool", ["gdb", "kernel"])
def test_a_hung_process_tree_fails_with_its_stacks_and_is_killed(python, monkeypatch, tool):
    if tool == "gdb" and overtime.GDB is None:
        pytest.skip("no gdb on PATH")
    if tool == "kernel":
        monkeypatch.setattr(overtime, "GDB", None)
    with pytest.raises(pytest.fail.Exception) as failure:
        python(HANGS, timeout=3)
    message = str(failure.value)
    started = {role: (int(pid), int(start))
               for role, pid, start in re.findall(r"^(root|child|grandchild) (\d+) (\d+)$", message, re.M)}
    assert set(started) == {"root", "child", "grandchild"}, message
    # The native stacks, one section a process.
    sections = {int(pid): text for pid, text in re.findall(r"^==== process (\d+) (.*?)(?=^====)", message, re.M | re.S)}
    assert set(sections) == {pid for pid, _ in started.values()}, message
    for role in ("child", "grandchild"):
        native = sections[started[role][0]]
        assert re.search(NATIVE[tool][role], native) or "the kernel stack is unreadable" in native, native
    # faulthandler's Python stack, on SIGABRT.
    assert "in child_pauses" in message, message
    assert not [role for role, (pid, start) in started.items() if overtime.alive(pid, start)]
