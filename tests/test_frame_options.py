"""Where the comparison slot of one class differs from the others': the
comparisons of Vec3d and Quat raise the internal-failure exception when the
operand has the class but its use cannot be taken, where every other class
answers NotImplemented.

No member of a class with such comparisons takes a use that Python code could
meet (their only exclusive use is a property's store, which runs no Python
code), so the state is made here by hand: the operand's in-use marker set as
an exclusive use held by a thread that runs Python code, which a shared use
meets and fails on at once. The marker follows the core value in the
instance (count, then busy marks, then free-threaded a version that is odd
while a writer is at work)."""

import copyreg
import ctypes
import operator
import sysconfig
from contextlib import contextmanager

import pytest

from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, geometry

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
ONE_EXPOSED = 1  # the busy marks' count of holders running Python code


def marker_address(obj):
    # The state of a plain value is its bytes, as many as the value has.
    state = copyreg.dispatch_table[type(obj)](obj)[1][0]
    return id(obj) + object.__basicsize__ + len(state)


@contextmanager
def held_exclusively(obj):
    """`obj` as if another thread held it exclusively while running Python
    code; as it was afterwards."""
    address = marker_address(obj)
    count = ctypes.c_int32.from_address(address)
    busy = ctypes.c_uint32.from_address(address + 4)
    version = ctypes.c_uint32.from_address(address + 8) if FREE_THREADED else None
    assert (count.value, busy.value) == (0, 0)
    count.value, busy.value = -1, ONE_EXPOSED
    if version is not None:
        version.value += 1
    try:
        yield
    finally:
        if version is not None:
            version.value += 1
        count.value, busy.value = 0, 0


def internal_failure(compare):
    with pytest.raises(BaseException) as caught:
        compare()
    assert type(caught.value).__name__ == "InternalFailure"
    assert str(caught.value).startswith("Already mutably borrowed")


# (receiver, an operand equal to it, whether its class raises)
CASES = [
    pytest.param(Vec3d(1, 2, 3), Vec3d(1, 2, 3), True, id="Vec3d"),
    pytest.param(Quat(1, 2, 3, 4), Quat(1, 2, 3, 4), True, id="Quat"),
    pytest.param(AngleRadians(1.5), AngleRadians(1.5), False, id="AngleRadians"),
    pytest.param(AngleDegrees(90), AngleDegrees(90), False, id="AngleDegrees"),
    pytest.param(geometry.Circle(Vec3d(0, 0, 0), 2.0, Vec3d(0, 0, 1)),
                 geometry.Circle(Vec3d(0, 0, 0), 2.0, Vec3d(0, 0, 1)), False, id="Circle"),
]

# Each comparison with what the interpreter's identity fallback answers for
# two distinct objects, once both sides have answered NotImplemented.
COMPARISONS = [pytest.param(operator.eq, False, id="=="), pytest.param(operator.ne, True, id="!=")]


@pytest.mark.parametrize("compare, identity", COMPARISONS)
@pytest.mark.parametrize("receiver, operand, raises", CASES)
def test_an_operand_in_use_fails_the_comparison_only_of_vec3d_and_quat(receiver, operand, raises, compare, identity):
    assert compare(receiver, operand) is not identity
    with held_exclusively(operand):
        if raises:
            internal_failure(lambda: compare(receiver, operand))
        else:
            assert compare(receiver, operand) is identity
    assert compare(receiver, operand) is not identity


@pytest.mark.parametrize("receiver, operand, raises", CASES)
def test_a_receiver_in_use_answers_not_implemented(receiver, operand, raises):
    # Only the operand's use fails a comparison: a receiver in use answers
    # NotImplemented, and the reflected comparison then meets it as its
    # operand.
    with held_exclusively(receiver):
        assert type(receiver).__eq__(receiver, operand) is NotImplemented
        if raises:
            internal_failure(lambda: receiver == operand)
        else:
            assert (receiver == operand) is False


@pytest.mark.parametrize("receiver, operand, raises", CASES)
def test_an_operand_of_another_class_answers_not_implemented(receiver, operand, raises):
    assert type(receiver).__eq__(receiver, 3) is NotImplemented
    assert (receiver == 3) is False
