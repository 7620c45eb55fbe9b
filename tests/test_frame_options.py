"""Where the comparison slot of one class differs from the others': the
comparisons of Vec3d and Quat raise the internal-failure exception when the
operand has the class but its use cannot be taken, where every other class
answers NotImplemented; and the angles' raise it for an operator code outside
the six comparisons, which only C code calling the slot can pass.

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


def richcompare_slot(cls):
    """The class's comparison slot, called as C code calls it: the operator
    code is passed as it is, with no check by the interpreter."""
    tp_richcompare = 67  # typeslots.h
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    address = get_slot(cls, tp_richcompare)
    assert address, f"{cls.__name__} has no comparison slot"
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)(address)


# (receiver, an operand equal to it, whether an unknown code is its caller's failure)
UNKNOWN_CODE_CASES = [
    pytest.param(AngleRadians(1.5), AngleRadians(1.5), True, id="AngleRadians"),
    pytest.param(AngleDegrees(90), AngleDegrees(90), True, id="AngleDegrees"),
    pytest.param(Vec3d(1, 2, 3), Vec3d(1, 2, 3), False, id="Vec3d"),
    pytest.param(Quat(1, 2, 3, 4), Quat(1, 2, 3, 4), False, id="Quat"),
    pytest.param(geometry.Circle(Vec3d(0, 0, 0), 2.0, Vec3d(0, 0, 1)),
                 geometry.Circle(Vec3d(0, 0, 0), 2.0, Vec3d(0, 0, 1)), False, id="Circle"),
]


@pytest.mark.parametrize("code", [-1, 6, 1 << 20])
@pytest.mark.parametrize("receiver, operand, raises", UNKNOWN_CODE_CASES)
def test_an_unknown_operator_code_fails_only_the_angles_comparison(receiver, operand, raises, code, capfd):
    slot = richcompare_slot(type(receiver))
    assert slot(receiver, operand, 2) is True  # the slot as called, with Py_EQ
    if raises:
        with pytest.raises(BaseException) as caught:
            slot(receiver, operand, code)
        assert type(caught.value).__name__ == "InternalFailure"
        assert caught.value.args == ("invalid compareop",)
        assert "invalid compareop" in capfd.readouterr().err
    else:
        assert slot(receiver, operand, code) is NotImplemented
