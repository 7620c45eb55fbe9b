"""pickle of every class, through the reductions the module registers with
copyreg: every protocol, the C and the Python pickler, the very bits of the
original; a list's rows out of band on protocol 5; hostile streams; values
through process pools."""

import concurrent.futures
import copy
import copyreg
import multiprocessing
import operator
import pathlib
import pickle
import random
import struct

import pytest

from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, VecList, geometry
from values import CLASSES, EDGES, POOLED, SMALL_EDGES, bits, change, random_rows

Plane, Circle = geometry.Plane, geometry.Circle
values = pytest.mark.parametrize("make", EDGES.values(), ids=EDGES.keys())
protocols = pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
# pickle._dumps and pickle._loads are the Python implementations.
DUMPS = {"C": pickle.dumps, "Python": pickle._dumps}
LOADS = {"C": pickle.loads, "Python": pickle._loads}
dumpers = pytest.mark.parametrize("dumps", DUMPS.values(), ids=[f"dumps-{k}" for k in DUMPS])
loaders = pytest.mark.parametrize("loads", LOADS.values(), ids=[f"loads-{k}" for k in LOADS])
picklers = pytest.mark.parametrize("dumps, loads", [(DUMPS[k], LOADS[k]) for k in DUMPS], ids=list(DUMPS))


def test_the_values_hold_what_they_are_for():
    assert struct.pack("<d", EDGES["Vec3d-signalling"]().x) == struct.pack("<Q", 0x7FF0_0000_0000_0001)
    assert struct.pack("<d", EDGES["Quat-signalling"]().k) == struct.pack("<Q", 0x7FF0_0000_0000_0001)
    rows = EDGES["VecList-pooled"]()
    assert len(rows) == POOLED and bits(rows) == random.Random(7).randbytes(24 * POOLED)


# ---- round trips ------------------------------------------------------------------------


@protocols
@picklers
@values
def test_round_trip_is_the_same_value_and_independent(make, dumps, loads, protocol):
    original = make()
    expected = bits(original)
    back = loads(dumps(original, protocol=protocol))
    assert type(back) is type(original) and back is not original
    assert bits(back) == expected
    # The original does not see the new value's changes.
    change(back, 1234.5)
    assert bits(original) == expected


@protocols
@dumpers
def test_shared_values_stay_shared_and_repeats_cost_their_states(dumps, protocol):
    v, rows = Vec3d(1, 2, 3), VecList([Vec3d(4, 5, 6)])
    back = pickle.loads(dumps([v, rows, v, rows, (v,)], protocol=protocol))
    assert back[0] is back[2] is back[4][0] and back[1] is back[3] and back[0] is not back[1]
    if protocol >= 4:  # (below 4 the picklers' own memo entries grow to 5 bytes each)
        # Every further value of a class names the same reconstructor, which
        # the stream holds once: the value costs its 24 bytes and a few opcodes.
        one = len(dumps([Vec3d(0, 0, 0)], protocol=protocol))
        many = len(dumps([Vec3d(i, 0, 0) for i in range(1000)], protocol=protocol))
        assert (many - one) / 999 < 24 + 10


# Every class in one stream, each with its own reduction; and each pickler
# loads the other's streams.
@protocols
@loaders
@dumpers
def test_every_class_in_one_stream(dumps, loads, protocol):
    originals = [make() for make in SMALL_EDGES.values()]
    back = loads(dumps(originals, protocol=protocol))
    assert [type(b) for b in back] == [type(o) for o in originals]
    assert [bits(b) for b in back] == [bits(o) for o in originals]


def test_pickles_add_no_names(python):
    # Loaded in a fresh process: spatium is imported by the load, holds only
    # its own attributes, and its submodule is still no entry of sys.modules.
    data = pickle.dumps([make() for make in SMALL_EDGES.values()])
    expected = [bits(make()).hex() for make in SMALL_EDGES.values()]
    out = python(f"""
        import pickle, struct, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        assert "spatium" not in sys.modules
        back = pickle.loads({data!r})
        import spatium
        from values import bits
        print([bits(b).hex() for b in back] == {expected!r})
        print(sorted(k for k in vars(spatium) if not k.startswith("__")))
        print(sorted(k for k in vars(spatium.geometry) if not k.startswith("__")))
        print(sorted(m for m in sys.modules if m.startswith("spatium")))
        print(spatium.Vec3d.__module__, repr(spatium.geometry.Plane))
    """)
    assert out.splitlines() == [
        "True",
        "['AngleDegrees', 'AngleRadians', 'Quat', 'Vec3d', 'VecList', 'geometry']",
        "['Circle', 'Plane', 'circle_circle', 'circle_point', 'circle_point_unchecked', 'plane_line']",
        "['spatium']",
        "builtins <class 'builtins.Plane'>",
    ]


def test_iterators_are_neither_copied_nor_pickled():
    it = iter(VecList([Vec3d(1, 2, 3)]))
    with pytest.raises(TypeError, match="^cannot pickle 'builtins.VecListIterator' object$"):
        copy.copy(it)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for dumps in DUMPS.values():
            # (Below protocol 2, copyreg's reduction names the class, which
            # pickle cannot find.)
            with pytest.raises((TypeError, pickle.PicklingError), match="'builtins.VecListIterator'"):
                dumps(it, protocol=protocol)


# ---- a list's rows out of band --------------------------------------------------------------


def out_of_band(rows, dumps=pickle.dumps):
    buffers = []
    data = dumps(rows, protocol=5, buffer_callback=buffers.append)
    return data, buffers


@dumpers
def test_rows_go_out_of_band_as_one_buffer_over_the_list(dumps):
    rows = random_rows(POOLED)
    expected = bits(rows)
    data, buffers = out_of_band(rows, dumps)
    assert len(data) < 400
    (buffer,) = buffers
    assert type(buffer) is pickle.PickleBuffer
    view = memoryview(buffer)
    assert view.readonly and (view.format, view.shape, view.strides) == ("d", (POOLED, 3), (24, 8))
    assert buffer.raw().tobytes() == expected
    # A snapshot: what the list does next changes nothing the buffer shows.
    rows.append(Vec3d(1, 2, 3))
    del rows
    assert buffer.raw().tobytes() == expected


def test_out_of_band_rows_are_the_list_block_itself(numpy):
    rows = random_rows(POOLED)
    _, (buffer,) = out_of_band(rows)
    assert numpy.asarray(memoryview(buffer)).ctypes.data == numpy.asarray(rows).ctypes.data
    assert numpy.asarray(buffer.raw()).ctypes.data == numpy.asarray(rows).ctypes.data


# The buffers as a loader may get them back: the picklers' own, their raw
# bytes, an owned copy, a writable one.
GIVEN = {
    "PickleBuffer": lambda b: b,
    "raw": lambda b: b.raw(),
    "bytes": lambda b: bytes(b.raw()),
    "bytearray": lambda b: bytearray(b.raw()),
    "memoryview-of-bytearray": lambda b: memoryview(bytearray(b.raw())),
}


@loaders
@pytest.mark.parametrize("give", GIVEN.values(), ids=GIVEN.keys())
@pytest.mark.parametrize("n", [0, 5, POOLED])
def test_rows_load_from_any_buffer_into_storage_of_their_own(n, give, loads):
    rows = random_rows(n)
    expected = bits(rows)
    data, (buffer,) = out_of_band(rows)
    given = give(buffer)
    back = loads(data, buffers=[given])
    assert type(back) is VecList and bits(back) == expected
    # The list has copied the rows: changing the buffer it was given changes nothing.
    if n and isinstance(given, (bytearray, memoryview)) and not memoryview(given).readonly:
        memoryview(given)[:24] = bytes(24)
        assert bits(back) == expected


@dumpers
def test_rows_in_band_are_in_the_stream_once(dumps):
    rows = random_rows(POOLED)
    data = dumps(rows, protocol=5)
    assert 24 * POOLED < len(data) < 24 * POOLED + 400
    assert bits(pickle.loads(data)) == bits(rows)


@pytest.mark.parametrize("buffers, error, message", [
    ([], pickle.UnpicklingError, "^not enough out-of-band buffers$"),
    ([bytes(25)], ValueError, "^VecList state must be a whole number of 24-byte rows, not 25 bytes$"),
    ([b"x" * 23], ValueError, "^VecList state must be a whole number of 24-byte rows, not 23 bytes$"),
    ([12], TypeError, "memoryview: a bytes-like object is required, not 'int'"),
])
def test_wrong_buffers(buffers, error, message):
    data, _ = out_of_band(VecList([Vec3d(1, 2, 3)]))
    for loads in LOADS.values():
        with pytest.raises(error, match=message):
            loads(data, buffers=buffers)


# ---- hostile streams -------------------------------------------------------------------------


class Call:
    """Pickles as a call of `function` with `args`: what a hostile stream can
    ask of a reconstructor."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


def rebuild(cls):
    return copyreg.dispatch_table[cls](EDGES[{Plane: "Plane-raw", Circle: "Circle-raw"}.get(cls, cls.__name__)]())[0]


HOSTILE = [
    (Vec3d, (bytes(23),), ValueError, r"^Vec3d state must be 24 bytes, not 23$"),
    (Vec3d, (bytes(25),), ValueError, r"^Vec3d state must be 24 bytes, not 25$"),
    (Quat, (bytes(24),), ValueError, r"^Quat state must be 32 bytes, not 24$"),
    (AngleRadians, (b"",), ValueError, r"^AngleRadians state must be 8 bytes, not 0$"),
    (Plane, ("x" * 32,), TypeError, r"^Plane state must be bytes, not str$"),
    (Circle, (bytearray(56),), TypeError, r"^Circle state must be bytes, not bytearray$"),
    (AngleDegrees, (1.5,), TypeError, r"^AngleDegrees state must be bytes, not float$"),
    (Vec3d, ([0.0, 0.0, 0.0],), TypeError, r"^Vec3d state must be bytes, not list$"),
    (VecList, (bytes(47),), ValueError, r"^VecList state must be a whole number of 24-byte rows, not 47 bytes$"),
    (VecList, ([Vec3d(1, 2, 3)],), TypeError, r"^VecList state must be a C-contiguous bytes-like object, not list$"),
    (VecList, (None,), TypeError, r"^VecList state must be a C-contiguous bytes-like object, not NoneType$"),
    (Vec3d, (bytes(24), bytes(24)), TypeError, r"^Reduction\.rebuild\(\) takes exactly one argument \(2 given\)$"),
    (VecList, (), TypeError, r"^Reduction\.rebuild\(\) takes exactly one argument \(0 given\)$"),
]


@protocols
@loaders
@pytest.mark.parametrize("cls, args, error, message", HOSTILE,
                         ids=[f"{c.__name__}-{i}" for i, (c, *_) in enumerate(HOSTILE)])
def test_a_stream_that_calls_a_reconstructor_wrongly(cls, args, error, message, loads, protocol):
    data = pickle.dumps([Vec3d(1, 2, 3), Call(rebuild(cls), *args)], protocol=protocol)
    with pytest.raises(error, match=message):
        loads(data)


def streams():
    """A small stream of every class, at every protocol."""
    small = [make() for make in SMALL_EDGES.values()]
    return [(protocol, pickle.dumps(small, protocol=protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]


def test_truncated_streams_fail_as_truncated():
    for protocol, data in streams():
        for end in range(len(data)):
            with pytest.raises((pickle.UnpicklingError, EOFError)):
                pickle.loads(data[:end])


def load_altered_streams(loads):
    """Loads every cut and every bit-flipped copy of streams(); returns how
    many loaded. Each that fails must fail with an Exception; each that loads
    must hold readable values."""
    loaded = 0
    for protocol, data in streams():
        alterations = [data[:end] for end in range(len(data))]
        alterations += [data[:i] + bytes([data[i] ^ flip]) + data[i + 1:] for i in range(len(data))
                        for flip in (0x01, 0x80, 0xFF)]
        for altered in alterations:
            try:
                back = loads(altered)
            except Exception:
                continue
            loaded += 1
            for item in back if isinstance(back, list) else [back]:
                if isinstance(item, CLASSES):
                    bits(item)  # every field is readable
    return loaded


# In a process of its own, under an address-space limit: a flipped byte can
# turn an opcode into BINBYTES8 with a length of gigabytes, and some builds of
# the interpreter's C unpickler allocate and fill that much before they find
# the stream too short (the free-threaded 3.14.7 filled 24 GB). Under the
# limit that is a MemoryError, an ordinary error like the rest. ASan reserves
# its shadow memory up front, so its build runs without the limit.
@pytest.mark.no_leak_check
@pytest.mark.parametrize("loader", LOADS)
def test_altered_streams_fail_with_ordinary_errors_or_load_values(loader, python):
    # The Python unpickler reads a truncated stream into whatever error the
    # cut gives (an unknown name, a short struct); every one is an Exception,
    # none the internal failure, and nothing crashes.
    out = python(
        f"""
        import os, resource, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import test_pickle
        if not os.environ.get("SPATIUM_SANITIZED"):
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30), resource.RLIM_INFINITY))
        print(test_pickle.load_altered_streams(test_pickle.LOADS[{loader!r}]))
        """,
        timeout=240,
    )
    assert int(out) > 0  # altered states, among others, load as other values


# ---- processes -------------------------------------------------------------------------------


def pools():
    yield "ProcessPoolExecutor-spawn", lambda: concurrent.futures.ProcessPoolExecutor(
        2, mp_context=multiprocessing.get_context("spawn"))
    yield "ProcessPoolExecutor-forkserver", lambda: concurrent.futures.ProcessPoolExecutor(
        2, mp_context=multiprocessing.get_context("forkserver"))
    yield "multiprocessing.Pool", lambda: multiprocessing.Pool(2)


@pytest.mark.no_leak_check
@pytest.mark.timeout(240)
@pytest.mark.parametrize("start", [p for _, p in pools()], ids=[n for n, _ in pools()])
def test_values_pass_both_ways_through_process_pools(start):
    originals = list(EDGES.values())
    sent = [make() for make in originals]
    rows = random_rows(POOLED, seed=11)
    with start() as pool:
        # Each value goes to a worker and its copy comes back; the worker
        # normalises the list on its own pool.
        back = list(pool.map(copy.copy, sent))
        unit = pool.map(operator.methodcaller("normalize"), [rows])
        unit = list(unit)[0]
    assert [type(b) for b in back] == [type(s) for s in sent]
    assert [bits(b) for b in back] == [bits(make()) for make in originals]
    assert type(unit) is VecList and bits(unit) == bits(rows.normalize())
