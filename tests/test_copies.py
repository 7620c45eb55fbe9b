"""copy.copy and copy.deepcopy of every class, through the reductions the
module registers with copyreg: equal to the bit and independent of the
original. (The same reductions serve pickle: test_pickle.py.)"""

import builtins
import copy
import copyreg
import struct
import types

import pytest

import spatium
from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, VecList, geometry
from test_threads import run_threads, tiny_switch_interval, until_it_takes  # noqa: F401 - a fixture
from values import CLASSES, EDGES, NEG_NAN, bits, change, components, raw_circle, raw_plane

Plane, Circle = geometry.Plane, geometry.Circle


def reduce(o):
    return copyreg.dispatch_table[type(o)](o)


cases = pytest.mark.parametrize("make", EDGES.values(), ids=EDGES.keys())
copiers = pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])


def test_the_cases_hold_what_they_are_for():
    # The values the copies must keep, as the factories make them.
    assert struct.pack("<d", EDGES["Vec3d"]().x) == struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF)
    assert struct.pack("<d", EDGES["Plane-from_points"]().distance) == struct.pack("<d", -0.0)
    assert components(raw_plane().normal) == (0.0, 0.0, 2.0)
    assert raw_circle().radius == -2.5 and components(raw_circle().normal) == (0.0, 3.0, 4.0)


# ---- copies ------------------------------------------------------------------------------


@copiers
@cases
def test_copy_is_the_same_value_and_independent(copier, make):
    original = make()
    expected = bits(original)
    duplicate = copier(original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert bits(duplicate) == expected
    # Neither sees the other's changes (a list's copy has storage of its own).
    change(duplicate, 1234.5)
    assert bits(original) == expected
    changed = bits(duplicate)
    assert changed != expected
    change(original, 678.25)
    assert bits(duplicate) == changed


@cases
def test_deepcopy_keeps_shared_references(make):
    x = make()
    other = Vec3d(1, 2, 3)
    got = copy.deepcopy([x, x, {"again": x}, (other, x)])
    assert got[0] is got[1] is got[2]["again"] is got[3][1]
    assert got[0] is not x and got[3][0] is not other
    assert bits(got[0]) == bits(x) and bits(got[3][0]) == bits(other)


@copiers
def test_large_list(copier):
    n = 10**5
    rows = [(i * 0.5, -float(i), NEG_NAN if i % 997 == 0 else 1.0 / (i + 1)) for i in range(n)]
    original = VecList([Vec3d(*r) for r in rows])
    expected = struct.pack(f"<{3 * n}d", *(c for r in rows for c in r))
    duplicate = copier(original)
    assert len(duplicate) == n
    (state,) = reduce(duplicate)[1]
    assert bytes(state) == expected
    duplicate.append(Vec3d(0, 0, 0))
    assert len(original) == n and len(duplicate) == n + 1


# ---- the reductions ------------------------------------------------------------------


@cases
def test_reduction_from_the_dispatch_table(make):
    x = make()
    cls = type(x)
    reducer = copyreg.dispatch_table[cls]
    assert copyreg.dispatch_table[cls] is reducer  # registered once, looked up as often as wanted
    rebuild, args = reducer(x)
    # The reducer's own method, the same object in every reduction.
    assert type(rebuild) is types.BuiltinFunctionType
    assert rebuild.__self__ is reducer and rebuild.__name__ == "rebuild"
    assert reducer(make())[0] is rebuild
    assert type(args) is tuple and len(args) == 1
    (state,) = args
    expected = bits(x)
    if cls is VecList:
        # A snapshot of the rows: a read-only view, unchanged by changes to the list.
        view = memoryview(state)
        assert view.readonly and view.tobytes() == expected
    else:
        assert type(state) is bytes and state == expected
    y = rebuild(state)
    assert type(y) is cls and y is not x and bits(y) == expected
    # A second reduction, and the copy module after these lookups.
    assert bytes(reducer(x)[1][0]) == expected
    assert bits(copy.copy(x)) == expected and bits(copy.deepcopy(x)) == expected
    change(x, 1234.5)
    assert bytes(state) == expected and bits(rebuild(state)) == expected


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_reducer_takes_only_its_class(cls):
    reducer = copyreg.dispatch_table[cls]
    stranger = AngleDegrees(1.0) if cls is not AngleDegrees else AngleRadians(1.0)
    with pytest.raises(TypeError, match=f"^'{type(stranger).__name__}' object is not an instance of '{cls.__name__}'$"):
        reducer(stranger)
    with pytest.raises(TypeError, match=f"^'None' is not an instance of '{cls.__name__}'$"):
        reducer(None)
    one = rebuild_of(cls)(bytes(UNIT[cls]))
    for args, kwargs in (((), {}), ((one, one), {}), ((), {"object": one}), ((one,), {"protocol": 2})):
        given = len(args) + len(kwargs)
        with pytest.raises(TypeError, match=rf"^the reduction of {cls.__name__} takes one argument, "
                                            rf"an instance to reduce \({given} given\)$"):
            reducer(*args, **kwargs)


# The bytes of one value, or of one row of a list.
UNIT = {Vec3d: 24, AngleRadians: 8, AngleDegrees: 8, Quat: 32, VecList: 24, Plane: 32, Circle: 56}


def rebuild_of(cls):
    one = {Plane: raw_plane, Circle: raw_circle}.get(cls) or EDGES[cls.__name__]
    return copyreg.dispatch_table[cls](one())[0]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_rebuild_from_any_bytes_of_the_right_size(cls):
    # Any 8 bytes are a double: the state is taken as it is, component by component.
    units = 3 if cls is VecList else 1
    state = bytes((7 * k + 1) % 256 for k in range(UNIT[cls] * units))
    got = rebuild_of(cls)(state)
    assert type(got) is cls and bits(got) == state
    if cls is VecList:
        assert len(got) == 3 and len(rebuild_of(cls)(b"")) == 0


class Bytes(bytes):
    pass


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_rebuild_checks_its_state(cls):
    rebuild = rebuild_of(cls)
    name, unit = cls.__name__, UNIT[cls]
    right_size = bytes(unit)
    if cls is VecList:
        # Rows come back from a pickle as whatever buffers its loader is
        # given: any C-contiguous bytes-like object of whole rows will do.
        for fine in (bytearray(right_size), memoryview(right_size), Bytes(right_size),
                     memoryview(bytes(range(2 * unit))).cast("d", (2, 3))):
            got = rebuild(fine)
            assert type(got) is VecList and bits(got) == bytes(fine)
        wrong_types = ("x" * unit, None, unit, [0.0] * 3)
        message = "^VecList state must be a C-contiguous bytes-like object, not "
        with pytest.raises(TypeError, match=message + "memoryview$") as caught:  # every other double
            rebuild(memoryview(bytes(4 * unit)).cast("d")[::2])
        assert isinstance(caught.value.__cause__, BufferError)
    else:
        wrong_types = ("x" * unit, bytearray(right_size), memoryview(right_size), Bytes(right_size), None, unit)
        message = f"^{name} state must be bytes, not "
    for wrong in wrong_types:
        with pytest.raises(TypeError, match=message):
            rebuild(wrong)
    if cls is VecList:
        for size in (1, unit - 1, unit + 1, 2 * unit + 5):
            with pytest.raises(ValueError, match=f"^VecList state must be a whole number of 24-byte rows, not {size} bytes$"):
                rebuild(bytes(size))
    else:
        for size in (0, 1, unit - 1, unit + 1, 2 * unit):
            with pytest.raises(ValueError, match=f"^{name} state must be {unit} bytes, not {size}$"):
                rebuild(bytes(size))
    with pytest.raises(TypeError, match=r"^Reduction\.rebuild\(\) takes exactly one argument \(0 given\)$"):
        rebuild()
    with pytest.raises(TypeError, match=r"^Reduction\.rebuild\(\) takes exactly one argument \(2 given\)$"):
        rebuild(right_size, right_size)
    with pytest.raises(TypeError, match=r"^Reduction\.rebuild\(\) takes no keyword arguments$"):
        rebuild(state=right_size)


# ---- no new names --------------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_no_copy_members_and_no_new_names(cls):
    assert not {"__reduce__", "__reduce_ex__", "__copy__", "__deepcopy__", "__getstate__", "__setstate__",
                "__getnewargs__", "__getnewargs_ex__"} & set(vars(cls))
    assert not hasattr(builtins, cls.__name__)
    home = geometry if cls in (Plane, Circle) else spatium
    assert getattr(home, cls.__name__) is cls
    reducer = copyreg.dispatch_table[cls]
    for m in (spatium, geometry):
        assert all(v is not reducer for v in vars(m).values())


# ---- threads ---------------------------------------------------------------------------------


@pytest.mark.timeout(120)
def test_copies_of_a_list_that_threads_change(tiny_switch_interval):
    # Every copy is a whole snapshot: the base rows, then only appended rows.
    # (Rotating by the identity keeps these finite, nonzero rows as they are.)
    base = [Vec3d(i + 1, 1, 2) for i in range(5000)]
    shared = VecList(base)
    base_state = bits(VecList(base))
    added = Vec3d(-1, 0.5, 2)
    still = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.0))
    rounds = 40

    def work(k, r):
        if k == 0:
            until_it_takes(lambda: shared.append(added))
        elif k == 1:
            shared.rotate(still)
        else:
            got = (copy.copy if r % 2 else copy.deepcopy)(shared)
            (state,) = reduce(got)[1]
            extra = len(got) - len(base)
            assert 0 <= extra <= rounds
            assert bytes(state) == base_state + bits(added) * extra

    run_threads(work, rounds)
    assert bits(copy.deepcopy(shared)) == base_state + bits(added) * rounds
