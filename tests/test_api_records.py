"""The published API description: the records exported by the module file,
and the stubs and reference generated from them."""

import doctest
import json
import os
import re
import struct
import sys

import pytest

import spatium

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import api  # noqa: E402

SYMBOLS = api.read_symbols(spatium.__file__)
RECORDS = {name: json.loads(blob[4:4 + struct.unpack_from("<I", blob)[0]]) for name, blob in SYMBOLS}
BY_ID = {r["id"]: r for r in RECORDS.values() if "id" in r}


def function(cls, name, setter=False):
    class_id = next(r["id"] for r in RECORDS.values() if r["type"] == "class" and r["name"] == cls)
    (found,) = [r for r in RECORDS.values() if r.get("parent") == class_id and r["name"] == name
                and api.is_setter(r) == setter]
    return found


def builtin(name):
    return {"type": "attribute", "value": {"type": "name", "id": "builtins"}, "attr": name}


# The live module's namespaces and classes, each class with an instance.
MODULES = [spatium, spatium.geometry]
INSTANCES = {
    "Vec3d": spatium.Vec3d(1, 2, 3), "AngleRadians": spatium.AngleRadians(1), "AngleDegrees": spatium.AngleDegrees(1),
    "Quat": spatium.Quat(1, 0, 0, 0), "VecList": spatium.VecList.empty(),
    "VecListIterator": iter(spatium.VecList.empty()), "Plane": spatium.geometry.Plane.xy(),
    "Circle": spatium.geometry.Circle.none(),
}
CLASSES = {type(x).__name__: type(x) for x in INSTANCES.values()}
# The methods the interpreter adds beside a slot's own: the reflected
# operators and the buffer's release.
COMPANIONS = {"__radd__": "__add__", "__rsub__": "__sub__", "__rtruediv__": "__truediv__", "__rmul__": "__mul__",
              "__mul__": "__rmul__", "__release_buffer__": "__buffer__"}
COMPARISONS = ("__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__")


def live_members(cls):
    """The names of what a class defines itself, without the comparisons it
    does not define (the interpreter adds all six to a class that defines
    one, and those answer NotImplemented; != is the negation of == then);
    and those of its properties that can be written."""
    x = INSTANCES[cls.__name__]
    names = {n for n, v in vars(cls).items() if n not in ("__doc__", "__module__") and v is not None}
    for n in COMPARISONS:
        if n in names and getattr(x, n)(x) is NotImplemented:
            names.remove(n)
    writable = set()
    for n in names:
        if type(vars(cls)[n]).__name__ == "getset_descriptor":
            try:
                setattr(x, n, getattr(x, n))
                writable.add(n)
            except AttributeError:
                pass
    return names, writable


def test_a_record_for_every_namespace_class_and_member_and_no_other():
    names = [name for name, _ in SYMBOLS]
    assert all(re.fullmatch(r"spatium_api_1_\d+", name) for name in names)
    assert len(set(names)) == len(names) == len(RECORDS)
    kinds = {"module": [], "class": [], "function": []}
    for r in RECORDS.values():
        kinds[r["type"]].append(r)
    assert sorted(m["name"] for m in kinds["module"]) == sorted(m.__name__.removeprefix("spatium.") for m in MODULES)
    assert sorted(c["name"] for c in kinds["class"]) == sorted(CLASSES)
    class_of = {c["id"]: c["name"] for c in kinds["class"]}
    for cls_name, cls in CLASSES.items():
        recorded = [f for f in kinds["function"] if class_of.get(f.get("parent")) == cls_name]
        getters = {f["name"] for f in recorded if not api.is_setter(f)}
        setters = [f["name"] for f in recorded if api.is_setter(f)]
        assert len(getters) + len(setters) == len(recorded), cls_name  # one record each
        names, writable = live_members(cls)
        noted = {slot for noted in api.read_slots(spatium.__file__) for c, _, slot in [noted.partition(".")]
                 if c == cls_name}
        unrecorded = names - getters - noted
        assert getters <= names, cls_name
        if "__eq__" in getters:
            unrecorded.discard("__ne__")
        assert all(COMPANIONS.get(n) in getters | noted for n in unrecorded), (cls_name, unrecorded)
        assert sorted(setters) == sorted(writable), cls_name
    module_functions = [f for f in kinds["function"] if "parent" not in f]
    live_functions = {n for m in MODULES for n, v in vars(m).items()
                      if type(v).__name__ == "builtin_function_or_method"}
    assert sorted(f["name"] for f in module_functions) == sorted(live_functions)


def test_the_stubs_make_exactly_the_type_slots_positional_only():
    # The interpreter passes a type slot's operands by position only, and
    # shows each slot of a class as a slot wrapper; every other member
    # (methods, properties, the constructor) takes keywords too.
    loaded = api.load(spatium.__file__)
    for cid, c in loaded.classes.items():
        cls = CLASSES[c["name"]]
        declared = loaded.sorted_members(cid)
        declared += [f for slot in loaded.slots[cid] for f in api.BUFFER_SLOTS[slot]]
        for f in declared:
            slot = type(vars(cls)[f["name"]]).__name__ == "wrapper_descriptor"
            assert (f["name"] in api.POSITIONAL_ONLY) == slot, f"{c['name']}.{f['name']}"


CLASS = r"(?:geometry\.)?(" + "|".join(CLASSES) + r")"


def tour_mentions(text):
    """(class, member) of every member the tour's examples use (the source of
    each example of each pycon block, not what it prints): on a class
    (`Vec3d.zero()`, `geometry.Plane.xy()`), on an object a class or its
    static method makes (`Vec3d(1, 2, 3).to_quat()`), on a name bound to one
    in the same block (`a = Vec3d(...)`, then `a.dot(b)`), and the
    submodule's members (`geometry.plane_line`)."""
    found = set()
    for block in re.findall(r"```pycon\n(.*?)```", text, re.S):
        bound = {}
        for example in doctest.DocTestParser().get_examples(block):
            for line in example.source.splitlines():
                line = line.split("  #")[0]
                bound |= dict(re.findall(r"\b(\w+) = " + CLASS + r"\b", line))
                found |= set(re.findall(r"\b" + CLASS + r"(?:\.\w+)?(?:\([^()]*\))?\.(\w+)", line))
                found |= {(bound[name], member) for name, member in re.findall(r"\b(\w+)\.(\w+)", line)
                          if name in bound}
                found |= {("geometry", member) for member in re.findall(r"\bgeometry\.(\w+)", line)}
    return found


def test_tour_mentions_reads_the_sources_of_each_block():
    # A name is bound within its block only, and printed output is not read.
    text = ("```pycon\n>>> a = Vec3d(1, 2, 3)\n>>> a.dot(a)  # a.cross(a)\n14.0\n>>> q = Quat.identity()\n"
            "Vec3d.zero().to_quat()\n\n```\n```pycon\n>>> a.magnitude()\n>>> geometry.plane_line\n\n```\n")
    assert tour_mentions(text) == {("Vec3d", "dot"), ("Quat", "identity"), ("geometry", "plane_line")}


def test_the_tour_shows_every_member_and_no_other():
    loaded = api.load(spatium.__file__)
    members = {(loaded.classes[cid]["name"], f["name"]) for cid in loaded.classes for f in loaded.members[cid]}
    (geometry,) = [m for m in loaded.modules if m["name"] == "geometry"]
    members |= {("geometry", loaded.by_id[m]["name"]) for m in geometry["members"]}
    with open(os.path.join(ROOT, "docs", "site", "tour.md"), encoding="utf-8") as f:
        shown = tour_mentions(f.read())
    assert shown - members == set(), "the tour shows members that do not exist"
    public = {(c, m) for c, m in members if not m.startswith("_") and c != "VecListIterator"}
    assert public - shown == set(), "the tour does not show these members"


@pytest.mark.parametrize("name, blob", SYMBOLS, ids=[name for name, _ in SYMBOLS])
def test_record_framing(name, blob):
    (length,) = struct.unpack_from("<I", blob)
    assert len(blob) % 4 == 0 and 4 + length <= len(blob) < 4 + length + 4
    assert blob[4 + length:] == b"\0" * (len(blob) - 4 - length)
    record = json.loads(blob[4:4 + length].decode("utf-8"))
    assert record["type"] in ("module", "class", "function")
    for key in ("id", "parent"):
        if key in record:
            assert re.fullmatch(r"\d+", record[key]) and int(record[key]) < 2**64


def test_cross_references():
    for record in RECORDS.values():
        if "parent" in record:
            assert BY_ID[record["parent"]]["type"] == "class"
        for member in record.get("members", []):
            assert member in BY_ID
        for node in api.walk_annotations(record):
            if node["type"] == "id":
                assert BY_ID[node["id"]]["type"] == "class"


def test_modules_list_their_contents_in_order():
    modules = {r["name"]: r for r in RECORDS.values() if r["type"] == "module"}
    assert set(modules) == {"spatium", "geometry"}
    names = {m: [BY_ID[i]["name"] for i in r["members"]] for m, r in modules.items()}
    assert names["spatium"] == ["AngleDegrees", "AngleRadians", "Quat", "VecList", "Vec3d", "geometry"]
    assert names["geometry"] == ["Circle", "circle_circle", "circle_point", "circle_point_unchecked", "plane_line", "Plane"]
    assert all(r["incomplete"] is False for r in modules.values())
    assert BY_ID[modules["spatium"]["members"][-1]] is modules["geometry"]


def test_class_records():
    classes = [r for r in RECORDS.values() if r["type"] == "class"]
    assert sorted(c["name"] for c in classes) == sorted(CLASSES)
    final = {"type": "attribute", "value": {"type": "name", "id": "typing"}, "attr": "final"}
    assert all(c["decorators"] == [final] for c in classes)


def test_documented_function_records():
    repr_record = function("Vec3d", "__repr__")
    assert repr_record["arguments"] == {"posonlyargs": [{"name": "self"}], "args": []}
    assert repr_record["returns"] == builtin("str")
    setter = function("Vec3d", "x", setter=True)
    vec3d_id = setter["parent"]
    assert setter["decorators"] == [{"type": "attribute", "attr": "setter", "value": {
        "type": "attribute", "attr": "x", "value": {"type": "id", "id": vec3d_id}}}]
    assert setter["arguments"]["args"] == [{"name": "value", "annotation": builtin("float")}]
    assert setter["returns"] == {"type": "name", "id": "None"}
    assert function("Vec3d", "x")["decorators"] == [{"type": "name", "id": "property"}]
    new = function("Vec3d", "__new__")
    assert new["arguments"]["posonlyargs"] == [{"name": "cls"}]
    assert [a["name"] for a in new["arguments"]["args"]] == ["x", "y", "z"]
    static = function("Vec3d", "new_from_to")
    assert "posonlyargs" not in static["arguments"] and static["decorators"] == [{"type": "name", "id": "staticmethod"}]
    nxt = function("VecListIterator", "__next__")
    assert nxt["returns"] == {"type": "binop", "op": "bitor", "left": {"type": "id", "id": vec3d_id},
                              "right": {"type": "constant", "kind": "none"}}
    abc = {"type": "attribute", "value": {"type": "name", "id": "collections"}, "attr": "abc"}
    assert function("VecList", "__new__")["arguments"]["args"][0]["annotation"] == {
        "type": "binop", "op": "bitor",
        "left": {"type": "subscript", "value": {"type": "attribute", "value": abc, "attr": "Sequence"},
                 "slice": {"type": "id", "id": vec3d_id}},
        "right": {"type": "attribute", "value": abc, "attr": "Buffer"}}
    pair = function("Quat", "to_axis_angle")["returns"]
    assert pair["value"] == builtin("tuple") and [e["type"] for e in pair["slice"]["elts"]] == ["id", "id"]
    module_function = next(r for r in RECORDS.values() if r.get("name") == "plane_line")
    assert "parent" not in module_function and "decorators" not in module_function and "posonlyargs" not in module_function["arguments"]


@pytest.mark.parametrize(
    "blob, problem",
    [
        (b"\x05\0\0\0{}\0\0", "runs past"),
        (b"\x02\0\0\0{}\x01\0", "padding is not zero"),
        (b"\x02\0\0\0{}\0\0\0\0\0\0", "more padding"),
        (b"\x02\0\0\0{}\0", "multiple of 4"),
    ],
)
def test_reader_rejects_bad_framing(blob, problem):
    with pytest.raises(api.RecordError, match=problem):
        api.decode("spatium_api_1_1", blob)


@pytest.mark.no_leak_check  # the record tool and files, not the extension
def test_installed_stubs_are_generated_from_the_records(tmp_path):
    installed = os.path.join(os.path.dirname(spatium.__file__), "spatium-stubs")
    # Any other stub file there, such as a submodule's, is removed: type checkers would import it.
    (tmp_path / "spatium-stubs").mkdir()
    (tmp_path / "spatium-stubs" / "geometry.pyi").write_text("")
    api.write_stubs(api.load(spatium.__file__), os.path.join(ROOT, "docs", "descriptions.txt"), str(tmp_path))
    assert sorted(os.listdir(installed)) == sorted(os.listdir(tmp_path / "spatium-stubs")) == ["__init__.pyi"]
    with open(os.path.join(installed, "__init__.pyi")) as a, open(tmp_path / "spatium-stubs" / "__init__.pyi") as b:
        assert a.read() == b.read()


def test_buffer_exports_are_noted_for_the_stubs_and_not_loaded():
    classes = [getattr(spatium, n) for n in spatium.__all__ if n != "geometry"]
    classes += [getattr(spatium.geometry, n) for n in spatium.geometry.__all__ if isinstance(getattr(spatium.geometry, n), type)]
    classes.append(type(iter(spatium.VecList.empty())))
    exporting = {f"{c.__name__}.__buffer__" for c in classes if "__buffer__" in vars(c)}
    assert api.read_slots(spatium.__file__) == exporting == {"VecList.__buffer__"}
    _, sections = api._elf(spatium.__file__)
    (slots,) = [s for s in sections if s["name"] == api.SLOTS_SECTION]
    assert slots["flags"] & 0x2 == 0  # SHF_ALLOC: not mapped when the module is loaded


@pytest.mark.parametrize("noted, problem", [("Sphere.__buffer__", "no such class"),
                                             ("VecList.__getattr__", "cannot declare")])
def test_stub_writer_refuses_slots_it_does_not_know(noted, problem):
    loaded = api.load(spatium.__file__)
    with pytest.raises(api.RecordError, match=problem):
        changed = api.API(loaded.records, [noted])
        api.module_stub(changed, {})


@pytest.mark.no_leak_check  # the record tool and files, not the extension
@pytest.mark.parametrize("order", ["reversed", "by symbol name"])
def test_stubs_and_reference_do_not_depend_on_the_symbol_order(tmp_path, order):
    # Linkers lay the module's symbol table out each in their own order (GNU
    # ld and lld differ): the records read from it must write the same files.
    named = api.read_symbols(spatium.__file__)
    named = named[::-1] if order == "reversed" else sorted(named)
    records = [api.decode(name, blob) for name, blob in named]
    descriptions = os.path.join(ROOT, "docs", "descriptions.txt")
    outputs = {}
    slots = api.read_slots(spatium.__file__)
    for label, loaded in ("as read", api.load(spatium.__file__)), (order, api.API(records, slots)):
        out = tmp_path / label
        files = api.write_stubs(loaded, descriptions, str(out))
        api.write_docs(loaded, descriptions, str(out / "api.md"))
        outputs[label] = {os.path.relpath(f, out): open(f).read() for f in files + [str(out / "api.md")]}
    assert outputs["as read"] == outputs[order]


@pytest.mark.no_leak_check  # the record tool and files, not the extension
def test_api_reference_is_current(tmp_path):
    out = tmp_path / "api.md"
    api.write_docs(api.load(spatium.__file__), os.path.join(ROOT, "docs", "descriptions.txt"), str(out))
    with open(os.path.join(ROOT, "docs", "api.md")) as committed:
        assert committed.read() == out.read_text(), "docs/api.md is stale: run `make docs`"


@pytest.mark.no_leak_check  # the record tool and files, not the extension
def test_api_reference_needs_every_description_and_no_other(tmp_path):
    with open(os.path.join(ROOT, "docs", "descriptions.txt")) as f:
        lines = f.read().splitlines()
    loaded = api.load(spatium.__file__)
    short = tmp_path / "short.txt"
    short.write_text("\n".join(line for line in lines if not line.startswith("Vec3d.dot:")))
    with pytest.raises(api.RecordError, match="no description for Vec3d.dot"):
        api.write_docs(loaded, str(short), str(tmp_path / "a.md"))
    extra = tmp_path / "extra.txt"
    extra.write_text("\n".join(lines + ["Vec3d.dott: a typo"]))
    with pytest.raises(api.RecordError, match="Vec3d.dott is described but is no member"):
        api.write_docs(loaded, str(extra), str(tmp_path / "b.md"))
