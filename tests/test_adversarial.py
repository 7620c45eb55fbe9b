"""Every public callable and operator, called with hostile arguments: the only
outcomes are a result or a documented exception, and afterwards every object
still works (its in-use marker is back at rest)."""

import inspect
import math
import operator

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, VecList, geometry

Plane, Circle = geometry.Plane, geometry.Circle
IN_USE = ("Already borrowed", "Already mutably borrowed")
# Where the internal-failure exception is part of the interface.
MAY_FAIL_INTERNALLY = {"collapse", "minimum_distance_to"}


class Boom(Exception):
    pass


def mutate(victim):
    """A change to `victim` through its exclusive paths."""
    if isinstance(victim, Vec3d):
        victim.x = 5.0
    elif isinstance(victim, Quat):
        victim.w = 2.0
    elif isinstance(victim, (AngleRadians, AngleDegrees)):
        victim.angle = 3.0
    elif isinstance(victim, VecList):
        victim.append(Vec3d(9, 9, 9))
        victim.rotate(Quat.identity())
    elif isinstance(victim, Plane):
        victim.distance = 1.0
    elif isinstance(victim, Circle):
        victim.radius = 1.0


class Hostile:
    """A number, truth value or sequence that raises, lies or changes the
    victim (the receiver of the call it is passed to) when converted."""

    def __init__(self, mode, victim):
        self.mode, self.victim = mode, victim

    def act(self, value):
        if self.mode == "raise":
            raise Boom("from a conversion")
        if self.mode == "type-error":
            raise TypeError("from a conversion")
        if self.mode == "mutate":
            mutate(self.victim)
        if self.mode == "lie":
            return "not a number"
        if self.mode == "huge":
            return 2**100
        return value

    def __float__(self):
        return self.act(1.5)

    def __index__(self):
        return self.act(1)

    def __bool__(self):
        return self.act(True)

    def __len__(self):
        return self.act(3)

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return self.act(Vec3d(i, 0, 0))


def instances():
    return {
        Vec3d: lambda: Vec3d(1, -2, 3),
        Quat: lambda: Quat(0.5, 0.5, -0.5, 0.5),
        AngleRadians: lambda: AngleRadians(0.75),
        AngleDegrees: lambda: AngleDegrees(45),
        VecList: lambda: VecList([Vec3d(1, 2, 3), Vec3d(-1, 0, 2), Vec3d(0, 0, 0)]),
        Plane: lambda: Plane(Vec3d(0, 0, 1), 2.0),
        Circle: lambda: Circle(Vec3d(0, 0, 0), 2.0, Vec3d(0, 0, 1)),
    }


FACTORIES = instances()


def parameters(fn):
    """The parameter names of a built-in from its text signature (inspect
    refuses one that uses a keyword, like `new_from_to(from, to)`)."""
    text = fn.__text_signature__.strip("()")
    return [p.strip() for p in text.split(",") if p.strip() and p.strip() != "$self"]


def members(cls):
    """(name, kind, parameter count) of the public members of a class."""
    out = []
    for name, attr in vars(cls).items():
        if name.startswith("_"):
            continue
        if inspect.isdatadescriptor(attr):
            out.append((name, "property", 0))
        else:
            out.append((name, "call", len(parameters(getattr(cls, name)))))
    return out


OPERATORS = [
    ("+", operator.add, 1), ("-", operator.sub, 1), ("*", operator.mul, 1), ("r*", lambda a, b: b * a, 1),
    ("/", operator.truediv, 1), ("neg", operator.neg, 0), ("==", operator.eq, 1), ("!=", operator.ne, 1),
    ("<", operator.lt, 1), ("[]", operator.getitem, 1), ("hash", hash, 0), ("len", len, 0),
    ("iter", lambda a: list(iter(a)), 0), ("repr", repr, 0), ("in", lambda a, b: b in a, 1),
]

special_floats = st.sampled_from([0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, 1e308, -1.0, 2.0])


def arguments(victim):
    return st.one_of(
        special_floats,
        st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
        st.sampled_from([0, 1, 2, 3, -1, 2**63, 2**64, 10**400, True, False]),
        st.sampled_from([None, "1.0", "", b"x", (), [], {}, object()]),
        st.sampled_from(list(FACTORIES)).map(lambda cls: FACTORIES[cls]()),
        st.just(victim),
        st.lists(st.sampled_from([Vec3d(1, 0, 0), Vec3d(0, 2, 0)]), max_size=3),
        st.sampled_from(["raise", "type-error", "mutate", "lie", "huge", "plain"]).map(lambda m: Hostile(m, victim)),
    )


def still_works(obj):
    """Reads and one exclusive use succeed: the marker is back at rest."""
    repr(obj)
    if isinstance(obj, Vec3d):
        obj.x = obj.x
    elif isinstance(obj, Quat):
        obj.w = obj.w
    elif isinstance(obj, (AngleRadians, AngleDegrees)):
        obj.angle = obj.angle
    elif isinstance(obj, VecList):
        n = len(obj)
        obj.append(Vec3d(0, 0, 0))
        assert len(obj) == n + 1
    elif isinstance(obj, Plane):
        obj.distance = obj.distance
    elif isinstance(obj, Circle):
        obj.radius = obj.radius


def outcome_is_documented(call, name):
    try:
        call()
    except (TypeError, ValueError, OverflowError, IndexError, AttributeError, MemoryError, Boom, StopIteration):
        pass
    except RuntimeError as e:
        assert str(e) in IN_USE, e
    except DeprecationWarning:
        pass  # the interpreter's own, for a __float__ or __index__ that lies
    except BaseException as e:
        if isinstance(e, Exception) or type(e).__name__ != "InternalFailure":
            raise
        assert name in MAY_FAIL_INTERNALLY, f"{name}: internal failure {e}"


CASES = [(cls, member) for cls in FACTORIES for member in members(cls)] + [
    (cls, op) for cls in FACTORIES for op in OPERATORS
]


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_members_and_operators_with_hostile_arguments(data):
    cls, member = data.draw(st.sampled_from(CASES))
    receiver = FACTORIES[cls]()
    args = [data.draw(arguments(receiver)) for _ in range(member[2])]
    if callable(member[1]):
        label, fn, _ = member
        outcome_is_documented(lambda: fn(receiver, *args), label)
    else:
        name, kind, _ = member
        if kind == "property":
            value = data.draw(arguments(receiver))
            outcome_is_documented(lambda: getattr(receiver, name), name)
            outcome_is_documented(lambda: setattr(receiver, name, value), name)
            outcome_is_documented(lambda: delattr(receiver, name), name)
        else:
            use_keywords = data.draw(st.booleans())
            params = parameters(getattr(cls, name))
            if use_keywords and "from" not in params:
                kwargs = dict(zip(params, args))
                outcome_is_documented(lambda: getattr(receiver, name)(**kwargs), name)
            else:
                outcome_is_documented(lambda: getattr(receiver, name)(*args), name)
    still_works(receiver)
    for a in args:
        if type(a) in FACTORIES:
            still_works(a)


FUNCTIONS = [(f, len(parameters(f))) for f in
             (geometry.plane_line, geometry.circle_point, geometry.circle_point_unchecked, geometry.circle_circle)]
CONSTRUCTORS = [(cls, len(parameters(cls))) for cls in FACTORIES]


@settings(max_examples=800, deadline=None)
@given(st.data())
def test_constructors_and_functions_with_hostile_arguments(data):
    fn, count = data.draw(st.sampled_from(FUNCTIONS + CONSTRUCTORS))
    victim = FACTORIES[data.draw(st.sampled_from(list(FACTORIES)))]()
    args = [data.draw(arguments(victim)) for _ in range(data.draw(st.sampled_from([count, count, count - 1, count + 1])))]
    outcome_is_documented(lambda: fn(*args), getattr(fn, "__name__", "?"))
    still_works(victim)


def test_hostile_sequence_lengths_never_fail_construction():
    class Lying:
        def __init__(self, length):
            self.length = length

        def __len__(self):
            return self.length

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return Vec3d(i, 0, 0)

    for length in (0, 1, 2**62, 2**63 - 1):
        assert len(VecList(Lying(length))) == 2
    with pytest.raises(OverflowError):
        len(Lying(2**64))  # the interpreter's own limit; VecList drops the hint
    assert len(VecList(Lying(2**64))) == 2
