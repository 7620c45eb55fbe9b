"""One member as the stubs declare it: an annotation's text, a function's
decorators, signature and docstring, and what the stubs say beyond the
records (the iteration the interpreter derives, the slots that carry no
record). The stub file and the reference both write members through here,
so that they say the same: a change here changes both, and the stub tests
and stubtest compare the stubs with the live module.
"""

import keyword
import textwrap

from . import RecordError
from .model import decorator_names, is_setter


def render(node, api, here):
    """The Python text of an annotation node, written in module `here`; with
    `here` None, in the one stub file, where the classes of a submodule are
    attributes of its namespace class (`geometry.Plane`)."""
    kind = node["type"]
    if kind == "name":
        return node["id"]
    if kind == "attribute":
        return f"{render(node['value'], api, here)}.{node['attr']}"
    if kind == "id":
        target = api.by_id[node["id"]]
        owner = api.owner.get(node["id"], "spatium")
        if here is None:
            return target["name"] if owner == "spatium" else f"{owner}.{target['name']}"
        if owner == here:
            return target["name"]
        return f"_spatium.{target['name']}" if owner == "spatium" else f"_{owner}.{target['name']}"
    if kind == "subscript":
        return f"{render(node['value'], api, here)}[{render(node['slice'], api, here)}]"
    if kind == "tuple":
        return ", ".join(render(e, api, here) for e in node["elts"])
    if kind == "binop" and node["op"] == "bitor":
        return f"{render(node['left'], api, here)} | {render(node['right'], api, here)}"
    if kind == "constant" and node["kind"] == "none":
        return "None"
    raise RecordError(f"unknown annotation node {node}")


# Operators whose parameter type is narrower than object's: type checkers see
# an incompatible override, which is what these classes mean.
NARROWED = {"__eq__", "__ne__"}
# Slots: the interpreter passes their operands by position only. These are
# the names the frame gives its slot members (spatium/src/frame/members.hpp)
# and the buffer's; tests/test_api_records.py checks them against the slot
# wrappers of the live classes.
POSITIONAL_ONLY = {
    "__add__", "__sub__", "__mul__", "__rmul__", "__truediv__", "__neg__", "__eq__", "__ne__", "__lt__",
    "__le__", "__gt__", "__ge__", "__hash__", "__repr__", "__getitem__", "__len__", "__iter__", "__next__",
    "__buffer__", "__release_buffer__",
}


def render_function(f, api, here, indent, doc=None, static=False):
    """The lines of a function's stub: its decorators and signature, with `doc`
    as its body if given. `static` declares a module function as a static
    method of a namespace class."""
    lines = []
    names = decorator_names(f)
    if "staticmethod" in names or static:
        lines.append("@staticmethod")
    if "property" in names:
        lines.append("@property")
    if is_setter(f):
        lines.append(f"@{f['name']}.setter")
    arguments = f["arguments"]
    params = [p["name"] for p in arguments.get("posonlyargs", [])]
    args = arguments["args"]
    # A parameter named by a keyword ("from") cannot be written in Python; it
    # is written with a trailing underscore and, like those before it, as
    # positional-only, which is how Python code can pass it anyway.
    last_keyword = max((i for i, a in enumerate(args) if keyword.iskeyword(a["name"])), default=-1)
    for i, a in enumerate(args):
        name = a["name"] + "_" if keyword.iskeyword(a["name"]) else a["name"]
        params.append(f"{name}: {render(a['annotation'], api, here)}")
        if i == last_keyword:
            params.append("/")
    if f["name"] in POSITIONAL_ONLY and len(params) > 0:
        params.append("/")
    returns = render(f["returns"], api, here)
    signature = f"def {f['name']}({', '.join(params)}) -> {returns}:"
    ignore = "  # type: ignore[override]" if f["name"] in NARROWED else ""
    if doc is None:
        lines.append(f"{signature} ...{ignore}")
    else:
        lines += [signature + ignore, *docstring(doc, "    ", 100 - len(indent))]
    return [indent + line for line in lines]


def docstring(text, indent, width=100):
    """`text` as the lines of a docstring at `indent`, wrapped to `width`."""
    wrapped = textwrap.wrap(text, width - len(indent) - 6, break_long_words=False, break_on_hyphens=False)
    wrapped = [line.replace("\\", "\\\\").replace('"""', '\\"""') for line in wrapped]
    if wrapped[-1].endswith('"'):
        wrapped[-1] = wrapped[-1][:-1] + '\\"'
    wrapped[0] = '"""' + wrapped[0]
    wrapped[-1] += '"""'
    return [indent + line for line in wrapped]


# ---- what the stubs say beyond the records --------------------------------------------
#
# The records describe each member as the module defines it. A type checker
# also needs what the interpreter makes of those members, derived here from
# the records, and the slots that carry no record (API.slots).

def _builtin(name):
    return {"type": "attribute", "value": {"type": "name", "id": "builtins"}, "attr": name}


def _self_only(*args):
    return {"posonlyargs": [{"name": "self"}], "args": [{"name": n, "annotation": a} for n, a in args]}


ITERATOR = {"type": "attribute", "attr": "Iterator",
            "value": {"type": "attribute", "value": {"type": "name", "id": "collections"}, "attr": "abc"}}

SEQUENCE_ITERATION = ("Iteration through `__getitem__`, as the interpreter iterates a class without "
                      "`__iter__`: the items at 0, 1, 2, ... up to the first IndexError.")

# A buffer export (spatium/src/frame/lend.hpp): the interpreter's two buffer
# slots, as the buffer protocol (collections.abc.Buffer) declares them.
BUFFER_SLOTS = {
    "__buffer__": [
        {"name": "__buffer__", "arguments": _self_only(("flags", _builtin("int"))),
         "returns": _builtin("memoryview"),
         "doc": "A read-only view of the rows of float64 values (format \"d\", two dimensions, C order) "
                "as they are now; a writable request raises BufferError."},
        {"name": "__release_buffer__", "arguments": _self_only(("buffer", _builtin("memoryview"))),
         "returns": {"type": "name", "id": "None"},
         "doc": "Releases a view that `__buffer__` gave."},
    ],
}


def without_none(node):
    """An annotation without a `| None` alternative."""
    if node["type"] == "binop" and node["op"] == "bitor":
        if node["right"] == {"type": "constant", "kind": "none"}:
            return node["left"]
        if node["left"] == {"type": "constant", "kind": "none"}:
            return node["right"]
    return node


def stub_members(api, class_id):
    """A class's functions as the stubs declare them, in stub order. Beside
    the records:
    - `__next__` never returns None: an empty result is the end of the
      iteration (StopIteration), so its result has no `| None`;
    - a class with `__getitem__` of an int and no `__iter__` is iterated by
      the interpreter through `__getitem__` (the sequence protocol), so it is
      declared iterable over the item type (unpacking, `list(v)`, `for`);
    - the slots of API.slots, such as a buffer export."""
    members = []
    for f in api.sorted_members(class_id):
        if f["name"] == "__next__":
            f = dict(f, returns=without_none(f["returns"]))
        members.append(f)
    names = {f["name"] for f in members}
    getitem = next((f for f in members if f["name"] == "__getitem__"), None)
    if (getitem is not None and "__iter__" not in names
            and [a["annotation"] for a in getitem["arguments"]["args"]] == [_builtin("int")]):
        members.append({"name": "__iter__", "arguments": _self_only(), "doc": SEQUENCE_ITERATION,
                        "returns": {"type": "subscript", "value": ITERATOR, "slice": getitem["returns"]}})
    for slot in sorted(api.slots[class_id]):
        if slot not in BUFFER_SLOTS:
            raise RecordError(f"{api.classes[class_id]['name']}.{slot}: a slot the stubs cannot declare")
        members += BUFFER_SLOTS[slot]
    return sorted(members, key=lambda f: (f["name"], is_setter(f)))
