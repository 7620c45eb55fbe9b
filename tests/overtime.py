"""A time limit for the processes the tests start. A process that outlives it
is hung somewhere, and its children with it; killing them alone would leave
only "timed out". So when the time runs out every process under the one
started (found through the parent field of /proc/<pid>/stat) is stopped
where it is, the native stack of each of its threads is printed (gdb, where
it is installed; the kernel's stacks and the threads' names otherwise), each
Python among them is made to print its own threads' stacks (faulthandler, on
SIGABRT), and whatever is left is killed. The test fails with all of that."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import time

import pytest

# Also where PATH is kept short (the wheel's suite runs with the virtual
# environment alone on it).
GDB = shutil.which("gdb", path=os.pathsep.join([os.environ.get("PATH", ""), os.defpath]))
INTERPRETER = os.path.realpath(sys.executable)
# What the stacks' printing may take, per process and for the processes'
# ends, beyond the time limit itself.
GDB_SECONDS = 60
ABORT_SECONDS = 5


def identity(pid):
    """(parent pid, state, start time) of a process, or None once it is gone.
    The start time tells a process from a later one given the same pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The name, in parentheses, may itself hold spaces and parentheses.
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[1]), fields[0], int(fields[19])


def _parents():
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (seen := identity(int(entry))) is not None:
            parents[int(entry)] = seen
    return parents


def processes_under(roots):
    """{pid: start time} of the given processes and all their descendants,
    zombies left out."""
    parents = _parents()
    children = {}
    for pid, (parent, _, _) in parents.items():
        children.setdefault(parent, []).append(pid)
    found, todo = {}, list(roots)
    while todo:
        pid = todo.pop()
        if pid in found or pid not in parents:
            continue
        if parents[pid][1] != "Z":
            found[pid] = parents[pid][2]
        todo.extend(children.get(pid, ()))
    return found


def alive(pid, start):
    """Whether that process still runs (a zombie has ended)."""
    seen = identity(pid)
    return seen is not None and seen[2] == start and seen[1] != "Z"


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return e


def _header(pid):
    command = _read(f"/proc/{pid}/cmdline")
    if isinstance(command, bytes):
        command = " ".join(command.replace(b"\0", b" ").decode(errors="replace").split())
    else:
        command = "?"
    seen = identity(pid)
    parent = seen[0] if seen else "?"
    return f"==== process {pid} (parent {parent}): {command[:160]}"


def _kernel_stacks(pid):
    """The name and the kernel stack of each thread of a process."""
    lines = []
    try:
        tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"(its threads cannot be listed: {e})"
    for tid in tasks:
        name = _read(f"/proc/{pid}/task/{tid}/comm")
        name = name.decode(errors="replace").strip() if isinstance(name, bytes) else "?"
        stack = _read(f"/proc/{pid}/task/{tid}/stack")
        if isinstance(stack, bytes):
            stack = stack.decode(errors="replace").rstrip() or "    (empty: in user space)"
        else:
            stack = f"    (the kernel stack is unreadable here: {stack})"
        lines.append(f"-- thread {tid} {name!r}:\n{stack}")
    return "\n".join(lines)


def _gdb_stacks(pid):
    try:
        out = subprocess.run(
            [GDB, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-p", str(pid),
             "-ex", "thread apply all bt"],
            capture_output=True, text=True, timeout=GDB_SECONDS, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return f"(gdb did not finish within {GDB_SECONDS} s)"
    return (out.stdout + out.stderr).rstrip()


def _has_faulthandler(pid):
    """Whether a process is this interpreter with faulthandler enabled from
    its start, so that SIGABRT makes it print every thread's stack."""
    try:
        if os.path.realpath(os.readlink(f"/proc/{pid}/exe")) != INTERPRETER:
            return False
    except OSError:
        return False
    environment = _read(f"/proc/{pid}/environ")
    command = _read(f"/proc/{pid}/cmdline")
    if not isinstance(environment, bytes) or not isinstance(command, bytes):
        return False
    variables = environment.split(b"\0")
    enabled = any(v.startswith(b"PYTHONFAULTHANDLER=") and v != b"PYTHONFAULTHANDLER=" for v in variables)
    return enabled or b"\0-X\0faulthandler\0" in b"\0" + command


def _stop_all(root):
    """Stops the process tree under root, and what it forks meanwhile, with
    SIGSTOP; {pid: start time} of all of it."""
    stopped = {}
    for _ in range(50):
        found = processes_under([root, *stopped])
        new = {pid: start for pid, start in found.items() if pid not in stopped}
        if not new:
            break
        for pid, start in new.items():
            if alive(pid, start):
                try:
                    os.kill(pid, signal.SIGSTOP)
                except ProcessLookupError:
                    pass
        stopped.update(new)
    return stopped


def _wait_until_ended(processes, seconds):
    deadline = time.monotonic() + seconds
    while any(alive(p, s) for p, s in processes.items()) and time.monotonic() < deadline:
        time.sleep(0.01)


def stacks_and_kill(root):
    """Prints what every process under root does, then kills them all; the
    native stacks as text (the Python ones go to their own stderr)."""
    # Seen before the tree is stopped: a stopped thread's kernel stack shows
    # only the stop.
    kernel = {} if GDB else {pid: _kernel_stacks(pid) for pid in processes_under([root])}
    processes = _stop_all(root)
    report = []
    for pid in processes:
        if GDB:
            stacks = _gdb_stacks(pid)
        else:
            stacks = kernel.get(pid, "(started after the time ran out)")
        report.append(f"{_header(pid)}\n{stacks}")
    # One at a time, so that their stacks do not interleave on the stderr
    # they may share; the others stay stopped meanwhile.
    for pid, start in processes.items():
        if alive(pid, start) and _has_faulthandler(pid):
            try:
                resource.prlimit(pid, resource.RLIMIT_CORE, (0, 0))  # no core file in the checkout
                os.kill(pid, signal.SIGABRT)
                os.kill(pid, signal.SIGCONT)
            except (ProcessLookupError, PermissionError):
                continue
            _wait_until_ended({pid: start}, ABORT_SECONDS)
    for pid, start in {**processes, **processes_under([root, *processes])}.items():
        if alive(pid, start):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    _wait_until_ended(processes, ABORT_SECONDS)
    return "\n".join(report)


def run(args, env=None, timeout=60):
    """Runs args to its end, as subprocess.run(capture_output=True, text=True)
    does; once `timeout` seconds have passed fails the test with the stacks of
    all its processes, which it kills."""
    env = dict(os.environ if env is None else env)
    env.setdefault("PYTHONFAULTHANDLER", "1")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stacks = stacks_and_kill(proc.pid)
        try:
            stdout, stderr = proc.communicate(timeout=ABORT_SECONDS)
        except subprocess.TimeoutExpired:  # a process that left the tree keeps the pipes open
            proc.kill()
            stdout, stderr = "(not read: still open)", "(not read: still open)"
        proc.wait()
        tool = "gdb" if GDB else "/proc/<pid>/task/*/stack (no gdb on PATH)"
        pytest.fail(f"{args[0]} did not finish within {timeout} s; the native stacks of its processes ({tool}) "
                    f"before they were killed:\n{stacks}\n==== its stdout:\n{stdout}\n"
                    f"==== its stderr (the Python stacks of its processes, printed by faulthandler on SIGABRT):\n"
                    f"{stderr}")
    return subprocess.CompletedProcess(args, proc.returncode, stdout, stderr)
