"""tools/bits.py, by which the aarch64 wheel's results are compared with the
x86-64 one's: a comparison that let a difference through would pass any
build."""

import json
import os
import pathlib
import struct
import sys

import pytest

import spatium

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import bits  # noqa: E402


def d(bits_hex):
    return "d:" + bits_hex


ONE, ONE_ULP_MORE = d("3ff0000000000000"), d("3ff0000000000001")
QUIET_NAN, PAYLOAD_NAN, NEG_NAN = d("7ff8000000000000"), d("7ff80000deadbeef"), d("fff8000000000000")

# (what, member, ours, theirs, exact, status, differing results)
CASES = [
    ("the same", "Vec3d.dot", [ONE], [ONE], False, 0, 0),
    ("one ulp apart", "Vec3d.dot", [ONE], [ONE_ULP_MORE], False, 1, 1),
    ("one ulp apart in the C library's", "AngleRadians.sin", [ONE], [ONE_ULP_MORE], False, 0, 1),
    ("NaNs of other bits", "Vec3d.dot", [QUIET_NAN], [NEG_NAN], False, 0, 0),
    ("NaNs of other bits, every bit compared", "Vec3d.dot", [QUIET_NAN], [PAYLOAD_NAN], True, 1, 1),
    ("a NaN and a number", "Vec3d.dot", [QUIET_NAN], [ONE], False, 1, 1),
    ("signed zeros", "Vec3d.dot", [d("0000000000000000")], [d("8000000000000000")], False, 1, 1),
    ("another failure", "Vec3d.normalize", ["s:ValueError: a"], ["s:ValueError: b"], False, 1, 1),
]


def write(path, member, toks):
    path.write_text(json.dumps({f"{member} 0": {"args": "()", "tokens": toks}}))


@pytest.mark.parametrize("what, member, ours, theirs, exact, status, differ", CASES, ids=[c[0] for c in CASES])
def test_compare(tmp_path, capsys, what, member, ours, theirs, exact, status, differ):
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    write(a, member, ours)
    write(b, member, theirs)
    assert bits.compare(a, b, exact) == status
    out = capsys.readouterr().out
    group = "C library" if member in bits.C_LIBRARY else "arithmetic"
    line = next(line for line in out.splitlines() if line.startswith(f"bits: {group}"))
    assert f"{differ} results differ" in line
    assert (f"{member} 0" in out) == bool(differ)


def test_compare_long_records(tmp_path):
    """Records kept as hashes: NaNs alike by one hash, every bit by the other."""
    ours = bits.record([1.0] * bits.LONG + [float("nan")], "()")
    nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0000))[0]
    theirs = bits.record([1.0] * bits.LONG + [nan], "()")
    assert "sha" in ours and ours["sha"] != theirs["sha"] and ours["sha_nan"] == theirs["sha_nan"]
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    a.write_text(json.dumps({"VecList.magnitude 0": ours}))
    b.write_text(json.dumps({"VecList.magnitude 0": theirs}))
    assert bits.compare(a, b, False) == 0
    assert bits.compare(a, b, True) == 1
    theirs = bits.record([1.0] * (bits.LONG - 1) + [2.0, float("nan")], "()")
    b.write_text(json.dumps({"VecList.magnitude 0": theirs}))
    assert bits.compare(a, b, False) == 1


def test_compare_entries(tmp_path):
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    write(a, "Vec3d.dot", [ONE])
    write(b, "Vec3d.cross", [ONE])
    assert bits.compare(a, b, False) == 1


def test_tokens_keep_every_bit():
    nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0]
    got = bits.tokens(spatium.Vec3d(-0.0, nan, 5e-324), [])
    assert got == ["T:Vec3d", d("8000000000000000"), PAYLOAD_NAN, d("0000000000000001")]
    assert bits.tokens(spatium.geometry.Plane(spatium.Vec3d(0, 0, 1), 2.0), [])[:2] == ["T:Plane", "T:Vec3d"]


def test_c_library_members_exist():
    """A member of the C library's group that the module no longer has would
    leave its replacement among the arithmetic, or the group empty."""
    stubs = pathlib.Path(spatium.__file__).parent / "spatium-stubs" / "__init__.pyi"
    names = {name for name, _, _ in bits.members(stubs)}
    assert bits.C_LIBRARY <= names, sorted(bits.C_LIBRARY - names)
