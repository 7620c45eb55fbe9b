"""AngleRadians, AngleDegrees and Vec3d.angle_to."""

import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

import reference as ref
from spatium import AngleDegrees, AngleRadians, Vec3d

nan, inf = math.nan, math.inf


def assert_bits(got, expected):
    assert ref.same_bits(got, expected), f"{got!r} != {expected!r}"


# ---- construction and the property -----------------------------------------------------


@pytest.mark.parametrize("cls", [AngleRadians, AngleDegrees])
def test_construction_and_property(cls):
    assert_bits(cls(-0.0).angle, -0.0)
    assert cls(angle=2).angle == 2.0 and type(cls(2).angle) is float
    with pytest.raises(TypeError, match="^argument 'angle': must be real number, not str$"):
        cls("1")
    with pytest.raises(TypeError, match=rf"^{cls.__name__}.__new__\(\) missing 1 required positional argument: 'angle'$"):
        cls()
    a = cls(1.0)
    a.angle = 5
    assert a.angle == 5.0 and type(a.angle) is float
    with pytest.raises(TypeError, match="^argument 'value': must be real number, not str$"):
        a.angle = "x"
    assert a.angle == 5.0
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del a.angle
    assert cls.__text_signature__ == "(angle)"


@pytest.mark.parametrize(
    "name, value",
    [
        ("zero", 0.0),
        ("pi", 3.141592653589793),
        ("two_pi", 6.283185307179586),
        ("half_pi", 1.5707963267948966),
        ("quarter_pi", 0.7853981633974483),
        ("third_pi", 1.0471975511965976),
        ("sixth_pi", 0.5235987755982988),
    ],
)
def test_constants_on_the_class_and_through_instances(name, value):
    assert_bits(getattr(AngleRadians, name)().angle, value)
    assert_bits(getattr(AngleRadians(7.0), name)().angle, value)
    assert getattr(AngleRadians, name).__text_signature__ == "()"


# ---- trigonometry and conversions ---------------------------------------------------------

finite_or_not = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)


def c_library(f, x):
    """The C library's result; Python's math raises where C returns NaN."""
    try:
        return f(x)
    except ValueError:
        return nan


def reciprocal(y):
    return ref._quotient(1.0, y)


@given(finite_or_not)
def test_trigonometry_is_the_c_library(x):
    a = AngleRadians(x)
    sin, cos, tan = c_library(math.sin, x), c_library(math.cos, x), c_library(math.tan, x)
    assert_bits(a.sin(), sin)
    assert_bits(a.cos(), cos)
    assert_bits(a.tan(), tan)
    assert_bits(a.csc(), reciprocal(sin))
    assert_bits(a.sec(), reciprocal(cos))
    assert_bits(a.cot(), reciprocal(tan))


@given(finite_or_not)
def test_conversions_multiply_then_divide(x):
    assert_bits(AngleRadians(x).to_degrees().angle, ref._quotient(x * 180.0, 3.141592653589793))
    assert_bits(AngleDegrees(x).to_radians().angle, (x * 3.141592653589793) / 180.0)
    assert type(AngleRadians(x).to_degrees()) is AngleDegrees
    assert type(AngleDegrees(x).to_radians()) is AngleRadians


def test_trigonometry_poles():
    assert AngleRadians.zero().cot() == inf
    assert (-AngleRadians.zero()).cot() == -inf
    assert AngleRadians.half_pi().tan() == 1.633123935319537e16
    assert AngleRadians.quarter_pi().cot() == 1.0000000000000002
    assert AngleRadians.pi().to_degrees().angle == 180.0
    assert AngleDegrees(90).to_radians() == AngleRadians.half_pi()


# ---- number protocol ----------------------------------------------------------------------------


@given(finite_or_not, finite_or_not)
def test_arithmetic_is_one_ieee_operation(x, y):
    a, b = AngleRadians(x), AngleRadians(y)
    assert_bits((a + b).angle, x + y)
    assert_bits((a - b).angle, x - y)
    assert_bits((a * y).angle, x * y)
    assert_bits((a / y).angle, ref._quotient(x, y))
    assert_bits((-a).angle, -x)
    assert_bits((-AngleDegrees(x)).angle, -x)


def test_scalar_operands_convert_and_division_by_zero_is_ieee():
    a = AngleRadians(1.0)
    assert (a * 2).angle == 2.0 and (a * True).angle == 1.0
    assert (a / 0).angle == inf
    assert math.isnan((AngleRadians(0.0) / 0).angle)


@pytest.mark.parametrize(
    "operation",
    [
        lambda a, d: 2.0 * a,
        lambda a, d: 1 + a,
        lambda a, d: a + 1.0,
        lambda a, d: a - 1,
        lambda a, d: a * a,
        lambda a, d: a / a,
        lambda a, d: a + d,
        lambda a, d: a // 2,
        lambda a, d: a % 2,
        lambda a, d: a ** 2,
        lambda a, d: +a,
        lambda a, d: abs(a),
        lambda a, d: d + d,
        lambda a, d: d - d,
        lambda a, d: d * 2,
        lambda a, d: d / 2,
        lambda a, d: a < d,
        lambda a, d: d >= a,
        lambda a, d: a < 1,
        lambda a, d: hash(a),
        lambda a, d: hash(d),
        lambda a, d: {a},
    ],
)
def test_unsupported_operations_raise_type_error(operation):
    with pytest.raises(TypeError):
        operation(AngleRadians(1.0), AngleDegrees(1.0))


def test_operators_answer_not_implemented():
    a = AngleRadians(1.0)
    assert AngleRadians.__add__(a, 1.0) is NotImplemented
    assert AngleRadians.__mul__(a, "2") is NotImplemented
    assert AngleRadians.__lt__(a, AngleDegrees(1.0)) is NotImplemented
    assert AngleRadians.__eq__(a, 1.0) is NotImplemented


def test_augmented_assignment_rebinds():
    a = AngleRadians(1.0)
    b = a
    a += AngleRadians(1.0)
    assert (a.angle, b.angle) == (2.0, 1.0)


# ---- comparison ------------------------------------------------------------------------------------


@given(finite_or_not, finite_or_not)
def test_comparisons_are_exact_ieee(x, y):
    for cls in (AngleRadians, AngleDegrees):
        a, b = cls(x), cls(y)
        assert (a < b, a <= b, a == b, a != b, a > b, a >= b) == (x < y, x <= y, x == y, x != y, x > y, x >= y)


def test_comparison_edge_values():
    n = AngleRadians(nan)
    assert not n == n and n != n and not n < n and not n >= n
    assert AngleRadians(0.0) == AngleRadians(-0.0)
    assert AngleRadians(0.1 + 0.2) != AngleRadians(0.3)
    assert (AngleRadians(1.0) == AngleDegrees(1.0)) is False
    assert (AngleRadians(1.0) != 5) is True


class EqualsEverything:
    def __eq__(self, other):
        return True

    __hash__ = None


class BadEquality:
    def __eq__(self, other):
        raise ZeroDivisionError("from __eq__")


class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


class EqualsToFalsy:
    def __eq__(self, other):
        return Falsy()


def test_not_equal_goes_through_the_full_python_comparison():
    a = AngleRadians(1.0)
    # a == x asks x's reflected __eq__ before the identity fallback.
    assert (a != EqualsEverything()) is False
    with pytest.raises(ZeroDivisionError, match="from __eq__"):
        a != BadEquality()
    with pytest.raises(ValueError, match="no truth"):
        a != EqualsToFalsy()
    assert (AngleDegrees(1.0) != EqualsEverything()) is False


# ---- text form -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "angle, text",
    [
        (AngleRadians(1.5), "1.5 radians"),
        (AngleRadians(1), "1 radians"),
        (AngleRadians.pi(), "3.141592653589793 radians"),
        (-AngleRadians.zero(), "-0 radians"),
        (AngleRadians(nan), "NaN radians"),
        (AngleRadians.two_pi() + AngleRadians.two_pi(), "12.566370614359172 radians"),
        (AngleDegrees(90), "90\u00b0"),
        (AngleDegrees(-45.5), "-45.5\u00b0"),
        (-AngleDegrees(0), "-0\u00b0"),
        (AngleDegrees(-inf), "-inf\u00b0"),
    ],
)
def test_text_form(angle, text):
    assert repr(angle) == text and str(angle) == text


# ---- Vec3d.angle_to -----------------------------------------------------------------------------------


def test_angle_to():
    assert Vec3d(1, 0, 0).angle_to(Vec3d(0, 0, 1)).angle == AngleRadians.half_pi().angle
    assert Vec3d(1, 0, 0).angle_to(Vec3d(-1, 0, 0)).angle == math.pi
    # Rounding carries the cosine of (1, 1, 1) with itself past 1; it is
    # clamped, so the angle is 0 rather than NaN.
    assert_bits(Vec3d(1, 1, 1).angle_to(Vec3d(1, 1, 1)).angle, 0.0)
    assert math.isnan(Vec3d(0, 0, 0).angle_to(Vec3d(1, 0, 0)).angle)
    assert type(Vec3d(1, 0, 0).angle_to(Vec3d(0, 1, 0))) is AngleRadians
    with pytest.raises(TypeError, match="^argument 'other': 'tuple' object is not an instance of 'Vec3d'$"):
        Vec3d(1, 0, 0).angle_to((0, 1, 0))


moderate = st.floats(min_value=-1e6, max_value=1e6) | finite_or_not
triples = st.tuples(moderate, moderate, moderate)


@given(triples, triples)
def test_angle_to_matches_reference(a, b):
    got = Vec3d(*a).angle_to(Vec3d(*b)).angle
    assert_bits(got, ref.angle_to(a, b))
    assert math.isnan(got) or 0.0 <= got <= math.pi
