"""Every member of every class the module's records describe, and every
operator on each class, called with hostile arguments: the only outcomes are
a result or a documented exception, and afterwards every object still works
(its in-use marker is back at rest). Each (class, member) is a case of its
own, named by its id (Vec3d.dot, VecList.__add__), with its arguments drawn
at random inside it; a member the module gains is a case by itself."""

import keyword
import math
import operator
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import noted
import spatium
import values
from spatium import Quat, Vec3d, VecList, geometry

IN_USE = ("Already borrowed", "Already mutably borrowed")
# Where the internal-failure exception is part of the interface.
MAY_FAIL_INTERNALLY = {"collapse", "minimum_distance_to"}


class Boom(Exception):
    pass


def mutate(victim):
    """A change to `victim` through its exclusive paths (a list's in place
    too); an iterator has none."""
    if type(victim) in values.CHANGE:
        values.change(victim, 5.0)
    if type(victim) is VecList:
        victim.rotate(Quat.identity())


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


# The values the hostile arguments are made of, and those they are passed to:
# an ordinary value of every class the records describe (a list's iterator
# too, as iter() gives it).
FACTORIES = values.ORDINARY
VecListIterator = type(iter(VecList.empty()))
RECEIVERS = {**FACTORIES, VecListIterator: lambda: iter(FACTORIES[VecList]())}


def parameters(fn):
    """The parameter names of a built-in from its text signature (inspect
    refuses one that uses a keyword, like `new_from_to(from, to)`)."""
    text = fn.__text_signature__.strip("()")
    return [p.strip() for p in text.split(",") if p.strip() and p.strip() != "$self"]


# The interpreter's operators, each named by the slot it calls, on every
# class (those a class lacks raise TypeError, which is documented too).
OPERATORS = {
    "__add__": (operator.add, 1), "__sub__": (operator.sub, 1), "__mul__": (operator.mul, 1),
    "__rmul__": (lambda a, b: b * a, 1), "__truediv__": (operator.truediv, 1), "__neg__": (operator.neg, 0),
    "__eq__": (operator.eq, 1), "__ne__": (operator.ne, 1), "__lt__": (operator.lt, 1),
    "__getitem__": (operator.getitem, 1), "__hash__": (hash, 0), "__len__": (len, 0),
    "__iter__": (lambda a: list(iter(a)), 0), "__repr__": (repr, 0), "__contains__": (lambda a, b: b in a, 1),
}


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
    if type(obj) in values.CHANGE:
        values.change(obj, 0.5)
        assert struct.pack("<d", 0.5) in values.bits(obj)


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


def cases():
    """(class, member name, how it is called, parameter names) of every
    member the records give a class, but its constructor (the constructors'
    test), and of every operator on every class; a member an operator calls
    is called through it."""
    loaded = noted.api.load(spatium.__file__)
    live = {c.__name__: c for c in RECEIVERS}
    out = []
    for class_id, record in loaded.classes.items():
        cls = live.get(record["name"])
        assert cls is not None, f"{record['name']}: no value to call its members on (tests/values.py ORDINARY)"
        members = {}
        for f in loaded.sorted_members(class_id):
            if f["name"] == "__new__" or f["name"] in OPERATORS:
                continue
            if "property" in noted.api.decorator_names(f) or noted.api.is_setter(f):
                members[f["name"]] = ("property", ())
            else:
                members[f["name"]] = ("call", tuple(a["name"] for a in f["arguments"].get("args", [])))
        out += [(cls, name, how, params) for name, (how, params) in members.items()]
        out += [(cls, name, "operator", (None,) * count) for name, (_, count) in OPERATORS.items()]
    return out


CASES = cases()


def test_every_class_and_member_is_a_case():
    # The records' classes, each with its public members, all of them here.
    named = {(cls.__name__, name) for cls, name, _, _ in CASES}
    for cls in RECEIVERS:
        public = {name for name in vars(cls) if not name.startswith("_")}
        assert public <= {name for c, name in named if c == cls.__name__}, cls


@pytest.mark.parametrize("cls, name, how, params", CASES,
                         ids=[f"{cls.__name__}.{name}" for cls, name, _, _ in CASES])
@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_members_and_operators_with_hostile_arguments(cls, name, how, params, data):
    receiver = RECEIVERS[cls]()
    args = [data.draw(arguments(receiver)) for _ in params]
    if how == "operator":
        fn, _ = OPERATORS[name]
        outcome_is_documented(lambda: fn(receiver, *args), name)
    elif how == "property":
        value = data.draw(arguments(receiver))
        outcome_is_documented(lambda: getattr(receiver, name), name)
        outcome_is_documented(lambda: setattr(receiver, name, value), name)
        outcome_is_documented(lambda: delattr(receiver, name), name)
    else:
        # Slots and parameters named by a keyword ("from") take positions only.
        by_name = name not in noted.api.POSITIONAL_ONLY and not any(keyword.iskeyword(p) for p in params)
        if by_name and data.draw(st.booleans()):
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
