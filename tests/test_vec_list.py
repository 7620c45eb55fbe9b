"""VecList: the container, its iterator and its whole-list operations."""

import copy
import itertools
import json
import math
import os
import random
import struct
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import noted
import reference as ref
import spatium
from spatium import AngleRadians, Quat, Vec3d, VecList

nan, inf = math.nan, math.inf

# Lists at least this long run the operations that give a list or change one
# on the pool; shorter ones run on the calling thread. Tests use both sizes.
# Operations that return a Python object per element go to the pool only for
# lists of LARGE_FOR_PYTHON and more. Both come from the module's own note
# (tests/noted.py).
LARGE = noted.pool_from("__add__", "__sub__", "__mul__", "__rmul__", "__truediv__", "cross", "normalize",
                        "collapse", "rotate", "minimum_distance_to")
LARGE_FOR_PYTHON = noted.pool_from("dot", "distance_to", "distance_squared", "magnitude", "is_unit", "to_array")


def parts(v):
    return (v.x, v.y, v.z)


def values(vl):
    return [parts(e) for e in vl]


def assert_bits(got, expected):
    assert ref.same_bits(got, expected), f"{got!r} != {expected!r}"


def assert_raw_bits(got, expected):
    """All 64 bits of every float, NaN signs and payloads included."""
    got_bits, expected_bits = ref.raw_bits(got), ref.raw_bits(expected)
    assert got_bits == expected_bits, f"{got!r} != {expected!r}"


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def sample(n, seed=1):
    """n vectors mixing ordinary values with NaN, infinities and signed zeros."""
    rng = random.Random(seed)
    special = [0.0, -0.0, nan, -nan, inf, -inf, 1.0, -1.0, 5e-324]
    def component():
        return rng.choice(special) if rng.random() < 0.1 else rng.uniform(-100, 100)
    return [Vec3d(component(), component(), component()) for _ in range(n)]


# ---- construction ------------------------------------------------------------------------


class Sequence3:
    """A sequence by the interpreter's test only: __getitem__ and __len__."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = len(items) if length is None else length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "source",
    [
        lambda items: list(items),
        lambda items: tuple(items),
        lambda items: VecList(items),
        lambda items: Sequence3(items),
        lambda items: Sequence3(items, length=sys.maxsize),  # a lying hint
        lambda items: Sequence3(items, length=0),
        lambda items: Sequence3(items, length=RuntimeError("no length")),
    ],
)
def test_construction_from_any_sequence(source):
    items = [Vec3d(1, 2, 3), Vec3d(-0.0, nan, inf)]
    vl = VecList(source(items))
    assert len(vl) == 2
    assert_bits(values(vl), [parts(e) for e in items])


def test_empty_lists():
    for vl in (VecList([]), VecList(()), VecList.empty(), VecList(list=[])):
        assert len(vl) == 0 and not vl
        assert repr(vl) == "[]" and vl.list == [] and vl.to_array() == []
        assert list(vl) == []


def test_construction_copies_values():
    a = Vec3d(1, 2, 3)
    source = VecList([a])
    vl = VecList(source)
    a.x = 100
    source.append(Vec3d(0, 0, 0))
    assert values(vl) == [(1.0, 2.0, 3.0)]
    vl[0].x = 50
    assert vl[0].x == 1.0


class Str(str):
    pass


def broken_sequence(error, message):
    class Broken(Sequence3):
        def __getitem__(self, i):
            if i == 1:
                raise error(message)
            return Vec3d(0, 0, 0)

    return Broken([None, None])


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ("abc", TypeError, "argument 'list': a str is not converted into a list of vectors"),
        ("", TypeError, "argument 'list': a str is not converted into a list of vectors"),
        (Str("x"), TypeError, "argument 'list': a str is not converted into a list of vectors"),
        ({}, TypeError, "argument 'list': 'dict' object is not an instance of 'Sequence'"),
        ({Vec3d(0, 0, 0)}, TypeError, "argument 'list': 'set' object is not an instance of 'Sequence'"),
        ((x for x in []), TypeError, "argument 'list': 'generator' object is not an instance of 'Sequence'"),
        (5, TypeError, "argument 'list': 'int' object is not an instance of 'Sequence'"),
        (None, TypeError, "argument 'list': 'None' is not an instance of 'Sequence'"),
        ([Vec3d(1, 2, 3), 5], TypeError, "argument 'list': 'int' object is not an instance of 'Vec3d'"),
        ([Vec3d(1, 2, 3), None], TypeError, "argument 'list': 'None' is not an instance of 'Vec3d'"),
        (broken_sequence(TypeError, "bad item"), TypeError, "argument 'list': bad item"),
        (broken_sequence(ValueError, "bad item"), ValueError, "bad item"),
    ],
)
def test_construction_errors(bad, error, message):
    with pytest.raises(error) as info:
        VecList(bad)
    assert type(info.value) is error and str(info.value) == message


def test_class_shape():
    assert VecList.__text_signature__ == "(list)"
    assert VecList.empty.__text_signature__ == "()"
    assert VecList.minimum_distance_to.__text_signature__ == "($self, other, stride)"
    assert not hasattr(spatium, "VecListIterator")
    it_type = type(iter(VecList.empty()))
    assert it_type.__name__ == "VecListIterator" and it_type.__module__ == "builtins"
    with pytest.raises(TypeError):
        it_type()
    vl = VecList.empty()
    assert vl != VecList.empty() and vl == vl  # identity
    hash(vl)


# ---- access, growth, export -----------------------------------------------------------------


def test_indexing():
    vl = VecList([Vec3d(1, 1, 1), Vec3d(2, 2, 2), Vec3d(3, 3, 3)])
    assert parts(vl[2]) == (3.0, 3.0, 3.0)
    assert parts(vl[True]) == (2.0, 2.0, 2.0)
    for index in (3, 10, 2**64 - 1):
        with pytest.raises(IndexError, match="^Index out of bounds$"):
            vl[index]
    with pytest.raises(OverflowError):
        vl[-1]
    with pytest.raises(TypeError, match="^argument 'index': "):
        vl[1.0]
    with pytest.raises(TypeError, match="^argument 'index': "):
        vl[0:2]


def test_append_and_extend():
    vl = VecList.empty()
    a = Vec3d(1, 2, 3)
    vl.append(a)
    vl.append(vec=Vec3d(4, 5, 6))
    a.x = 9
    assert values(vl) == [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)]
    with pytest.raises(TypeError, match="^argument 'vec': 'tuple' object is not an instance of 'Vec3d'$"):
        vl.append((1, 2, 3))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        vl.extend(vl)
    with pytest.raises(TypeError, match="^argument 'other': 'list' object is not an instance of 'VecList'$"):
        vl.extend([Vec3d(0, 0, 0)])
    assert len(vl) == 2
    vl.extend(VecList(vl))
    assert values(vl) == [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)] * 2
    for _ in range(1000):  # growth keeps every element
        vl.append(Vec3d(7, 7, 7))
    assert len(vl) == 1004 and parts(vl[1003]) == (7.0, 7.0, 7.0) and parts(vl[3]) == (4.0, 5.0, 6.0)


def test_list_property_and_to_array():
    vl = VecList([Vec3d(1, 2, 3), Vec3d(-0.0, 5, 6)])
    first, second = vl.list, vl.list
    assert first is not second and first[0] is not second[0]
    assert all(type(e) is Vec3d for e in first)
    first[0].x = 100
    assert vl[0].x == 1.0
    assert_bits([tuple(r) for r in vl.to_array()], [(1.0, 2.0, 3.0), (-0.0, 5.0, 6.0)])
    with pytest.raises(AttributeError):
        vl.list = []
    with pytest.raises(AttributeError):
        del vl.list


def test_text_form():
    assert repr(VecList([Vec3d(1, 2, 3)])) == "[Vec3d(1, 2, 3)]"
    assert repr(VecList([Vec3d(1, 2, 3), Vec3d(4, 5, 6)])) == "[Vec3d(1, 2, 3)\nVec3d(4, 5, 6)]"
    items = sample(LARGE)
    text = repr(VecList(items))
    assert text == "[" + "\n".join(repr(v) for v in items) + "]"
    assert str(VecList(items[:3])) == repr(VecList(items[:3]))


# ---- iteration --------------------------------------------------------------------------------------


def test_iterator_is_a_snapshot():
    vl = VecList([Vec3d(1, 0, 0), Vec3d(2, 0, 0)])
    it = iter(vl)
    assert iter(it) is it
    vl.append(Vec3d(3, 0, 0))
    vl.rotate(Quat(2, 0, 0, 0))
    del vl
    assert [parts(e) for e in it] == [(1.0, 0.0, 0.0), (2.0, 0.0, 0.0)]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_iteration_yields_independent_vectors():
    vl = VecList([Vec3d(1, 2, 3)])
    (e,) = vl
    e.x = 5
    assert vl[0].x == 1.0
    assert 1.0 not in vl and any(v == Vec3d(1, 2, 3) for v in vl)


# ---- whole-list operations against the scalar ones -------------------------------------------------------

ELEMENTWISE = [
    ("+", lambda vl, o, s: vl + o, lambda e, o, s: e + o),
    ("-", lambda vl, o, s: vl - o, lambda e, o, s: e - o),
    ("* s", lambda vl, o, s: vl * s, lambda e, o, s: e * s),
    ("s *", lambda vl, o, s: s * vl, lambda e, o, s: e * s),
    ("/", lambda vl, o, s: vl / s, lambda e, o, s: e / s),
    ("cross", lambda vl, o, s: vl.cross(o), lambda e, o, s: e.cross(o)),
    ("normalize", lambda vl, o, s: vl.normalize(), lambda e, o, s: e.normalize()),
    ("rotate", None, lambda e, o, s: Quat(s, o.x, o.y, o.z).rotate(e)),
]
PER_ELEMENT = [
    ("dot", lambda vl, o: vl.dot(o), lambda e, o: e.dot(o)),
    ("distance_to", lambda vl, o: vl.distance_to(o), lambda e, o: e.distance_to(o)),
    ("distance_squared", lambda vl, o: vl.distance_squared(o), lambda e, o: e.distance_squared(o)),
    ("magnitude", lambda vl, o: vl.magnitude(), lambda e, o: e.magnitude()),
    ("is_unit", lambda vl, o: vl.is_unit(), lambda e, o: e.is_unit()),
]


def check_against_scalar(items, o, s, elementwise=True):
    """Every whole-list operation against the single-vector one, in all 64
    bits of every component; with `elementwise` false, only those that
    return a Python list of one value per element."""
    vl = VecList(items)
    before = ref.raw_bits(values(vl))
    assert ref.raw_bits([tuple(row) for row in vl.to_array()]) == before
    for name, batch, scalar in ELEMENTWISE if elementwise else ():
        if batch is None:  # rotate changes the list in place
            out = VecList(vl)
            assert out.rotate(Quat(s, o.x, o.y, o.z)) is None
        else:
            out = batch(vl, o, s)
        assert type(out) is VecList and out is not vl, name
        assert_raw_bits(values(out), [parts(scalar(e, o, s)) for e in items])
    for name, batch, scalar in PER_ELEMENT:
        out = batch(vl, o)
        assert type(out) is list, name
        expected = [scalar(e, o) for e in items]
        if name == "is_unit":
            assert out == expected
        else:
            assert_raw_bits(out, expected)
    for axis in range(3) if elementwise else ():
        got = values(vl.collapse(axis))
        expected = [tuple(0.0 if k == axis else c for k, c in enumerate(parts(e))) for e in items]
        assert_raw_bits(got, expected)
    assert ref.raw_bits(values(vl)) == before  # none of them changed the list


component = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True) | st.floats(-10, 10)
vectors = st.builds(Vec3d, component, component, component)


@settings(max_examples=150)
@given(st.lists(vectors, max_size=40), vectors, component)
def test_small_lists_equal_the_scalar_operations(items, o, s):
    check_against_scalar(items, o, s)


# The operations that return lists reach the pool only from
# LARGE_FOR_PYTHON elements; the others are there from LARGE.
@pytest.mark.parametrize(("size", "seed", "elementwise"), [(LARGE + 1234, 1, True), (LARGE_FOR_PYTHON, 2, False)])
def test_large_lists_on_the_pool_equal_the_scalar_operations(size, seed, elementwise):
    items = sample(size, seed)
    check_against_scalar(items, Vec3d(0.5, -2.0, 3.0), -1.5, elementwise)


# NaNs of both signs with several payloads, quiet and signalling: which NaN
# an operation on two NaNs returns depends on the order of its operands, so
# these show any place where the list and the single vector differ in it.
NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000ABC, 0xFFFC00000000DEAD,
            0x7FF0000000000001, 0xFFF4000000000000]
nans = st.sampled_from(NAN_BITS).map(from_bits)
nan_heavy = nans | st.sampled_from([0.0, -0.0, inf, -inf, 1.0, -2.5, 5e-324])
nan_vectors = st.builds(Vec3d, nan_heavy, nan_heavy, nan_heavy)


@settings(max_examples=200)
@given(st.lists(nan_vectors, max_size=20), nan_vectors, nan_heavy)
def test_nan_bits_equal_the_scalar_operations(items, o, s):
    check_against_scalar(items, o, s)


def packed(floats):
    """The floats' bytes: every bit, compared in one step."""
    floats = list(floats)
    return struct.pack(f"<{len(floats)}d", *floats)


def packed_rows(rows):
    return packed(itertools.chain.from_iterable(rows))


@settings(max_examples=25, deadline=None)
@given(st.lists(nan_vectors, min_size=1, max_size=12), nan_vectors, nan_heavy)
def test_nan_bits_equal_the_scalar_operations_on_the_pool(items, o, s):
    # The few distinct vectors repeated past the pool's cutoffs, at every
    # offset within the blocks the workers take; checked against the
    # single-vector result of each distinct vector.
    repeats = LARGE_FOR_PYTHON // len(items) + 1
    vl = VecList(items * repeats)
    for name, batch, scalar in ELEMENTWISE:
        if batch is None:
            out = VecList(vl)
            out.rotate(Quat(s, o.x, o.y, o.z))
        else:
            out = batch(vl, o, s)
        # The rows' bytes as a buffer view holds them (little-endian, as
        # packed writes them, on every supported platform).
        assert bytes(out) == packed_rows(parts(scalar(e, o, s)) for e in items) * repeats, name
    for name, batch, scalar in PER_ELEMENT:
        if name != "is_unit":
            assert packed(batch(vl, o)) == packed(scalar(e, o) for e in items) * repeats, name


@pytest.mark.parametrize(
    ("batch", "scalar"),
    [
        (lambda vl, o: vl.distance_squared(o)[1], lambda a, o: a.distance_squared(o)),
        (lambda vl, o: vl.magnitude()[1], lambda a, o: a.magnitude()),
        (lambda vl, o: vl.distance_to(o)[1], lambda a, o: a.distance_to(o)),
        (lambda vl, o: vl.dot(Vec3d(nan, nan, nan))[1], lambda a, o: a.dot(Vec3d(nan, nan, nan))),
    ],
)
def test_nan_signs_of_both_kinds_meeting(batch, scalar):
    a = Vec3d(nan, -nan, nan)
    vl = VecList([Vec3d(5, 0, 0), a])
    assert_raw_bits(batch(vl, Vec3d(0, 0, 0)), scalar(a, Vec3d(0, 0, 0)))


def test_nearest_element_with_a_nan_key_of_either_sign():
    # The scalar key of (nan, -nan, nan) is a NaN with its sign clear, which
    # never wins; a list that got -NaN here would report index 1.
    o = Vec3d(0, 0, 0)
    assert VecList([Vec3d(5, 0, 0), Vec3d(nan, -nan, nan)]).minimum_distance_to(o, 1) == (0, 5.0)


def test_rotation_of_nan_by_an_infinite_quaternion():
    q, v = Quat(inf, 0, 0, 0), Vec3d(0, 0, nan)
    vl = VecList([v])
    vl.rotate(q)
    assert_raw_bits(parts(vl[0]), parts(q.rotate(v)))


@settings(max_examples=200)
@given(st.lists(st.tuples(nan_heavy, nan_heavy, nan_heavy), min_size=1, max_size=30), nan_vectors,
       st.integers(1, 12))
def test_nearest_element_orders_nan_keys_as_the_scalar_keys(pts, o, stride):
    got = VecList([Vec3d(*p) for p in pts]).minimum_distance_to(o, stride)
    expected = ref.minimum_distance_to(pts, o, stride, key=lambda p, other: Vec3d(*p).distance_squared(other))
    assert got[0] == expected[0]
    assert_raw_bits(got[1], Vec3d(*pts[got[0]]).distance_to(o))


@pytest.mark.parametrize("stride", [1, 7, 5000])
def test_nearest_element_with_nan_keys_on_the_pool(stride):
    # Keys of -NaN (which win) and +NaN (which never do) among many numbers.
    rng = random.Random(stride)
    pts = [(rng.uniform(-9, 9), rng.uniform(-9, 9), 0.0) for _ in range(3 * LARGE)]
    for i in rng.sample(range(len(pts)), 40):
        pts[i] = (from_bits(rng.choice(NAN_BITS)), from_bits(rng.choice(NAN_BITS)), 1.0)
    o = Vec3d(0.5, 0.5, 0.0)
    got = VecList([Vec3d(*p) for p in pts]).minimum_distance_to(o, stride)
    expected = ref.minimum_distance_to(pts, o, stride, key=lambda p, other: Vec3d(*p).distance_squared(other))
    assert got[0] == expected[0]
    assert_raw_bits(got[1], Vec3d(*pts[got[0]]).distance_to(o))


def test_operands_that_do_not_fit_give_type_error():
    vl = VecList([Vec3d(1, 2, 3)])
    for op in (
        lambda: Vec3d(1, 2, 3) + vl,
        lambda: vl + vl,
        lambda: vl * vl,
        lambda: 2 / vl,
        lambda: vl + 1,
        lambda: vl - (1, 2, 3),
        lambda: vl * "2",
        lambda: -vl,
        lambda: vl < vl,
    ):
        with pytest.raises(TypeError):
            op()
    assert values(vl * True) == [(1.0, 2.0, 3.0)]
    assert_bits(values(VecList([Vec3d(1, 0, -1)]) / 0), [(inf, nan, -inf)])


def test_argument_errors_name_the_argument():
    vl = VecList([Vec3d(1, 2, 3)])
    with pytest.raises(TypeError, match="^argument 'other': 'int' object is not an instance of 'Vec3d'$"):
        vl.dot(5)
    with pytest.raises(TypeError, match="^argument 'quat': 'Vec3d' object is not an instance of 'Quat'$"):
        vl.rotate(Vec3d(1, 0, 0))
    with pytest.raises(OverflowError):
        vl.collapse(-1)
    with pytest.raises(TypeError, match="^argument 'axis': "):
        vl.collapse(1.0)
    assert values(vl) == [(1.0, 2.0, 3.0)]


def test_empty_list_operations():
    vl = VecList.empty()
    o = Vec3d(1, 2, 3)
    for out in (vl + o, vl - o, vl * 2, 2 * vl, vl / 2, vl.cross(o), vl.normalize(), vl.collapse(1)):
        assert type(out) is VecList and len(out) == 0
    for out in (vl.dot(o), vl.distance_to(o), vl.distance_squared(o), vl.magnitude(), vl.is_unit()):
        assert out == []
    assert vl.rotate(Quat.identity()) is None


# ---- internal failures --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda vl: vl.collapse(3), "assertion failed: axis <= 2"),
        (lambda vl: vl.minimum_distance_to(Vec3d(0, 0, 0), 0), "assertion failed: stride != 0"),
        (lambda vl: VecList.empty().minimum_distance_to(Vec3d(0, 0, 0), 1), None),
    ],
)
def test_internal_failures(call, message, capfd):
    vl = VecList([Vec3d(1, 2, 3)])
    with pytest.raises(BaseException) as info:
        try:
            call(vl)
        except Exception:  # it must not be caught here
            pytest.fail("an internal failure was caught by `except Exception`")
    exc = info.value
    assert not isinstance(exc, Exception)
    assert len(exc.args) == 1 and isinstance(exc.args[0], str)
    if message is not None:
        assert exc.args == (message,)
    module = type(exc).__module__
    assert module not in sys.modules and not hasattr(spatium, type(exc).__name__)
    assert exc.args[0] in capfd.readouterr().err  # reported on stderr first
    assert values(vl) == [(1.0, 2.0, 3.0)]


def test_internal_failure_exception_is_one_class():
    errors = []
    for call in (lambda: VecList.empty().collapse(7), lambda: VecList.empty().minimum_distance_to(Vec3d(0, 0, 0), 0)):
        try:
            call()
        except BaseException as e:
            errors.append(type(e))
    assert errors[0] is errors[1] and errors[0].__base__ is BaseException
    assert "BaseException" in errors[0].__doc__


# ---- rotate ---------------------------------------------------------------------------------------------------


def test_rotate_in_place():
    items = [Vec3d(1, 0, 0), Vec3d(0, 2, 0), Vec3d(1.5, -2.5, 1e300)]
    vl = VecList(items)
    q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians.half_pi())
    it = iter(vl)
    assert vl.rotate(quat=q) is None
    assert_bits(values(vl), [parts(q.rotate(e)) for e in items])
    assert_bits([parts(e) for e in it], [parts(e) for e in items])
    same = VecList(items)
    same.rotate(Quat.identity())
    assert values(same) == [parts(e) for e in items]


# ---- minimum_distance_to ---------------------------------------------------------------------------------------


def test_minimum_distance_to_documented_cases():
    xs = [100, 1, 90, 80, 50, 60, 70, 75, 10]
    vl = VecList([Vec3d(x, 0, 0) for x in xs])
    origin = Vec3d(0, 0, 0)
    assert vl.minimum_distance_to(origin, 4) == (8, 10.0)  # index 1 is nearer, but outside the window
    assert vl.minimum_distance_to(origin, 1) == (1, 1.0)
    assert vl.minimum_distance_to(origin, len(xs) + 5) == (1, 1.0)
    ties = VecList([Vec3d(5, 0, 0), Vec3d(4, 0, 0), Vec3d(1, 0, 0), Vec3d(3, 0, 0), Vec3d(2, 0, 0), Vec3d(1, 0, 0)])
    assert ties.minimum_distance_to(origin, 1) == (2, 1.0)
    index, distance = vl.minimum_distance_to(other=Vec3d(72, 0, 0), stride=2)
    assert distance == vl.distance_to(Vec3d(72, 0, 0))[index]
    with pytest.raises(OverflowError):
        vl.minimum_distance_to(origin, -1)
    with pytest.raises(TypeError, match="^argument 'other': "):
        vl.minimum_distance_to(5, 0)  # `other` is converted before `stride` is checked


def test_minimum_distance_orders_nan_by_sign():
    negative_nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
    positive_nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]
    vl = VecList([Vec3d(1, 0, 0), Vec3d(positive_nan, 0, 0), Vec3d(2, 0, 0)])
    assert vl.minimum_distance_to(Vec3d(0, 0, 0), 1) == (0, 1.0)  # +NaN never wins
    # A key of -NaN orders below every number: an element whose squared
    # distance is -NaN wins.
    key_nan = VecList([Vec3d(1, 0, 0), Vec3d(negative_nan, 0, 0)])
    expected = ref.minimum_distance_to([(1.0, 0.0, 0.0), (negative_nan, 0.0, 0.0)], (0.0, 0.0, 0.0), 1)
    got = key_nan.minimum_distance_to(Vec3d(0, 0, 0), 1)
    assert got[0] == expected[0]


points = st.lists(st.tuples(component, component, component), min_size=1, max_size=60)


@settings(max_examples=300)
@given(points, st.tuples(component, component, component), st.integers(1, 70))
def test_minimum_distance_to_matches_the_two_pass_model(pts, other, stride):
    got = VecList([Vec3d(*p) for p in pts]).minimum_distance_to(Vec3d(*other), stride)
    expected = ref.minimum_distance_to(pts, other, stride)
    assert got[0] == expected[0]
    assert_bits(got[1], expected[1])


@pytest.mark.parametrize("stride", [1, 3, 1000, 50_000])
def test_minimum_distance_to_on_the_pool(stride):
    rng = random.Random(stride)
    # Few distinct values, so that equal keys abound and the tie rule shows.
    pts = [(float(rng.randrange(-5, 5)), float(rng.randrange(-5, 5)), 0.0) for _ in range(3 * LARGE)]
    other = (0.2, 0.3, 0.0)
    got = VecList([Vec3d(*p) for p in pts]).minimum_distance_to(Vec3d(*other), stride)
    assert got == ref.minimum_distance_to(pts, other, stride)


# ---- where the pool starts ---------------------------------------------------------------------------------------

# How the tests call each member that the module notes as pool work
# (tests/noted.py), on `vl`, a list of n, and `rows`, a buffer of n rows.
POOL_CALLS = {
    "__new__": "VecList(rows)",
    "copies": "copy.copy(vl)",
    "__iter__": "iter(vl)",
    "extend": "VecList.empty().extend(vl)",
    "to_array": "vl.to_array()",
    "__repr__": "repr(vl)",
    "__add__": "vl + O",
    "__sub__": "vl - O",
    "__mul__": "vl * 2.0",
    "__rmul__": "2.0 * vl",
    "__truediv__": "vl / 2.0",
    "cross": "vl.cross(O)",
    "normalize": "vl.normalize()",
    "collapse": "vl.collapse(1)",
    "dot": "vl.dot(O)",
    "distance_to": "vl.distance_to(O)",
    "distance_squared": "vl.distance_squared(O)",
    "magnitude": "vl.magnitude()",
    "is_unit": "vl.is_unit()",
    "rotate": "vl.rotate(Q)",
    "minimum_distance_to": "vl.minimum_distance_to(O, 1)",
}
# The members that never reach the pool, however long the list.
NEVER_POOLED = {
    "VecList.__len__": "len(vl)",
    "VecList.__getitem__": "vl[5]",
    "VecList.append": "vl.append(O)",
    "VecList.list": "vl.list",
    "VecList.__buffer__": "memoryview(vl)",
    "VecList.empty": "VecList.empty()",
    "VecListIterator.__iter__": "iter(it)",
    "VecListIterator.__next__": "next(it)",
}

# Prints the threads of a fresh process (the pool's workers start with its
# first parallel work) before anything, once lists of `sizes` are built from
# sequences, and after each call in turn, each on its own list of one size.
THREADS_AFTER_CALLS = """
import copy, json, os, sys
from spatium import Quat, Vec3d, VecList

O, Q = Vec3d(0.5, -1.0, 2.0), Quat(1.0, 0.0, 0.0, 0.0)
def threads():
    return len(os.listdir("/proc/self/task"))
calls, sizes = json.loads(sys.argv[1])
seen = [threads()]
lists = [VecList([Vec3d(1.5, -2.0, 3.0)] * n) for n in sizes]
buffers = [memoryview(bytes(24 * n)).cast("d", (n, 3)) for n in sizes]
seen.append(threads())
for call, vl, rows in zip(calls, lists, buffers):
    it = iter(VecList([O]))
    eval(call)
    seen.append(threads())
print(json.dumps(seen))
"""


def threads_after_calls(calls_and_sizes):
    """Starts a process for each list of (call, size) pairs; the threads each
    counted (THREADS_AFTER_CALLS), in the same order."""
    procs = [subprocess.Popen([sys.executable, "-c", THREADS_AFTER_CALLS, json.dumps(list(zip(*pairs)))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for pairs in calls_and_sizes]
    out = []
    for proc in procs:
        stdout, stderr = proc.communicate(timeout=120)
        assert proc.returncode == 0, stderr
        out.append(json.loads(stdout))
    return out


needs_workers = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: the pool starts no workers")


def test_every_member_is_noted_as_pool_work_or_never_reaches_the_pool():
    loaded = noted.api.load(spatium.__file__)
    members = {f"{loaded.classes[cid]['name']}.{f['name']}" for cid in loaded.classes
               for f in loaded.members[cid] + [{"name": s} for s in loaded.slots[cid]]
               if loaded.classes[cid]["name"].startswith("VecList")}
    assert set(noted.POOL) == {f"VecList.{m}" for m in POOL_CALLS}
    assert set(noted.POOL) | set(NEVER_POOLED) == members | {"VecList.copies"}
    assert not set(noted.POOL) & set(NEVER_POOLED)


@needs_workers
@pytest.mark.no_leak_check  # processes of their own
def test_the_pool_runs_each_member_from_its_noted_cutoff():
    # One element below the noted cut-off the work stays on the calling
    # thread, so no worker ever starts; at the cut-off the workers start.
    members = sorted(m.removeprefix("VecList.") for m in noted.POOL)
    runs = threads_after_calls([[(POOL_CALLS[m], noted.pool_from(m) - 1), (POOL_CALLS[m], noted.pool_from(m))]
                                for m in members])
    for member, (first, built, below, at) in zip(members, runs):
        assert first == built == below, f"{member} reached the pool below {noted.pool_from(member)} elements"
        assert at > below, f"{member} did not reach the pool at {noted.pool_from(member)} elements"


@needs_workers
@pytest.mark.no_leak_check  # a process of its own
def test_the_other_members_never_reach_the_pool():
    calls = list(NEVER_POOLED.values())
    (seen,) = threads_after_calls([[(call, 4 * noted.POOLED_FOR_ALL) for call in calls]])
    first, *after = seen
    assert after == [first] * len(after), dict(zip(["building the lists", *NEVER_POOLED], after))


# Prints the threads of a fresh process once the batch benchmark's operations
# are set up on lists of two sizes (from sequences), and after the operation
# of one label on each list in turn.
BENCHMARK_THREADS = """
import json, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "benchmarks"))
import batch
from spatium import Vec3d, VecList

label, sizes = json.loads(sys.argv[2])
ops = []
for n in sizes:
    a = batch.data(n)
    ops.append(dict((name, ours) for name, ours, _ in batch.cases(a, VecList([Vec3d(*r) for r in a.tolist()]))))
seen = [len(os.listdir("/proc/self/task"))]
for op in ops:
    op[label]()
    seen.append(len(os.listdir("/proc/self/task")))
print(json.dumps(seen))
"""


@needs_workers
@pytest.mark.no_leak_check  # processes of their own
def test_the_batch_benchmark_knows_from_where_the_pool_runs(numpy):
    # benchmarks/batch.py tells the pool's work from the calling thread's by
    # POOL_FROM: each operation must start the pool's workers at its entry
    # and not one element below, and one without an entry never.
    sys.path.insert(0, os.path.join(noted.ROOT, "benchmarks"))
    try:
        import batch
    finally:
        sys.path.pop(0)
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}  # numpy's own threads
    labels = [label for label, _, _ in batch.cases(numpy.zeros((1, 3)), VecList([Vec3d(0, 0, 0)]))]
    assert set(batch.POOL_FROM) <= set(labels)
    sizes = {label: [batch.POOL_FROM[label] - 1, batch.POOL_FROM[label]] if label in batch.POOL_FROM
             else [noted.POOLED_FOR_ALL] for label in labels if not label.startswith("floor")}
    procs = {label: subprocess.Popen([sys.executable, "-c", BENCHMARK_THREADS, noted.ROOT, json.dumps([label, n])],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for label, n in sizes.items()}
    for label, proc in procs.items():
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, stderr
        seen = json.loads(stdout)
        if label in batch.POOL_FROM:
            assert seen[0] == seen[1] < seen[2], f"{label}: the pool does not start at {batch.POOL_FROM[label]}"
        else:
            assert seen[0] == seen[1], f"{label}: the pool starts, with no entry in POOL_FROM"


# ---- processes and memory --------------------------------------------------------------------------------------


# Forks beside other threads' pool work and holds: tests/test_fork.py.
def test_pool_survives_fork(python):
    out = python(
        f"""
        import os
        from spatium import Vec3d, VecList
        vl = VecList([Vec3d(i, 0, 0) for i in range({LARGE})])
        assert vl.minimum_distance_to(Vec3d(7.2, 0, 0), 1) == (7, vl[7].distance_to(Vec3d(7.2, 0, 0)))
        pid = os.fork()
        if pid == 0:
            ok = len(vl * 2.0) == {LARGE} and vl.minimum_distance_to(Vec3d(9.1, 0, 0), 3)[0] == 9
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), len(vl + Vec3d(1, 1, 1)))
        """,
        timeout=60,
    )
    assert out.split() == ["0", str(LARGE)]


# AddressSanitizer reserves its shadow memory up front, so it cannot run under
# a tight address-space limit.
limits_address_space = pytest.mark.skipif(
    bool(os.environ.get("SPATIUM_SANITIZED")), reason="address-space limits do not work under ASan")


@limits_address_space
def test_allocation_failures_raise_memory_error_and_change_nothing(python):
    out = python(
        """
        import resource
        from spatium import Vec3d, VecList, Quat
        vl = VecList([Vec3d(1, 2, 3)])
        while len(vl) < 2_000_000:        # 48 MB of storage
            vl.extend(VecList(vl))
        n = len(vl)
        def used():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()
        # The temporary lists above leave blocks in the cache, which a failed
        # allocation gives back before it tries again: one that fails even so
        # (far too little address space for it) empties the cache, so that
        # what is used below is the lists' own.
        resource.setrlimit(resource.RLIMIT_AS, (used() // 4, resource.RLIM_INFINITY))
        try:
            vl * 2.0
        except MemoryError:
            pass
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        resource.setrlimit(resource.RLIMIT_AS, (used() + 10_000_000, resource.RLIM_INFINITY))
        outcomes = []
        for op in (lambda: vl * 2.0, lambda: vl.magnitude(), lambda: vl.rotate(Quat.identity()),
                   lambda: vl.extend(VecList(vl)), lambda: VecList(vl), lambda: vl.to_array()):
            try:
                op()
                outcomes.append("ok")
            except MemoryError:
                outcomes.append("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        assert len(vl) == n and vl[n - 1].to_array() == [1.0, 2.0, 3.0]
        print(" ".join(outcomes), len(vl * 2.0) == n)
        """,
        timeout=120,
    )
    *outcomes, usable_after = out.split()
    assert usable_after == "True"
    # Each of these needs a new array of 16 MB or more of the module's own, past
    # the limit. (The Python lists need more still, but the free-threaded
    # interpreter's allocator has reserved address space for them beforehand.)
    assert outcomes == ["MemoryError"] * 6


# ---- reuse of freed large blocks ----------------------------------------------------
#
# Results of noted.KEPT["smallest"] bytes (4 MiB) and more land in blocks
# that earlier results, replaced storage or deleted lists let go
# (geomcore/include/geomcore/list/block_cache.hpp).

REUSED = 300_000  # 7.2 MB of storage, checked against the smallest kept block below


def address(numpy, vl):
    return numpy.asarray(vl).__array_interface__["data"][0]


def reused_list(numpy):
    a = numpy.random.default_rng(11).uniform(-10, 10, size=(REUSED, 3))
    a[::1000] = numpy.nan  # rows that take the exact path
    return a, VecList(a)


def extended(vl):
    out = VecList.empty()
    out.extend(vl)
    return out


# Each operation beside an expression in numpy that gives the same bits, or
# None where the result on the first block it gets decides.
REUSE_OPERATIONS = [
    ("v * 2.0", lambda vl: vl * 2.0, lambda a: a * 2.0),
    ("v + o", lambda vl: vl + Vec3d(0.5, -1, 2), lambda a: a + [0.5, -1, 2]),
    ("v / 3.0", lambda vl: vl / 3.0, lambda a: a / 3.0),
    ("normalize", lambda vl: vl.normalize(), None),
    ("cross", lambda vl: vl.cross(Vec3d(1, 2, 3)), None),
    ("copy", copy.copy, lambda a: a),
    ("extend", extended, lambda a: a),
    ("iter", lambda vl: VecList(list(iter(vl))), lambda a: a),
]


@pytest.mark.parametrize("name, op, expected", REUSE_OPERATIONS, ids=[r[0] for r in REUSE_OPERATIONS])
def test_results_in_reused_blocks_have_the_same_bits(numpy, name, op, expected):
    assert 24 * REUSED >= noted.KEPT["smallest"]
    a, vl = reused_list(numpy)
    first = bytes(op(vl))
    if expected is not None:
        assert first == numpy.ascontiguousarray(expected(a), dtype="<f8").tobytes()
    # Each leaves a freed block of the size the next result needs (or a
    # little more), full of other values.
    for other in (lambda: vl * -7.0, lambda: vl.normalize(), lambda: VecList(numpy.vstack([a, a[:1000]]))):
        dead = other()
        del dead
        assert bytes(op(vl)) == first



def cache_bytes():
    """The last-level cache's size, as the module reads it."""
    for name in ("SC_LEVEL3_CACHE_SIZE", "SC_LEVEL2_CACHE_SIZE"):
        try:
            size = os.sysconf(name)
        except (ValueError, OSError):
            continue
        if size > 0:
            return size
    return 32 << 20


# The arithmetic whose results, larger than the caches, are written around
# them; each beside the same operation on pieces that fit in them.
STREAMED = [
    ("v * 2.0", lambda vl: vl * 2.0),
    ("v + o", lambda vl: vl + Vec3d(0.5, -1.0, 2.0)),
    ("v - o", lambda vl: vl - Vec3d(from_bits(0xFFFC00000000DEAD), -0.0, 3.0)),
    ("v / 3.0", lambda vl: vl / 3.0),
    ("cross", lambda vl: vl.cross(Vec3d(1.0, -2.0, from_bits(0xFFFC00000000DEAD)))),
]


def test_results_larger_than_the_caches_have_the_bits_of_smaller_ones():
    # Rows of arbitrary bit patterns (NaNs of every payload among them, which
    # take the exact path), and an odd count, so that the workers' pieces
    # start and end inside cache lines.
    n = 2 * cache_bytes() // 24 + 12_345
    raw = memoryview(random.Random(5).randbytes(24 * n))
    vl = VecList(raw.cast("d", (n, 3)))
    piece = 100_000
    for name, op in STREAMED:
        pieces = b"".join(bytes(op(VecList(raw[24 * i:24 * min(n, i + piece)].cast("d", (min(piece, n - i), 3)))))
                          for i in range(0, n, piece))
        assert bytes(op(vl)) == pieces, name


def test_large_results_copies_and_views_come_through_block_reuse_intact():
    # Without numpy, so that the leak checks (make check-leaks) run it too.
    vl = VecList([Vec3d(i, -i, 0.5) for i in range(180_000)])  # 4.3 MB
    doubled = bytes(vl * 2.0)
    view = memoryview(vl * 2.0)  # holds its block through what follows
    for _ in range(3):
        dead = [vl * -1.0, vl.normalize(), copy.copy(vl), extended(vl), vl * 2.0]
        del dead
    assert view.tobytes() == doubled
    assert bytes(vl * 2.0) == doubled
    assert vl[179_999].to_array() == [179_999.0, -179_999.0, 0.5]
    own = bytes(vl)
    for copied in (copy.copy(vl), extended(vl), VecList(list(iter(vl)))):
        assert bytes(copied) == own
    view.release()

def test_a_freed_result_block_serves_the_next_result_unless_a_view_holds_it(numpy):
    a, vl = reused_list(numpy)
    first = vl * 2.0
    where = address(numpy, first)
    del first
    second = vl * 3.0
    assert address(numpy, second) == where  # already mapped
    view = numpy.asarray(second)
    del second
    third = vl * 4.0
    assert address(numpy, third) != where
    assert numpy.array_equal(view, a * 3.0, equal_nan=True)
    del view, third
    assert address(numpy, vl * 5.0) == where


def test_views_of_replaced_or_deleted_storage_stay_snapshots_while_blocks_are_reused(numpy):
    a, vl = reused_list(numpy)
    q = Quat.from_axis_angle(Vec3d(1, 2, 3), AngleRadians(0.7))
    once = VecList(a)
    once.rotate(q)
    twice = VecList(once)
    twice.rotate(q)
    doomed = VecList(a)
    of_deleted = numpy.asarray(doomed)
    del doomed
    original = numpy.asarray(vl)
    vl.rotate(q)
    rotated = numpy.asarray(vl)
    vl.rotate(q)  # replaces the block `rotated` holds
    for _ in range(3):
        dead = [vl * 2.0, vl.normalize(), VecList(a)]
        del dead
    assert numpy.array_equal(original, a, equal_nan=True)
    assert numpy.array_equal(of_deleted, a, equal_nan=True)
    assert rotated.tobytes() == bytes(once)
    assert bytes(vl) == bytes(twice)


# AddressSanitizer holds freed memory in its quarantine and maps shadow memory
# beside what it checks, so resident memory under it is not the module's.
measures_resident_memory = pytest.mark.skipif(
    bool(os.environ.get("SPATIUM_SANITIZED")), reason="ASan's quarantine and shadow memory are resident too")


@measures_resident_memory
def test_resident_memory_stays_within_the_live_lists_and_the_kept_bound(python, numpy):
    # 1,000 whole-list calls on lists of random sizes up to 2 * 10^6, a few of
    # them kept alive at a time: resident memory beyond the start stays within
    # what the live lists' blocks hold (up to half as large again as their
    # rows, for a reused block) plus the cache's bound, max(its floor, that),
    # and within the floor (256 MiB) once every list is gone.
    floor = noted.KEPT["floor"]
    out = python(
        f"""
        import random
        import numpy as np
        from spatium import AngleRadians, Quat, Vec3d, VecList
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        rng = random.Random(5)
        base = np.random.default_rng(5).uniform(-1, 1, size=(2_000_000, 3))
        q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.1))
        VecList(base[:100_000]).normalize()
        start = resident()
        live, worst = [], 0
        for call in range(1000):
            vl = live[-1] if live and rng.random() < 0.5 else VecList(base[: rng.randrange(1, 2_000_000)])
            op = rng.randrange(4)
            out = vl * 2.0 if op == 0 else vl.normalize() if op == 1 else vl + Vec3d(1, 2, 3) if op == 2 else vl
            if op == 3:
                vl.rotate(q)
            live.append(out)
            if len(live) > 3:
                del live[rng.randrange(len(live))]
            del vl, out
            held = 1.5 * sum(len(x) for x in live) * 24
            worst = max(worst, resident() - start - held - max({floor}, held))
        del live
        print(int(worst) >> 20, (resident() - start) >> 20)
        """,
        timeout=300,
    )
    worst, after = (int(x) for x in out.split())
    # Some MiB for the interpreter's and the allocator's own memory.
    assert worst <= 64
    assert after <= (floor >> 20) + 64


@limits_address_space
def test_an_allocation_that_fails_first_gives_the_kept_blocks_back(python):
    # Kept blocks of 50 MB take the address space up to the limit; a result of
    # 100 MB, which none of them can hold, succeeds once they are given back.
    out = python(
        """
        import resource
        from spatium import Vec3d, VecList
        big = VecList([Vec3d(1, 2, 3)])
        while len(big) < 4_000_000:
            big.extend(big * 1.0)
        small = VecList([Vec3d(1, 2, 3)])
        while len(small) < 2_000_000:
            small.extend(small * 1.0)
        kept = [small * 2.0, small * 3.0, small * 4.0]
        del kept
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 40_000_000, resource.RLIM_INFINITY))
        try:
            result = big * 2.0
            outcome = "ok" if result[len(big) - 1].to_array() == [2.0, 4.0, 6.0] else "wrong"
        except MemoryError:
            outcome = "MemoryError"
        print(outcome, len(big), len(small))
        """,
        timeout=120,
    )
    assert out.split() == ["ok", "4194304", "2097152"]


@limits_address_space
def test_work_runs_on_the_caller_when_the_pool_cannot_start(python):
    # Too little address space for all the pool's threads' stacks, enough for
    # the results: the operations complete on the threads that could start.
    out = python(
        f"""
        import resource
        from spatium import Vec3d, VecList
        vl = VecList([Vec3d(i, 1, 2) for i in range({2 * LARGE})])
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 6_000_000, resource.RLIM_INFINITY))
        shifted = vl + Vec3d(1, 0, 0)
        nearest = vl.minimum_distance_to(Vec3d(77.2, 1, 2), 5)
        print(shifted[{2 * LARGE - 1}].x, nearest[0])
        """
    )
    assert out.split() == [f"{2 * LARGE}.0", "77"]


def test_results_do_not_depend_on_the_number_of_cores(python):
    # The pool sizes itself from the CPU affinity when it starts, so each run
    # gets its cores before the first batch operation.
    cores = sorted(os.sched_getaffinity(0))
    digests = set()
    for count in sorted({1, 2, len(cores)}):
        if count > len(cores):
            continue
        out = python(
            f"""
            import hashlib, os, random, struct
            os.sched_setaffinity(0, {cores[:count]!r})
            from spatium import AngleRadians, Quat, Vec3d, VecList
            rng = random.Random(3)
            nans = [struct.unpack("<d", struct.pack("<Q", b))[0] for b in {NAN_BITS!r}]
            def component():
                return rng.choice(nans) if rng.random() < 0.01 else rng.uniform(-9, 9)
            vl = VecList([Vec3d(component(), component(), component()) for _ in range(200_000)])
            o = Vec3d(0.25, -0.5, 2.0)
            h = hashlib.sha256()
            def raw(floats):  # every bit, NaN signs and payloads included
                return struct.pack(f"<{{len(floats)}}d", *floats)
            for out in (vl + o, vl.normalize(), vl.cross(o), vl / 3.0):
                h.update(raw([c for row in out.to_array() for c in row]))
            for values in (vl.dot(o), vl.distance_to(o), vl.magnitude()):
                h.update(raw(values))
            h.update(repr(vl.is_unit()).encode())
            for s in (1, 7, 5000):
                index, distance = vl.minimum_distance_to(o, s)
                h.update(raw([index, distance]))
            vl.rotate(Quat.from_axis_angle(Vec3d(1, 2, 3), AngleRadians(0.7)))
            h.update(raw([c for row in vl.to_array() for c in row]))
            print(hashlib.sha256(h.digest()).hexdigest())
            """,
            timeout=120,
        )
        digests.add(out.strip())
    assert len(digests) == 1
