"""What the VecList tests share: the sizes from which the pool runs the
whole-list operations, as the module notes them (tests/noted.py); the
fixtures of special values; and the comparison of a list member's results
with its scalar counterpart's, driven by each operation's declaration."""

import ast
import copy
import itertools
import os
import random
import struct

import pytest

import noted
import reference as ref
from spatium import Quat, Vec3d, VecList
from values import from_bits

nan, inf = float("nan"), float("inf")

# Lists at least this long run on the pool every operation whose results are
# not one Python object per element; those that are (kind for_python) reach
# the pool only from LARGE_FOR_PYTHON. Shorter lists run on the calling
# thread. Tests use both sizes.
LARGE = max(cutoff for kind, cutoff in noted.POOL.values() if kind != "for_python")
LARGE_FOR_PYTHON = noted.POOLED_FOR_ALL

# The declared operations whose every element's result is a single-vector
# member's: {"normalize": noted with .scalar "Vec3d.normalize", ...}.
COUNTERPARTS = {member: op for member, op in noted.OPERATIONS.items() if op.scalar}

# AddressSanitizer reserves its shadow memory up front, so it cannot run under
# a tight address-space limit.
limits_address_space = pytest.mark.skipif(
    bool(os.environ.get("SPATIUM_SANITIZED")), reason="address-space limits do not work under ASan")


# NaNs of both signs with several payloads, quiet and signalling: which NaN
# an operation on two NaNs returns depends on the order of its operands, so
# these show any place where the list and the single vector differ in it.
NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF8000000000ABC, 0xFFFC00000000DEAD,
            0x7FF0000000000001, 0xFFF4000000000000]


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


def sample(n, seed=1):
    """n vectors mixing ordinary values with NaN, infinities and signed zeros."""
    rng = random.Random(seed)
    special = [0.0, -0.0, nan, -nan, inf, -inf, 1.0, -1.0, 5e-324]
    def component():
        return rng.choice(special) if rng.random() < 0.1 else rng.uniform(-100, 100)
    return [Vec3d(component(), component(), component()) for _ in range(n)]


def packed(floats):
    """The floats' bytes: every bit, compared in one step."""
    floats = list(floats)
    return struct.pack(f"<{len(floats)}d", *floats)


def packed_rows(rows):
    return packed(itertools.chain.from_iterable(rows))


# ---- a member against its scalar counterpart ---------------------------------------------------


def operands(o, s):
    """The names the declarations' calls use (api.read_pool): `O` a Vec3d,
    `S` a float, `Q` a Quat made of them both."""
    return {"O": o, "S": s, "Q": Quat(s, o.x, o.y, o.z), "copy": copy, "VecList": VecList}


def call_member(op, vl, names):
    """The list member's result on a copy of `vl` (the copy itself for a
    member that changes its list in place), checked to leave that copy as it
    was otherwise."""
    target = VecList(vl)
    out = eval(op.call, {**names, "vl": target})
    if out is None:
        return target
    assert bytes(target) == bytes(vl), f"{op.call} changed its list"
    return out


def scalar_result(op, e, names):
    """The scalar counterpart's result on element `e`, a Vec3d as its
    components."""
    out = eval(op.element, {**names, "e": e})
    return parts(out) if isinstance(out, Vec3d) else out


def results(out):
    """A list member's results, one per element, as scalar_result gives
    them; a search's (index, value) as it is."""
    if isinstance(out, VecList):
        return values(out)
    return out if isinstance(out, tuple) else list(out)


def shown(value):
    """A result as the messages show it: a NaN with its bits."""
    if isinstance(value, (list, tuple)):
        return "(" + ", ".join(shown(v) for v in value) + ")"
    if isinstance(value, float) and value != value:
        return f"nan {struct.unpack('<Q', struct.pack('<d', value))[0]:#018x}"
    return repr(value)


def first_difference(got, expected):
    for i, (g, x) in enumerate(zip(got, expected)):
        if type(g) is not type(x) or ref.raw_bits(g) != ref.raw_bits(x):
            return i
    return None if len(got) == len(expected) else min(len(got), len(expected))


def assert_counterpart_bits(member, op, got, expected):
    """`got`, the member's results on elements whose counterpart results are
    `expected`, holds the same type and all 64 bits of each; a search's
    value is that of the element it found."""
    if isinstance(got, tuple):
        index, value = got
        assert type(value) is type(expected[index]) and ref.raw_bits(value) == ref.raw_bits(expected[index]), (
            f"VecList.{member} ({op.call}) found element {index} at {shown(value)}, where {op.scalar} "
            f"({op.element}) gives {shown(expected[index])}")
        return
    i = first_difference(got, expected)
    assert i is None, (
        f"VecList.{member} ({op.call}) differs from {op.scalar} ({op.element}) at element {i} of "
        f"{len(expected)}: {shown(got[i]) if i < len(got) else 'nothing'} != "
        f"{shown(expected[i]) if i < len(expected) else 'nothing'}")


def flat(result):
    """The floats of the results of a list member (or of the scalar results
    of its elements) in order, for one comparison of their bytes."""
    if isinstance(result, VecList):
        return struct.unpack(f"<{3 * len(result)}d", bytes(result))
    out = []
    for value in result:
        if isinstance(value, Vec3d):
            out.extend(parts(value))
        elif isinstance(value, (list, tuple)):
            out.extend(value)
        else:
            out.append(value)
    return out


def assert_repeated_counterpart_bits(member, op, distinct, repeats, names):
    """The member on `distinct` elements repeated `repeats` times against its
    counterpart on each distinct element: every byte of the results, and
    their types."""
    vl = VecList(distinct * repeats)
    out = call_member(op, vl, names)
    expected = [scalar_result(op, e, names) for e in distinct]
    if isinstance(out, tuple):
        index, value = out
        assert_counterpart_bits(member, op, (index % len(distinct), value), expected)
        return
    if not isinstance(out, VecList):
        assert {type(v) for v in out} == {type(x) for x in expected}, f"VecList.{member} ({op.call}): result types"
    if packed(flat(out)) != packed(flat(expected)) * repeats:
        got = results(out)
        assert_counterpart_bits(member, op, got, expected * repeats)
        raise AssertionError(f"VecList.{member} ({op.call}): other bytes than {op.scalar} ({op.element})")


# The member each expression on `e` calls: the method named, or the operator's.
OPERATORS = {ast.Add: "add", ast.Sub: "sub", ast.Mult: "mul", ast.Div: "truediv"}


def called_member(element, names):
    """"Quat.rotate" for "Q.rotate(e)", "Vec3d.__rmul__" for "S * e": the
    member an element expression calls, by the class of its receiver."""
    tree = ast.parse(element, mode="eval").body
    def type_name(node):
        return "Vec3d" if isinstance(node, ast.Name) and node.id == "e" else type(eval(ast.unparse(node), names)).__name__
    if isinstance(tree, ast.Call) and isinstance(tree.func, ast.Attribute):
        return f"{type_name(tree.func.value)}.{tree.func.attr}"
    if isinstance(tree, ast.BinOp) and type(tree.op) in OPERATORS:
        name = OPERATORS[type(tree.op)]
        if isinstance(tree.left, ast.Name) and tree.left.id == "e":
            return f"Vec3d.__{name}__"
        return f"{type_name(tree.right)}.__r{name}__"
    return None
