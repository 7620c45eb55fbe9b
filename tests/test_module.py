"""The module entry and the rules every class shares: type objects, argument
binding and its messages, conversions, the in-use marker, the submodule."""

import gc
import inspect
import os
import sys
import weakref

import pytest

import noted
import spatium
from spatium import Vec3d, VecList

Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14

EXPECTED_ALL = ["AngleDegrees", "AngleRadians", "Quat", "VecList", "Vec3d", "geometry"]


# ---- module contents ---------------------------------------------------------------


def test_module_contents_in_order():
    assert spatium.__all__ == EXPECTED_ALL
    for name in spatium.__all__:
        assert hasattr(spatium, name)
    assert spatium.__doc__ == ""


def test_submodule_is_attached_but_not_importable():
    from spatium import geometry

    assert geometry is spatium.geometry
    assert geometry.__name__ == "spatium.geometry"
    assert "spatium.geometry" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("spatium.geometry")


def test_reimport_reuses_type_objects_and_submodule(python):
    out = python(
        """
        import sys
        import spatium as first
        del sys.modules["spatium"]
        import spatium as second
        print(second is not first, second.Vec3d is first.Vec3d,
              second.geometry is first.geometry, second.__all__)
        """
    )
    assert out.strip().split(maxsplit=3) == ["True", "True", "True", repr(EXPECTED_ALL)]


def test_sub_interpreters_are_refused(python):
    # An isolated interpreter is refused by the interpreter itself; one that
    # shares the main interpreter's lock gets as far as the submodule, which
    # refuses to be shared.
    out = python(
        """
        from concurrent import interpreters
        import _interpreters
        import spatium
        isolated = interpreters.create()
        try:
            isolated.exec("import spatium")
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__)
        finally:
            isolated.close()
        legacy = _interpreters.create(_interpreters.new_config("legacy"))
        failure = _interpreters.run_string(legacy, "import spatium")
        _interpreters.destroy(legacy)
        print(failure.type.__name__)
        print(failure.msg)
        """
    )
    isolated, legacy, message = out.splitlines()
    assert (isolated, legacy) == ("ImportError", "ImportError")
    assert "does not yet support sub-interpreters" in message


# ---- type objects ----------------------------------------------------------------------


def test_type_object_properties():
    assert Vec3d.__module__ == "builtins"
    assert Vec3d.__name__ == Vec3d.__qualname__ == "Vec3d"
    assert repr(Vec3d) == "<class 'builtins.Vec3d'>"
    assert Vec3d.__bases__ == (object,)
    assert Vec3d.__text_signature__ == "(x, y, z)"
    assert Vec3d.__doc__ == ""
    assert not Vec3d.__flags__ & (Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE)
    assert not hasattr(Vec3d, "__init__") or Vec3d.__init__ is object.__init__


def test_instances_are_final_plain_and_untracked():
    v = Vec3d(1, 2, 3)
    with pytest.raises(TypeError):

        class Sub(Vec3d):
            pass

    with pytest.raises(AttributeError):
        v.foo = 1
    with pytest.raises(TypeError):
        weakref.ref(v)
    assert not hasattr(v, "__dict__")
    assert not gc.is_tracked(v)


def test_method_docstrings_are_text_signatures():
    assert Vec3d.dot.__text_signature__ == "($self, other)"
    assert Vec3d.magnitude.__text_signature__ == "($self)"
    assert Vec3d.zero.__text_signature__ == "()"
    assert Vec3d.new_from_to.__text_signature__ == "(from, to)"
    assert Vec3d.x.__doc__ is None
    params = inspect.signature(Vec3d.scalar_triple_product).parameters
    assert list(params) == ["self", "b", "c"]


# ---- argument binding ----------------------------------------------------------------------

v = Vec3d(1, 2, 3)

BINDING_ERRORS = [
    (lambda: Vec3d(1, 2), "Vec3d.__new__() missing 1 required positional argument: 'z'"),
    (lambda: Vec3d(1), "Vec3d.__new__() missing 2 required positional arguments: 'y' and 'z'"),
    (lambda: Vec3d(), "Vec3d.__new__() missing 3 required positional arguments: 'x', 'y', and 'z'"),
    (lambda: Vec3d(y=1), "Vec3d.__new__() missing 2 required positional arguments: 'x' and 'z'"),
    (lambda: Vec3d(1, 2, 3, 4), "Vec3d.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: v.dot(v, v), "Vec3d.dot() takes 1 positional arguments but 2 were given"),
    (lambda: v.dot(), "Vec3d.dot() missing 1 required positional argument: 'other'"),
    (lambda: Vec3d.new_from_to(v, v, v), "Vec3d.new_from_to() takes 2 positional arguments but 3 were given"),
    (lambda: Vec3d(1, 2, 3, w=0), "Vec3d.__new__() got an unexpected keyword argument 'w'"),
    (lambda: Vec3d(1, 2, 3, x=0), "Vec3d.__new__() got multiple values for argument 'x'"),
    (lambda: v.dot(v, other=v), "Vec3d.dot() got multiple values for argument 'other'"),
    (lambda: v.dot(othr=v), "Vec3d.dot() got an unexpected keyword argument 'othr'"),
    # Keywords are checked in the order given, before anything is converted.
    (lambda: Vec3d(1, 2, z="a", q=1), "Vec3d.__new__() got an unexpected keyword argument 'q'"),
    (lambda: Vec3d.new_from_to(**{"from": v}), "Vec3d.new_from_to() missing 1 required positional argument: 'to'"),
    # __new__ called directly takes the tuple-and-dict path rather than the
    # class call's: the same rules.
    (lambda: Vec3d.__new__(Vec3d, 1, 2), "Vec3d.__new__() missing 1 required positional argument: 'z'"),
    (lambda: Vec3d.__new__(Vec3d, 1, 2, 3, y=0), "Vec3d.__new__() got multiple values for argument 'y'"),
    (lambda: Vec3d.__new__(Vec3d, 1, 2, 3, 4), "Vec3d.__new__() takes 3 positional arguments but 4 were given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_in_any_order():
    assert Vec3d(z=3, y=2, x=1).to_array() == [1.0, 2.0, 3.0]
    assert Vec3d.__new__(Vec3d, 1, z=3, y=2).to_array() == [1.0, 2.0, 3.0]
    assert Vec3d(1, z=3, y=2).to_array() == [1.0, 2.0, 3.0]
    a, b = Vec3d(1, 1, 1), Vec3d(2, 3, 4)
    assert Vec3d.new_from_to(to=b, **{"from": a}).to_array() == [1.0, 2.0, 3.0]
    assert a.distance_to_line(b=Vec3d(0, 0, 5), a=Vec3d(0, 0, 0)) == 1.4142135623730951


# ---- conversions and the argument-error rule ----------------------------------------------------


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Indexy:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisesInFloat:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def test_float_conversion_accepts_numbers(numpy):
    np = numpy

    for value, expected in [(True, 1.0), (7, 7.0), (Floaty(2.5), 2.5), (Indexy(4), 4.0),
                            (np.float64(1.5), 1.5), (np.int64(3), 3.0), (-0.0, -0.0)]:
        assert Vec3d(value, 0, 0).x == expected
    assert str(Vec3d(-0.0, 0, 0).x) == "-0.0"


@pytest.mark.parametrize(
    "bad, name, message",
    [
        ("3", "z", "argument 'z': must be real number, not str"),
        (None, "z", "argument 'z': must be real number, not NoneType"),
        (Vec3d(0, 0, 0), "z", "argument 'z': must be real number, not builtins.Vec3d"),
    ],
)
def test_float_conversion_type_errors_name_the_argument(bad, name, message):
    with pytest.raises(TypeError) as info:
        Vec3d(1, 2, bad)
    assert str(info.value) == message


def test_argument_error_keeps_the_cause_and_passes_other_errors():
    cause = KeyError("inner")
    inner = TypeError("no float here")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        Vec3d(RaisesInFloat(inner), 0, 0)
    assert str(info.value) == "argument 'x': no float here"
    assert info.value is not inner and info.value.__cause__ is cause

    # Only exactly TypeError is rewritten: not its subclasses, not other errors.
    class SubTypeError(TypeError):
        pass

    for exc in [ValueError("bad value"), SubTypeError("sub"), OverflowError("big")]:
        with pytest.raises(type(exc)) as info:
            Vec3d(0, RaisesInFloat(exc), 0)
        assert info.value is exc
    with pytest.raises(OverflowError):
        Vec3d(1, 2, 10**400)


def test_unsigned_index_conversion():
    w = Vec3d(1, 2, 3)
    assert w[Indexy(2)] == 3.0
    assert w[True] == 2.0
    with pytest.raises(OverflowError):
        w[-1]
    with pytest.raises(OverflowError):
        w[2**64]
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        w[2**64 - 1]
    with pytest.raises(TypeError, match="^argument 'index': 'float' object cannot be interpreted as an integer$"):
        w[1.0]
    with pytest.raises(TypeError, match="^argument 'index': "):
        w[0:2]
    with pytest.raises(TypeError, match="^argument 'index': "):
        w["0"]


class Shouty(int):
    def __str__(self):
        return "shout"


# A negative index fails with OverflowError, named by its argument, whichever
# way it comes (a keyword, __index__, an int subclass, more than 64 bits).
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Vec3d(1, 2, 3)[-1], "argument 'index': must be 0 or more, not -1"),
        (lambda: VecList([Vec3d(1, 2, 3)])[-2], "argument 'index': must be 0 or more, not -2"),
        (lambda: VecList([Vec3d(1, 2, 3)]).collapse(-1), "argument 'axis': must be 0 or more, not -1"),
        (lambda: VecList([Vec3d(1, 2, 3)]).minimum_distance_to(Vec3d(0, 0, 0), -1),
         "argument 'stride': must be 0 or more, not -1"),
        (lambda: VecList([Vec3d(1, 2, 3)]).minimum_distance_to(Vec3d(0, 0, 0), stride=Indexy(-3)),
         "argument 'stride': must be 0 or more, not -3"),
        (lambda: VecList([Vec3d(1, 2, 3)]).collapse(Shouty(-4)), "argument 'axis': must be 0 or more, not -4"),
        (lambda: Vec3d(1, 2, 3)[-(2**100)], f"argument 'index': must be 0 or more, not {-(2**100)}"),
    ],
)
def test_negative_index_names_its_argument(call, message):
    with pytest.raises(OverflowError) as info:
        call()
    assert type(info.value) is OverflowError and str(info.value) == message


@pytest.mark.parametrize(
    "bad, message",
    [
        (3, "argument 'other': 'int' object is not an instance of 'Vec3d'"),
        (None, "argument 'other': 'None' is not an instance of 'Vec3d'"),
        ((0, 1, 0), "argument 'other': 'tuple' object is not an instance of 'Vec3d'"),
        (Floaty(1.0), "argument 'other': 'Floaty' object is not an instance of 'Vec3d'"),
    ],
)
def test_class_instance_conversion(bad, message):
    with pytest.raises(TypeError) as info:
        Vec3d(1, 2, 3).dot(bad)
    assert str(info.value) == message


# ---- the in-use marker ------------------------------------------------------------------------------


class Mutates:
    """A number whose conversion assigns to `target` first."""

    def __init__(self, target, value=5.0):
        self.target = target
        self.value = value

    def __float__(self):
        self.target.y = 100.0
        return self.value

    def __index__(self):
        self.target.y = 100.0
        return 0


def test_shared_uses_nest():
    w = Vec3d(1, 2, 3)
    assert w.dot(w) == 14.0
    assert w.distance_to(w) == 0.0
    assert w.cross(w).to_array() == [0.0, 0.0, 0.0]
    assert w.scalar_triple_product(w, w) == 0.0


def test_conversion_that_mutates_the_receiver_during_a_call():
    w = Vec3d(1, 2, 3)
    # The receiver is in shared use while `index` converts: the assignment
    # inside __index__ fails, and its RuntimeError is no TypeError, so it
    # reaches the caller unchanged.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        w[Mutates(w)]
    assert w.to_array() == [1.0, 2.0, 3.0]
    # Afterwards the marker is back at rest.
    w.y = 7.0
    assert w.y == 7.0


def test_number_slot_turns_in_use_conflicts_into_not_implemented():
    w = Vec3d(1, 2, 3)
    with pytest.raises(TypeError, match="unsupported operand"):
        w * Mutates(w)
    with pytest.raises(TypeError, match="unsupported operand"):
        w / Mutates(w)
    with pytest.raises(TypeError, match="unsupported operand"):
        Mutates(w) * w
    assert w.to_array() == [1.0, 2.0, 3.0]


def test_setter_converts_before_taking_its_exclusive_use():
    w = Vec3d(1, 2, 3)
    w.x = Mutates(w, 9.0)  # the conversion runs while w is not yet in use
    assert w.to_array() == [9.0, 100.0, 3.0]


def test_constructor_conversions_may_run_arbitrary_code():
    w = Vec3d(1, 2, 3)
    made = Vec3d(Mutates(w, 4.0), 0, 0)
    assert made.x == 4.0 and w.y == 100.0


@pytest.mark.no_leak_check
def test_exports_are_the_module_entry_and_the_api_records():
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", spatium.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[1:] for line in out.stdout.splitlines()]
    assert [name for kind, name in symbols if kind in "TtWwi"] == ["PyInit_spatium"]
    data = [name for kind, name in symbols if kind not in "TtWwi"]
    # The data symbols are the records, as tools/api.py reads them from the dynamic symbol table.
    assert sorted(data) == sorted(name for name, _ in noted.api.read_symbols(spatium.__file__))
    assert all(name.startswith("spatium_api_1_") for name in data)
    assert {kind for kind, name in symbols if name in data} == {"R"}  # read-only


@pytest.mark.no_leak_check  # the soak tool's own workload
def test_the_soak_calls_every_member_with_arguments_it_takes():
    # tools/soak.py makes its calls from the records: one for every member,
    # each with arguments of the annotated types, which the member accepts
    # (the only error is the one circle_circle gives for identical circles).
    sys.path.insert(0, os.path.join(noted.ROOT, "tools"))
    try:
        import soak
    finally:
        sys.path.pop(0)
    members = soak.EveryMember(3)
    calls = dict(members.calls())
    loaded = members.api
    expected = {f"{c['name']}.{f['name']}" for cid, c in loaded.classes.items() for f in loaded.members[cid]}
    expected |= {f"geometry.{f['name']}" for f in loaded.module_functions.values()}
    assert set(calls) == expected
    failed = {}
    for name, call in calls.items():
        try:
            call()
        except Exception as e:  # noqa: BLE001 - reported below
            failed[name] = type(e)
    assert failed == {"geometry.circle_circle": ValueError}

