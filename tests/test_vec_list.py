"""VecList: the container, its iterator and its whole-list operations
against the single-vector ones. Where the pool starts: test_vec_list_pool.py;
processes and memory: test_vec_list_memory.py."""

import math
import random
import struct
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import noted
import reference as ref
import spatium
from spatium import AngleRadians, Quat, Vec3d, VecList
from vec_lists import (COUNTERPARTS, LARGE, LARGE_FOR_PYTHON, NAN_BITS, assert_bits, assert_counterpart_bits,
                       assert_raw_bits, assert_repeated_counterpart_bits, call_member, called_member, from_bits,
                       operands, parts, results, sample, scalar_result, values)

nan, inf = math.nan, math.inf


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

def check_against_scalar(items, o, s, members=COUNTERPARTS):
    """Every whole-list operation with a scalar counterpart (its declaration,
    tests/noted.py), or those of `members`, against that counterpart on each
    element, in all 64 bits of every value; with every member, collapse too,
    which copies components."""
    vl = VecList(items)
    before = ref.raw_bits(values(vl))
    assert ref.raw_bits([tuple(row) for row in vl.to_array()]) == before
    names = operands(o, s)
    for member, op in members.items():
        try:
            out = call_member(op, vl, names)
        except BaseException as error:
            # A search of no elements is an internal failure
            # (test_internal_failures); nothing else is.
            if items or isinstance(error, Exception):
                raise
            continue
        assert_counterpart_bits(member, op, results(out), [scalar_result(op, e, names) for e in items])
    for axis in range(3) if members is COUNTERPARTS else ():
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


# At the first size every operation but those returning a Python object per
# element runs on the pool; those reach it only at the second, where the
# others are not checked again.
@pytest.mark.parametrize(("size", "seed", "pooled_before"), [(LARGE + 1234, 1, 0), (LARGE_FOR_PYTHON, 2, LARGE + 1234)])
def test_large_lists_on_the_pool_equal_the_scalar_operations(size, seed, pooled_before):
    items = sample(size, seed)
    members = {m: op for m, op in COUNTERPARTS.items() if op[1] > pooled_before} if pooled_before else COUNTERPARTS
    check_against_scalar(items, Vec3d(0.5, -2.0, 3.0), -1.5, members)


nans = st.sampled_from(NAN_BITS).map(from_bits)
nan_heavy = nans | st.sampled_from([0.0, -0.0, inf, -inf, 1.0, -2.5, 5e-324])
nan_vectors = st.builds(Vec3d, nan_heavy, nan_heavy, nan_heavy)


@settings(max_examples=200)
@given(st.lists(nan_vectors, max_size=20), nan_vectors, nan_heavy)
def test_nan_bits_equal_the_scalar_operations(items, o, s):
    check_against_scalar(items, o, s)


@settings(max_examples=25, deadline=None)
@given(st.lists(nan_vectors, min_size=1, max_size=12), nan_vectors, nan_heavy)
def test_nan_bits_equal_the_scalar_operations_on_the_pool(items, o, s):
    # The few distinct vectors repeated past the pool's cutoffs, at every
    # offset within the blocks the workers take; checked against the
    # single-vector result of each distinct vector.
    repeats = LARGE_FOR_PYTHON // len(items) + 1
    for member, op in COUNTERPARTS.items():
        assert_repeated_counterpart_bits(member, op, items, repeats, operands(o, s))


# Every special value a component can hold: NaNs of both signs, quiet and
# signalling, with payloads; infinities; subnormals and zeros of both signs;
# numbers whose squares overflow or underflow.
SPECIAL = [from_bits(b) for b in NAN_BITS] + [inf, -inf, 5e-324, -2.5e-310, 2.2250738585072014e-308, 0.0, -0.0,
                                              1.0, -2.5, 1e300, -1e-300]
# Each special value beside each other one, in every component.
SPECIAL_VECTORS = [Vec3d(*(SPECIAL[(i + k * j) % len(SPECIAL)] for k in range(3)))
                   for i in range(len(SPECIAL)) for j in range(1, 4)]
# Operands of every sort too: ordinary, holding NaNs, infinite, subnormal.
SPECIAL_OPERANDS = [(Vec3d(0.5, -2.0, 3.0), -1.5), (Vec3d(SPECIAL[3], -0.0, SPECIAL[4]), SPECIAL[1]),
                    (Vec3d(inf, 5e-324, -inf), -0.0), (Vec3d(-1e300, SPECIAL[5], 2.5), inf)]


@pytest.mark.parametrize("pooled", [False, True], ids=["calling thread", "pool"])
@pytest.mark.parametrize("member", sorted(COUNTERPARTS))
def test_every_member_with_a_scalar_counterpart_gives_its_bits(member, pooled):
    # Driven by the declarations: a list member declared with a scalar
    # counterpart is checked here, below its noted cut-off and from it.
    op = COUNTERPARTS[member]
    cutoff = noted.pool_from(member)
    repeats = -(-cutoff // len(SPECIAL_VECTORS)) if pooled else 1
    assert (len(SPECIAL_VECTORS) * repeats >= cutoff) == pooled
    for o, s in SPECIAL_OPERANDS:
        assert_repeated_counterpart_bits(member, op, SPECIAL_VECTORS, repeats, operands(o, s))


def test_each_scalar_counterpart_is_a_member_that_its_element_call_calls():
    loaded = noted.api.load(spatium.__file__)
    members = {f"{loaded.classes[cid]['name']}.{f['name']}" for cid in loaded.classes
               for f in loaded.members[cid] + [{"name": s} for s in loaded.slots[cid]]}
    names = operands(Vec3d(1, 2, 3), 0.5)
    for member, op in COUNTERPARTS.items():
        assert op.scalar in members, f"VecList.{member}: its counterpart {op.scalar} is no member"
        assert called_member(op.element, names) == op.scalar, f"VecList.{member}: {op.element} calls another member"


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


