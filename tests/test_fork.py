"""fork() in every state the module's threads can be in: the pool being
made by another thread's first call, busy with another thread's work,
resting; objects that other threads hold, shared or exclusively, in pool
work or while a call runs Python code. Every child must finish, with the
right results, and see the objects of the threads it does not have free.

Each case runs in a fresh interpreter under a time limit, which prints the
stacks of every process of a hung case before killing them (tests/overtime.py).
Each child also arms an alarm at SIGALRM's default disposition, well past
that limit, as a last resort should the limit never come."""

import textwrap

import pytest

import noted

# Every member on the pool, and results of the size the kept blocks are
# for (tests/noted.py).
LONG = max(2 * noted.POOLED_FOR_ALL, -(-noted.KEPT["smallest"] // 24))
# A list whose copy, half turn and nearest-element search run on the pool.
POOLED = noted.pool_from("__new__", "rotate", "minimum_distance_to")
# Eight times the length from which rotate runs on the pool: calls long
# enough that forks fall inside them.
BUSY = 8 * noted.pool_from("rotate")
CHILD_ALARM = 600


def snippet(*parts, **values):
    """The parts, each dedented, after PRELUDE, with each {name} of values
    replaced by its value (other braces are the snippets' own)."""
    code = "\n".join(textwrap.dedent(p) for p in (PRELUDE, *parts))
    for name, value in {"alarm": CHILD_ALARM, **values}.items():
        code = code.replace("{" + name + "}", str(value))
    return code


# forked(check): forks a child that runs check() and exits 0 if it returned
# True, 3 if it returned anything else, 4 if it raised (printing the error);
# the child's exit code, in the parent. report(outcomes, ...): prints how
# many children there were and what else the test checks, once every child
# has exited 0; otherwise the snippet fails, and with it the test, showing
# the children's errors on the stderr they share. half_turn(n): the bytes of
# a list of (i, 1, 2) for i < n turned by Q, which maps (x, y, z) to
# (-x, -y, z) exactly, computed without the module.
PRELUDE = """
import itertools, os, signal, struct, sys, threading, time, traceback, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside threads
from spatium import Quat, Vec3d, VecList

Q = Quat(0, 0, 0, 1)  # a half turn about z

def forked(check):
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm({alarm})
        try:
            ok = check()
        except BaseException:
            traceback.print_exc()
            sys.stderr.flush()
            os._exit(4)
        os._exit(0 if ok is True else 3)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

def report(outcomes, *more):
    if any(outcomes):
        sys.exit(f"the children's exit codes: {outcomes}")
    print(len(outcomes), *more)

def listed(n):
    return VecList([Vec3d(i, 1, 2) for i in range(n)])

def half_turn(n):
    return struct.pack(f"={3 * n}d", *itertools.chain.from_iterable((-i, -1.0, 2.0) for i in range(n)))
"""

# ---- the pool made, busy and resting -------------------------------------------------------------

# The busy thread's first call makes the pool, while the main thread forks
# from the start. The window is the process's first pooled call, so each run
# is a fresh process.
FIRST_CALL = """
base, turned = listed({n}), half_turn({n})

def work():
    w = VecList(base)
    w.rotate(Q)
    return bytes(w) == turned

names = [open(f"/proc/self/task/{t}/comm").read() for t in os.listdir("/proc/self/task")]
assert not any(n.startswith("spatium-") for n in names), names  # nothing has reached the pool yet
stop = threading.Event()

def busy():
    while not stop.is_set():
        work()

thread = threading.Thread(target=busy)
thread.start()
outcomes = [forked(work) for _ in range(30)]
stop.set()
thread.join()
report(outcomes, work())
"""


def test_forks_while_another_thread_makes_the_first_pooled_call(python):
    for _ in range(5):
        assert python(snippet(FIRST_CALL, n=LONG), timeout=60).split() == ["30", "True"]


# A second thread that keeps the pool busy: each fork waits for its operation
# in flight to finish.
BUSY_THREAD = """
base = listed({pooled})
rotated = VecList(base)
rotated.rotate(Q)
expected = (rotated.to_array(), rotated.minimum_distance_to(Vec3d(-77.2, -1, 2), 3))

def work(_=None):
    w = VecList(base)
    w.rotate(Q)
    return (w.to_array(), w.minimum_distance_to(Vec3d(-77.2, -1, 2), 3)) == expected

stop = threading.Event()
busy_list = VecList([Vec3d(1, 2, 3)] * {busy})

def busy():
    while not stop.is_set():
        busy_list.rotate(Q)

sys.setswitchinterval(1e-4)  # forks fall between the busy thread's calls
thread = threading.Thread(target=busy)
thread.start()
"""


def test_forked_children_finish_while_another_thread_uses_the_pool(python):
    # Without the mend about one child in twelve hung for ever in the pool.
    out = python(
        snippet(BUSY_THREAD, """
        outcomes = [forked(work) for _ in range(150)]
        stop.set()
        thread.join()
        report(outcomes, work())
        """, pooled=POOLED, busy=BUSY),
        timeout=150,
    )
    assert out.split() == ["150", "True"]


def test_multiprocessing_fork_pool_while_another_thread_uses_the_pool(python):
    out = python(
        snippet(BUSY_THREAD, """
        import multiprocessing

        def arm():
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm({alarm})

        with multiprocessing.get_context("fork").Pool(4, initializer=arm) as processes:
            results = processes.map(work, range(40))  # a hung worker hangs this, for the time limit
        stop.set()
        thread.join()
        print(results.count(True), work())
        """, pooled=POOLED, busy=BUSY),
        timeout=120,
    )
    assert out.split() == ["40", "True"]


# The main thread keeps turning a list in place on the pool (holding it
# exclusively, and Q shared) while a second thread forks: the child has only
# the forking thread, and finds the list whole, in one of its two states, and
# free to use.
FROM_ANOTHER_THREAD = """
shared, turned = listed({busy}), half_turn({busy})
states = (bytes(shared), turned)
base, base_turned = listed({pooled}), half_turn({pooled})

def check():
    before = bytes(shared)
    if len(shared) != {busy} or before not in states:
        return False
    shared.rotate(Q)
    w = VecList(base)
    w.rotate(Q)
    return bytes(shared) == states[1 - states.index(before)] and bytes(w) == base_turned

sys.setswitchinterval(1e-4)
outcomes, done = [], threading.Event()

def forker():
    outcomes.extend(forked(check) for _ in range(30))
    done.set()

thread = threading.Thread(target=forker)
thread.start()
while not done.is_set():
    shared.rotate(Q)
thread.join()
report(outcomes, bytes(shared) in states)
"""


def test_fork_from_another_thread_while_the_main_thread_works_on_the_pool(python):
    out = python(snippet(FROM_ANOTHER_THREAD, busy=BUSY, pooled=POOLED), timeout=60)
    assert out.split() == ["30", "True"]


# The pool's workers are sent to sleep once no list operation has come for a
# millisecond: forks come a fraction of that after the main thread's last
# pooled call, about that long and longer, so that they fall while the
# workers wait for work, are being sent to sleep and sleep; the child's
# pooled work must start the pool again. All the while another thread holds
# a short list, off the pool, in calls whose stride sleeps as it is
# converted: each child uses that list too.
AROUND_THE_REST = """
base, turned = listed({pooled}), half_turn({pooled})
held = listed(100)
stop = threading.Event()

class Dozing:
    def __index__(self):
        time.sleep(0.005)
        return 1

def hold():
    while not stop.is_set():
        held.minimum_distance_to(Vec3d(7.2, 1, 2), Dozing())

def check():
    w = VecList(base)
    w.rotate(Q)
    held.append(Vec3d(-1, 1, 2))
    return bytes(w) == turned and len(held) == 101 and held.minimum_distance_to(Vec3d(7.2, 1, 2), 1)[0] == 7

thread = threading.Thread(target=hold)
thread.start()
outcomes = []
for _ in range(25):
    w = VecList(base)
    w.rotate(Q)
    time.sleep({rest})
    outcomes.append(forked(check))
stop.set()
thread.join()
report(outcomes, len(held))
"""


@pytest.mark.parametrize("rest", [0.0005, 0.001, 0.0015, 0.003])
def test_forks_around_the_pools_rest(python, rest):
    out = python(snippet(AROUND_THE_REST, pooled=POOLED, rest=rest), timeout=60)
    assert out.split() == ["25", "100"]


# ---- objects that other threads hold --------------------------------------------------------------

# A thread keeps turning `shared` in place on the pool: it holds the list
# exclusively and Q shared, and a fork copies those holds into the child,
# where that thread does not run. The child uses the very objects, reading
# and writing them.
HELD_BY_A_BUSY_THREAD = """
shared, turned = listed({busy}), half_turn({busy})
states = (bytes(shared), turned)
stop = threading.Event()

def busy():
    while not stop.is_set():
        shared.rotate(Q)

sys.setswitchinterval(1e-4)
thread = threading.Thread(target=busy)
thread.start()
outcomes = [forked(check) for _ in range(20)]
stop.set()
thread.join()
report(outcomes, bytes(shared) in states)
"""

USES_OF_HELD_OBJECTS = {
    # The list, held exclusively: whole, in one of its two states (the fork
    # waits for the call in flight), and the child's own turn of it lands.
    "the list it turns in place": """
        def check():
            before = bytes(shared)
            if len(shared) != {busy} or before not in states:
                return False
            if shared[5].to_array() != ([5.0, 1.0, 2.0] if before == states[0] else [-5.0, -1.0, 2.0]):
                return False
            shared.rotate(Q)
            again = VecList(shared)
            return bytes(shared) == states[1 - states.index(before)] and bytes(again) == bytes(shared)
        """,
    # The quaternion it turns by, held shared: read, written, used.
    "the quaternion it turns by": """
        def check():
            if (Q.w, Q.i, Q.j, Q.k) != (0.0, 0.0, 0.0, 1.0):
                return False
            Q.w = 0.0
            Q.k = 1.0
            mine = listed(5)
            mine.rotate(Q)
            return bytes(mine) == half_turn(5) and Q.rotate(Vec3d(1, 1, 2)).to_array() == [-1.0, -1.0, 2.0]
        """,
}


@pytest.mark.parametrize("use", USES_OF_HELD_OBJECTS.values(), ids=USES_OF_HELD_OBJECTS.keys())
def test_a_child_uses_the_objects_a_busy_thread_holds(python, use):
    out = python(snippet(use, HELD_BY_A_BUSY_THREAD, busy=BUSY), timeout=60)
    assert out.split() == ["20", "True"]


# A thread's call holds its operands while it converts an argument, and the
# conversion (Python code) blocks: the fork comes while the operands are
# held. Each row: the objects; the call, `arg` its blocking argument; writes
# that the hold refuses in the calling thread, which prove the hold; and the
# child's check: it sees the objects as they were, since the call had not
# changed them yet, and free, to read and to write.
CALLBACK_HOLDS = {
    "VecList.minimum_distance_to, converting its stride": (
        "vl, target = listed(10), Vec3d(3.2, 1, 2)",
        "vl.minimum_distance_to(target, arg)",
        ["vl.append(Vec3d(0, 0, 0))", "target.x = 0.0"],
        """
        def check():
            if bytes(vl) != bytes(listed(10)) or target.to_array() != [3.2, 1.0, 2.0]:
                return False
            vl.append(Vec3d(-4, 1, 2))
            target.x = -3.9
            return len(vl) == 11 and vl.minimum_distance_to(target, 1)[0] == 10
        """,
    ),
    "VecList * factor, converting the factor": (
        "vl = listed(10)",
        "vl * arg",
        ["vl.append(Vec3d(0, 0, 0))"],
        """
        def check():
            if bytes(vl) != bytes(listed(10)):
                return False
            vl.append(Vec3d(10, 1, 2))
            return bytes(vl * 1.0) == bytes(listed(11))
        """,
    ),
    "Vec3d / divisor, converting the divisor": (
        "v = Vec3d(1, 2, 3)",
        "v / arg",
        ["v.x = 0.0"],
        """
        def check():
            if v.to_array() != [1.0, 2.0, 3.0]:
                return False
            v.x = 8.0
            return (v / 2.0).to_array() == [4.0, 1.0, 1.5]
        """,
    ),
}

IN_A_CALLBACK = """
entered, release = threading.Event(), threading.Event()
refused, results = [], []

class Blocking:
    def hold(self):
        for write in {writes}:
            try:
                exec(write)
                refused.append(None)
            except RuntimeError as e:
                refused.append(str(e))
        entered.set()
        release.wait()
        return 2

    __index__ = hold

    def __float__(self):
        return float(self.hold())

def call():
    arg = Blocking()
    results.append({call})

thread = threading.Thread(target=call)
thread.start()
entered.wait()
assert set(refused) == {"Already borrowed"}, refused
outcome = forked(check)
release.set()
thread.join()
report([outcome], len(results))
"""


@pytest.mark.parametrize(("objects", "call", "writes", "check"), CALLBACK_HOLDS.values(), ids=CALLBACK_HOLDS.keys())
def test_a_child_forked_while_a_thread_holds_objects_in_a_callback(python, objects, call, writes, check):
    out = python(snippet(objects, check, IN_A_CALLBACK, call=call, writes=repr(writes)), timeout=60)
    assert out.split() == ["1", "1"]


# A fork from inside a callback of the forking thread's own call, while
# another thread is blocked in a callback of its own: in the child the other
# thread's hold is gone, and the forking thread's own stays until its call
# returns, as in the parent.
OWN_AND_OTHER_HOLDS = """
mine, theirs = listed(10), listed(10)
entered, release = threading.Event(), threading.Event()

class Blocking:
    def __index__(self):
        entered.set()
        release.wait()
        return 1

class Forking:
    def __index__(self):
        self.pid = os.fork()
        if self.pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm({alarm})
            self.seen = []
            for vl in (mine, theirs):
                try:
                    vl.append(Vec3d(10, 1, 2))
                    self.seen.append("free")
                except RuntimeError as e:
                    self.seen.append(str(e))
        return 1

thread = threading.Thread(target=lambda: theirs.minimum_distance_to(Vec3d(0, 0, 0), Blocking()))
thread.start()
entered.wait()
forking = Forking()
nearest = mine.minimum_distance_to(Vec3d(3.2, 1, 2), forking)[0]
if forking.pid == 0:
    mine.append(Vec3d(11, 1, 2))  # the call has returned, and its hold with it
    seen = (forking.seen, nearest, len(mine), len(theirs))
    if seen != (["Already borrowed", "free"], 3, 11, 11):
        print("the child saw", seen, file=sys.stderr, flush=True)
        os._exit(3)
    os._exit(0)
_, status = os.waitpid(forking.pid, 0)
release.set()
thread.join()
report([os.waitstatus_to_exitcode(status)], nearest, len(mine), len(theirs))
"""


def test_a_fork_inside_a_callback_keeps_the_forking_threads_own_hold(python):
    out = python(snippet(OWN_AND_OTHER_HOLDS), timeout=60)
    assert out.split() == ["1", "3", "10", "10"]
