"""Objects the module makes on first need and keeps (here the submodule,
whose making runs Python code: it calls types.SimpleNamespace for its spec,
which a stand-in module can stall or fail): a making that fails publishes
nothing and the next need makes it again, and a fork while another thread is
in the middle of making it leaves the child able to make its own."""

import pytest

# A stand-in for the module types, whose SimpleNamespace runs `hook` first.
STAND_IN = """
import sys, types
real_types = types
stand_in = types.ModuleType("types")
stand_in.__dict__.update(real_types.__dict__)
def namespace(**fields):
    hook()
    return real_types.SimpleNamespace(**fields)
stand_in.SimpleNamespace = namespace
sys.modules["types"] = stand_in
"""


def test_a_failed_making_publishes_nothing_and_the_next_need_makes_it(python):
    out = python(
        STAND_IN
        + """
failures = [RuntimeError("no spec now")]
def hook():
    if failures:
        raise failures.pop()
try:
    import spatium
except RuntimeError as e:
    print("first:", e)
sys.modules.pop("spatium", None)
import spatium
print("second:", spatium.geometry.__name__, spatium.geometry.Plane.__name__)
"""
    )
    assert out == "first: no spec now\nsecond: spatium.geometry Plane\n"


def test_a_child_forked_while_another_thread_makes_it_makes_its_own(python):
    # The importing thread stalls inside the making; the main thread forks
    # then, and the child, which has only the forking thread, runs the
    # module's exec step itself (past the import lock that the absent thread
    # holds), which needs the submodule.
    out = python(
        STAND_IN
        + """
import importlib.util, os, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside a thread
inside, go_on = threading.Event(), threading.Event()
def hook():
    if threading.current_thread() is not threading.main_thread():
        inside.set()
        go_on.wait()
importer = threading.Thread(target=lambda: __import__("spatium"))
importer.start()
inside.wait()
pid = os.fork()
if pid == 0:
    spec = sys.modules["spatium"].__spec__
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    os._exit(0 if module.geometry.Plane.__name__ == "Plane" else 3)
go_on.set()
importer.join()
deadline = time.monotonic() + 30
while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if done[0] == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child stuck")
else:
    print("child", os.waitstatus_to_exitcode(done[1]))
import spatium
print("parent", spatium.geometry.Plane.__name__)
"""
    )
    assert out == "child 0\nparent Plane\n"
