"""The Vec3d class: values, operators, comparison, hash, text form, indexing,
and every method against the pure-Python reference of its formula."""

import math
import random
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
from spatium import Vec3d

nan, inf = math.nan, math.inf


def parts(v):
    return (v.x, v.y, v.z)


def assert_bits(got, expected):
    assert ref.same_bits(got, expected), f"{got!r} != {expected!r}"


# ---- construction, properties, static constructors ------------------------------------------


def test_components_are_stored_unchanged():
    v = Vec3d(-0.0, inf, nan)
    assert_bits(parts(v), (-0.0, inf, nan))
    assert type(Vec3d(1, 2, 3).x) is float
    assert Vec3d(True, 2, 3).x == 1.0


def test_properties_read_and_write():
    v = Vec3d(1, 2, 3)
    v.x, v.y, v.z = 4, True, -0.0
    assert_bits(parts(v), (4.0, 1.0, -0.0))
    with pytest.raises(TypeError, match="^argument 'value': must be real number, not str$"):
        v.x = "a"
    assert v.x == 4.0
    for name in "xyz":
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(v, name)


@pytest.mark.parametrize(
    "name, expected",
    [("zero", (0.0, 0.0, 0.0)), ("i", (1.0, 0.0, 0.0)), ("j", (0.0, 1.0, 0.0)), ("k", (0.0, 0.0, 1.0))],
)
def test_static_constructors(name, expected):
    assert_bits(parts(getattr(Vec3d, name)()), expected)
    assert_bits(parts(getattr(Vec3d(9, 9, 9), name)()), expected)  # through an instance


def test_new_from_to():
    assert parts(Vec3d.new_from_to(Vec3d(1, 1, 1), Vec3d(2, 3, 4))) == (1.0, 2.0, 3.0)


def test_members_return_new_objects():
    v = Vec3d(1, 2, 3)
    results = [v + Vec3d.zero(), v * 1, v / 1, -(-v), v.normalize(), v.project_onto_plane(Vec3d.zero())]
    assert all(r is not v for r in results)
    assert parts(v) == (1.0, 2.0, 3.0)


# ---- operators ----------------------------------------------------------------------------------------


def test_scaling_from_either_side_and_division():
    v = Vec3d(1, 2, 3)
    assert parts(2 * v) == parts(v * 2) == (2.0, 4.0, 6.0)
    assert parts(v * True) == parts(v * 1.0)
    assert_bits(parts(Vec3d(1, 0, -1) / 0), (inf, nan, -inf))
    assert_bits(parts(Vec3d(1, 2, 3) / 0), (inf, inf, inf))
    assert_bits(parts(-Vec3d(0, 0, 0)), (-0.0, -0.0, -0.0))


@pytest.mark.parametrize(
    "operation",
    [
        lambda v: v + 1,
        lambda v: 1 + v,
        lambda v: v - 1,
        lambda v: 1 - v,
        lambda v: v * v,
        lambda v: v / v,
        lambda v: 2 / v,
        lambda v: v * "2",
        lambda v: v @ v,
        lambda v: v ** 2,
        lambda v: v // 2,
        lambda v: abs(v),
        lambda v: +v,
        lambda v: v < v,
        lambda v: v >= v,
        len,
        reversed,
    ],
)
def test_unsupported_operations_raise_type_error(operation):
    with pytest.raises(TypeError):
        operation(Vec3d(1, 2, 3))


def test_augmented_assignment_rebinds():
    v = Vec3d(1, 2, 3)
    alias = v
    v += Vec3d(1, 1, 1)
    v *= 2
    assert parts(alias) == (1.0, 2.0, 3.0)
    assert parts(v) == (4.0, 6.0, 8.0)


def test_equality_is_approximate_and_identity_fallback_for_others():
    v = Vec3d(1, 2, 3)
    assert v == Vec3d(1, 2, 3 + 1e-16)
    assert v != Vec3d(1, 2, 3.000000000000001)
    assert Vec3d(0, 0, 0) == Vec3d(1e-16, 0, 0)
    assert not Vec3d(0, 0, 0) == Vec3d(2.220446049250313e-16, 0, 0)
    n = Vec3d(nan, 0, 0)
    assert not n == n and n != n
    assert (v == 1) is False and (v != 1) is True
    assert (v == (1, 2, 3)) is False
    assert v.__eq__(1) is NotImplemented
    assert v.__lt__(v) is NotImplemented


# ---- hash ---------------------------------------------------------------------------------------------


def sample_vectors():
    rng = random.Random(20261218)
    special = [0.0, -0.0, nan, -nan, inf, -inf, 5e-324, 1.0, -1.0, 1e300]
    bitwise = [struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000001 + k))[0] for k in range(3)]
    pool = special + bitwise
    out = [tuple(rng.choice(pool) for _ in range(3)) for _ in range(60)]
    out += [tuple(rng.uniform(-1e6, 1e6) for _ in range(3)) for _ in range(60)]
    out += [tuple(struct.unpack("<d", rng.randbytes(8))[0] for _ in range(3)) for _ in range(60)]
    return out


def test_hash_is_siphash13_of_the_canonical_bytes(python):
    # With PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 under the
    # all-zero key: the same function, computed by the interpreter itself.
    vectors = sample_vectors()
    messages = [ref.hash_message(v).hex() for v in vectors]
    out = python(
        f"""
        for m in {messages!r}:
            print(hash(bytes.fromhex(m)))
        """,
        env_extra={"PYTHONHASHSEED": "0"},
    )
    expected = [int(line) for line in out.split()]
    assert [hash(Vec3d(*v)) for v in vectors] == expected


def test_hash_consequences(python):
    assert hash(Vec3d(0, 0, 0)) == hash(Vec3d(-0.0, -0.0, -0.0))
    assert hash(Vec3d(nan, 1, 2)) == hash(Vec3d(-nan, 1, 2))
    assert Vec3d(0, 0, 0) == Vec3d(1e-16, 0, 0) and hash(Vec3d(0, 0, 0)) != hash(Vec3d(1e-16, 0, 0))
    # The key is fixed: the same value in every process and under any seed.
    out = python("from spatium import Vec3d; print(hash(Vec3d(1, 2, 3)))", env_extra={"PYTHONHASHSEED": "12345"})
    assert int(out) == hash(Vec3d(1, 2, 3))
    v = Vec3d(1, 2, 3)
    before = hash(v)
    v.z = 4
    assert hash(v) != before and hash(v) == hash(Vec3d(1, 2, 4))


# ---- text form ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "components, text",
    [
        ((1, 2, 3), "Vec3d(1, 2, 3)"),
        ((1.5, -2, 0), "Vec3d(1.5, -2, 0)"),
        ((0.1, -0.0, nan), "Vec3d(0.1, -0, NaN)"),
        ((1e21, 0, 1e-7), "Vec3d(1000000000000000000000, 0, 0.0000001)"),
        ((inf, -inf, 1e23), "Vec3d(inf, -inf, 100000000000000000000000)"),
        ((0.30000000000000004, 2.5e-5, -123.456), "Vec3d(0.30000000000000004, 0.000025, -123.456)"),
    ],
)
def test_text_form(components, text):
    assert repr(Vec3d(*components)) == text
    assert str(Vec3d(*components)) == text


@given(st.floats(allow_nan=False, allow_infinity=False))
def test_text_form_reads_back(x):
    assert float(repr(Vec3d(x, 0, 0))[6:].split(",")[0]) == x


# ---- indexing and the sequence behaviour -------------------------------------------------------------------


def test_indexing_and_sequence_fallback():
    v = Vec3d(1, 2, 3)
    assert (v[0], v[1], v[2]) == (1.0, 2.0, 3.0)
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        v[3]
    assert list(v) == [1.0, 2.0, 3.0]
    x, y, z = v
    assert (x, y, z) == (1.0, 2.0, 3.0)
    assert 2.0 in v and 4.0 not in v
    assert v.to_array() == [1.0, 2.0, 3.0]
    assert tuple(Vec3d(-0.0, nan, 1)).__repr__() == "(-0.0, nan, 1.0)"


def test_to_array_is_a_fresh_list():
    v = Vec3d(1, 2, 3)
    a = v.to_array()
    a.append(4)
    assert v.to_array() == [1.0, 2.0, 3.0]


# ---- every formula against the reference -----------------------------------------------------------------

floats = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)
triples = st.tuples(floats, floats, floats)
# Values of moderate size make the rounding-order differences likely.
moderate = st.floats(min_value=-1e6, max_value=1e6, allow_subnormal=True) | floats
moderate_triples = st.tuples(moderate, moderate, moderate)

BINARY_VECTOR = [
    (lambda a, b: a + b, ref.add),
    (lambda a, b: a - b, ref.sub),
    (lambda a, b: a.cross(b), ref.cross),
    (lambda a, b: a.project_onto_plane(b), ref.project_onto_plane),
    (lambda a, b: Vec3d.new_from_to(a, b), lambda a, b: ref.sub(b, a)),
]
BINARY_NUMBER = [
    (lambda a, b: a.dot(b), ref.dot),
    (lambda a, b: a.distance_to(b), ref.distance_to),
    (lambda a, b: a.distance_squared(b), ref.distance_squared),
]


@settings(max_examples=300)
@given(moderate_triples, moderate_triples)
def test_binary_members_match_reference(a, b):
    va, vb = Vec3d(*a), Vec3d(*b)
    for ours, theirs in BINARY_VECTOR:
        assert_bits(parts(ours(va, vb)), theirs(a, b))
    for ours, theirs in BINARY_NUMBER:
        assert_bits(ours(va, vb), theirs(a, b))
    assert (va == vb) is ref.equal(a, b)
    assert (va != vb) is (not ref.equal(a, b))


@settings(max_examples=300)
@given(moderate_triples, moderate_triples, moderate_triples)
def test_three_vector_members_match_reference(p, a, b):
    vp, va, vb = Vec3d(*p), Vec3d(*a), Vec3d(*b)
    assert_bits(vp.scalar_triple_product(va, vb), ref.scalar_triple_product(p, a, b))
    assert_bits(parts(vp.project_onto_line(va, vb)), ref.project_onto_line(p, a, b))
    assert_bits(vp.distance_to_line(va, vb), ref.distance_to_line(p, a, b))


@settings(max_examples=300)
@given(moderate_triples, floats)
def test_unary_and_scalar_members_match_reference(a, s):
    v = Vec3d(*a)
    assert_bits(parts(-v), ref.neg(a))
    assert_bits(parts(v * s), ref.scale(a, s))
    assert_bits(parts(s * v), ref.scale(a, s))
    assert_bits(parts(v / s), ref.div(a, s))
    assert_bits(v.magnitude(), ref.magnitude(a))
    assert_bits(parts(v.normalize()), ref.normalize(a))
    assert v.is_unit() is ref.is_unit(a)
