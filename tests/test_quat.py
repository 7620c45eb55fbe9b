"""The Quat class and Vec3d.to_quat."""

import math
import random
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
from spatium import AngleRadians, Quat, Vec3d

nan, inf = math.nan, math.inf


def parts(q):
    return (q.w, q.i, q.j, q.k)


def vec(v):
    return (v.x, v.y, v.z)


def assert_bits(got, expected):
    assert ref.same_bits(got, expected), f"{got!r} != {expected!r}"


quarter_turn_z = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians.half_pi())


# ---- construction and properties ----------------------------------------------------------------


def test_construction_properties_and_errors():
    q = Quat(k=4, j=3, i=2, w=1)
    assert parts(q) == (1.0, 2.0, 3.0, 4.0)
    assert Quat.__text_signature__ == "(w, i, j, k)"
    for position, name in enumerate("wijk"):
        args = [0, 0, 0, 0]
        args[position] = "x"
        with pytest.raises(TypeError, match=rf"^argument '{name}': must be real number, not str$"):
            Quat(*args)
        setattr(q, name, -0.0)
        assert_bits(getattr(q, name), -0.0)
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(q, name)
    with pytest.raises(TypeError, match="^argument 'value': "):
        q.w = None


def test_static_constructors_and_their_argument_errors():
    assert parts(Quat.identity()) == (1.0, 0.0, 0.0, 0.0)
    assert parts(Quat(9, 9, 9, 9).identity()) == (1.0, 0.0, 0.0, 0.0)
    assert_bits(parts(quarter_turn_z), (0.7071067811865476, -0.0, -0.0, -0.7071067811865475))
    q = Quat.from_axis_angle(angle=AngleRadians(1.0), axis=Vec3d(1, 1, 1))
    assert q.magnitude() == 1.2081794958249623 and not q.is_unit()
    with pytest.raises(TypeError, match="^argument 'angle': 'float' object is not an instance of 'AngleRadians'$"):
        Quat.from_axis_angle(Vec3d(0, 0, 1), 1.5)
    with pytest.raises(TypeError, match="^argument 'axis': 'tuple' object is not an instance of 'Vec3d'$"):
        Quat.from_axis_angle((0, 0, 1), AngleRadians(1.0))
    with pytest.raises(TypeError, match="^argument 'v': 'tuple' object is not an instance of 'Vec3d'$"):
        Quat.identity().rotate((1, 0, 0))


# ---- results ----------------------------------------------------------------------------------------


def test_result_types():
    q = Quat(1, 2, 3, 4)
    assert q.to_vec3d() == (2.0, 3.0, 4.0) and type(q.to_vec3d()) is tuple
    axis, angle = result = quarter_turn_z.to_axis_angle()
    assert type(result) is tuple and type(axis) is Vec3d and type(angle) is AngleRadians
    assert_bits(vec(axis), (-0.0, -0.0, -1.0))
    assert angle.angle == 1.5707963267948966
    m = quarter_turn_z.to_rotation_matrix()
    assert m == [[2.220446049250313e-16, 1.0, 0.0], [-1.0, 2.220446049250313e-16, 0.0], [0.0, 0.0, 1.0]]
    assert type(m) is list and all(type(row) is list for row in m)
    assert vec(quarter_turn_z.rotate(Vec3d(1, 0, 0))) == (2.220446049250313e-16, 1.0, 0.0)
    assert vec(Quat(2, 0, 0, 0).rotate(Vec3d(1, 2, 3))) == (4.0, 8.0, 12.0)
    assert Quat(2, 0, 0, 0).normalize() == Quat.identity()
    assert_bits(parts(Quat.identity().conjugate()), (1.0, -0.0, -0.0, -0.0))
    assert vec(Quat.identity().to_axis_angle()[0]) == (1.0, 0.0, 0.0)


def test_methods_leave_the_receiver_unchanged():
    q = Quat(2, 1, 0, 0)
    results = [q.normalize(), q.conjugate(), q.rotate(Vec3d(1, 2, 3))]
    assert parts(q) == (2.0, 1.0, 0.0, 0.0)
    assert all(r is not q for r in results)


def test_vec3d_to_quat():
    q = Vec3d(1, 2, 3).to_quat()
    assert type(q) is Quat
    assert_bits(parts(q), (0.0, 1.0, 2.0, 3.0))


# ---- every formula against the reference ---------------------------------------------------------------

def component_table():
    """Every value a component takes in these tests, simplest first (so that a
    failure shrinks towards them): the special values, then values of [-4, 4]
    with full mantissas, then values of every magnitude down to subnormals."""
    rng = random.Random(15)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, -2.0, 4.0, inf, -inf, nan, math.copysign(nan, -1.0),
               1.0 + ref.EPSILON, 1.0 - ref.EPSILON / 2, ref.EPSILON, 5e-324, -2.2250738585072014e-308,
               1.7976931348623157e308, -1.7976931348623157e308]
    special += [struct.unpack("<d", struct.pack("<Q", bits))[0]  # NaNs with payloads, quiet and signalling
                for bits in (0x7FF8000000000001, 0xFFF4000000000000)]
    moderate = [rng.uniform(-4.0, 4.0) for _ in range(2000)]
    every_magnitude = [rng.choice((-1.0, 1.0)) * rng.random() * 2.0 ** rng.randint(-1074, 1023) for _ in range(1000)]
    return special + moderate + every_magnitude


# One index into the table per component: Hypothesis' own float strategies
# (a choice between a bounded and an unbounded one, then the float) cost about
# twice as much per component, enough to fail the "input generation is slow"
# health check on a loaded machine.
component = st.sampled_from(component_table())
quats = st.tuples(component, component, component, component)
vectors = st.tuples(component, component, component)


@settings(max_examples=500)
@given(quats, vectors)
def test_rotate_is_conjugate_times_vector_times_q(q, v):
    assert_bits(vec(Quat(*q).rotate(Vec3d(*v))), ref.rotate(q, v))


@settings(max_examples=300)
@given(vectors, component)
def test_from_axis_angle_matches_reference(axis, theta):
    assert_bits(parts(Quat.from_axis_angle(Vec3d(*axis), AngleRadians(theta))), ref.from_axis_angle(axis, theta))


@settings(max_examples=300)
@given(quats)
def test_measures_and_matrix_match_reference(q):
    quat = Quat(*q)
    m = ref.quat_magnitude(q)
    assert_bits(quat.magnitude(), m)
    assert quat.is_unit() is (abs(m - 1.0) < ref.EPSILON)
    assert_bits(parts(quat.normalize()), tuple(ref._quotient(c, m) for c in q))
    assert_bits(parts(quat.conjugate()), ref.conjugate(q))
    for got_row, expected_row in zip(quat.to_rotation_matrix(), ref.rotation_matrix(q)):
        assert_bits(tuple(got_row), tuple(expected_row))


# ---- comparison, hash, text -------------------------------------------------------------------------------


def test_equality_is_absolute_and_ordering_is_refused():
    assert Quat(0, 0, 0, 0) == Quat(1e-17, 0, 0, 0)
    assert not Quat(1, 0, 0, 0) == Quat(1.0000000000000002, 0, 0, 0)
    assert Quat(1, 0, 0, 0) != Quat(1.0000000000000002, 0, 0, 0)
    n = Quat(nan, 0, 0, 0)
    assert not n == n and n != n
    assert (Quat(1, 0, 0, 0) == (1, 0, 0, 0)) is False and (Quat(1, 0, 0, 0) != 5) is True
    assert Quat.__eq__(Quat.identity(), Vec3d(1, 0, 0)) is NotImplemented
    for op in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
        with pytest.raises(TypeError):
            op(Quat(1, 0, 0, 0), Quat(2, 0, 0, 0))
    with pytest.raises(TypeError, match="unhashable"):
        hash(Quat.identity())


@pytest.mark.parametrize(
    "q, text",
    [
        (Quat.identity(), "Quat(1, 0, 0, 0)"),
        (quarter_turn_z, "Quat(0.7071067811865476, -0, -0, -0.7071067811865475)"),
        (Quat(nan, inf, -inf, 1e21), "Quat(NaN, inf, -inf, 1000000000000000000000)"),
    ],
)
def test_text_form(q, text):
    assert repr(q) == text and str(q) == text


def test_no_arithmetic_operators():
    q = Quat.identity()
    for op in (lambda: q * q, lambda: q + q, lambda: q * 2, lambda: -q, lambda: q * Vec3d(1, 0, 0)):
        with pytest.raises(TypeError):
            op()
