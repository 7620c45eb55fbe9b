"""Reads the API records out of a built spatium module and writes type stubs
and the API reference from them.

    python tools/api.py records MODULE            print the records as JSON
    python tools/api.py pool MODULE               print what each member hands to the
                                                  pool (member, kind of work, cut-off)
                                                  and the kept blocks' policy
    python tools/api.py stubs MODULE DESCRIPTIONS OUTDIR
                                                  write OUTDIR/spatium-stubs/__init__.pyi
    python tools/api.py docs MODULE DESCRIPTIONS OUT
                                                  write the API reference (Markdown)
    python tools/api.py exports MODULE            print every exported symbol, and the
                                                  bytes of each data symbol, one a line
    python tools/api.py assembly OUT OBJECT...    write OUT, a C++ file whose asm
                                                  declaration holds the record texts
                                                  left in the objects' RECORDS_SECTION

MODULE is the extension's shared library. Each record is an exported data
symbol spatium_api_1_<key>: a 32-bit little-endian length, that many bytes of
UTF-8 JSON and zero padding. Beside the records, the section .spatium.slots
names the type slots a class fills with no record of its own ("VecList.__buffer__"),
which the stubs declare too, and the section .spatium.pool what each whole-list
member hands to the pool (read_pool), and .spatium.memory the policy of the
blocks it keeps for reuse (read_memory). Only the standard library is used (the ELF
dynamic symbol table is read directly), so the build can run this anywhere.
"""

import json
import keyword
import os
import struct
import sys
import textwrap

PREFIX = "spatium_api_1_"
SLOTS_SECTION = ".spatium.slots"
POOL_SECTION = ".spatium.pool"
MEMORY_SECTION = ".spatium.memory"
SHT_DYNSYM = 11


class RecordError(Exception):
    pass


# ---- reading ------------------------------------------------------------------------


def _elf(path):
    """The file's bytes and its section headers, each with its name."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise RecordError(f"{path}: not a 64-bit little-endian ELF file")
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = []
    for i in range(shnum):
        name, kind, flags, addr, offset, size, link, info, align, entsize = struct.unpack_from(
            "<IIQQQQIIQQ", data, shoff + i * shentsize)
        sections.append({"name": name, "kind": kind, "flags": flags, "addr": addr, "offset": offset,
                         "size": size, "link": link, "entsize": entsize})
    if sections:
        names = sections[shstrndx]["offset"]
        for s in sections:
            s["name"] = data[names + s["name"]:data.index(b"\0", names + s["name"])].decode()
    return data, sections


STT_OBJECT, STT_FUNC = 1, 2
SYMBOL_KINDS = {STT_OBJECT: "object", STT_FUNC: "function"}


def dynamic_symbols(path):
    """(name, kind, bytes) of every defined dynamic symbol; bytes is None
    unless the symbol is data."""
    data, sections = _elf(path)
    dynsym = next((s for s in sections if s["kind"] == SHT_DYNSYM), None)
    if dynsym is None:
        raise RecordError(f"{path}: no dynamic symbol table")
    strtab = sections[dynsym["link"]]
    found = []
    for k in range(dynsym["size"] // dynsym["entsize"]):
        st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from(
            "<IBBHQQ", data, dynsym["offset"] + k * dynsym["entsize"])
        start = strtab["offset"] + st_name
        name = data[start:data.index(b"\0", start)].decode()
        if st_shndx == 0 or st_shndx >= len(sections):
            continue
        kind = SYMBOL_KINDS.get(st_info & 0xF, f"type {st_info & 0xF}")
        blob = None
        if kind == "object":
            section = sections[st_shndx]
            offset = section["offset"] + (st_value - section["addr"])
            blob = data[offset:offset + st_size]
        found.append((name, kind, blob))
    return found


def read_symbols(path):
    """(name, bytes) of every defined dynamic symbol whose name has PREFIX."""
    return [(name, blob) for name, kind, blob in dynamic_symbols(path)
            if name.startswith(PREFIX) and blob is not None]


def exports(path):
    """The module's exported symbols as text that two builds can be compared
    by: one line per symbol, sorted, with a data symbol's bytes in hex (code
    differs from compiler to compiler, so a function is its name only)."""
    lines = []
    for name, kind, blob in dynamic_symbols(path):
        lines.append(f"{kind} {name}" + ("" if blob is None else f" {len(blob)} {blob.hex()}"))
    return "".join(line + "\n" for line in sorted(lines))


# ---- the record texts of compilers without constant-expression asm strings -------------

RECORDS_SECTION = ".spatium.records"
DELIMITER = "spatium_records"


def record_texts(path):
    """The NUL-terminated assembly texts in an object's RECORDS_SECTION (the
    compiler may align each, so zero bytes can stand between them)."""
    data, sections = _elf(path)
    texts = []
    for s in sections:
        if s["name"] == RECORDS_SECTION:
            raw = data[s["offset"]:s["offset"] + s["size"]]
            if raw and not raw.endswith(b"\0"):
                raise RecordError(f"{path}: {RECORDS_SECTION} does not end with a NUL")
            texts += [t.decode("utf-8") for t in raw.split(b"\0") if t]
    return texts


def write_assembly(out_path, objects):
    """Writes the C++ file whose one asm declaration is every object's record
    texts, in the order given; returns how many texts it holds."""
    texts = [t for path in objects for t in record_texts(path)]
    if not texts:
        raise RecordError(f"no {RECORDS_SECTION} section in {' '.join(objects)}")
    body = "".join(texts)
    if f"){DELIMITER}\"" in body:
        raise RecordError(f"the record texts contain the raw-string delimiter {DELIMITER}")
    text = ("// Generated by tools/api.py from the record texts the compiler computed;\n"
            "// do not edit.\n"
            f"asm(R\"{DELIMITER}(\n{body}){DELIMITER}\");\n")
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return len(texts)
    except FileNotFoundError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    return len(texts)


def decode(name, blob):
    """The JSON object of one record, after checking its framing."""
    if len(blob) < 4 or len(blob) % 4:
        raise RecordError(f"{name}: size {len(blob)} is not a positive multiple of 4")
    (length,) = struct.unpack_from("<I", blob)
    if 4 + length > len(blob):
        raise RecordError(f"{name}: length {length} runs past the symbol")
    if any(blob[4 + length:]):
        raise RecordError(f"{name}: padding is not zero")
    if len(blob) - 4 - length >= 4:
        raise RecordError(f"{name}: more padding than alignment needs")
    return json.loads(blob[4:4 + length].decode("utf-8"))


def _noted(path, section):
    """The NUL-terminated texts of every section of the module named `section`."""
    data, sections = _elf(path)
    texts = []
    for s in sections:
        if s["name"] == section:
            raw = data[s["offset"]:s["offset"] + s["size"]]
            texts += [t.decode("utf-8") for t in raw.split(b"\0") if t]
    return texts


def read_slots(path):
    """`Class.__name__` of every slot noted in the module's SLOTS_SECTION: the
    type slots that classes fill with no record (NUL-terminated texts)."""
    return set(_noted(path, SLOTS_SECTION))


def read_pool(path):
    """What each whole-list member hands to the pool, from the module's
    POOL_SECTION (texts "VecList.rotate heavy 8192 | Quat.rotate |
    Q.rotate(e) | vl.rotate(Q)"): a dict from `Class.member` to (kind of
    work, cut-off). From the cut-off on, the pool runs the member's work (for
    minimum_distance_to, on that many elements searched at once: the list's
    length at stride 1); shorter lists stay on the calling thread. A member
    without an entry never reaches the pool; `VecList.copies` stands for
    copy.copy, copy.deepcopy and pickle's loads, and `VecList.__new__` for
    reading a buffer. Each pair also carries the rest of the member's
    declaration: `.scalar`, the single-vector member whose bits each
    element's result is ("Quat.rotate"), or None; `.element`, that member's
    call on an element `e` (None without one); `.call`, how the tests call
    the list's member, with `vl` a list, `rows` a buffer of rows, `O` a Vec3d,
    `S` a float and `Q` a Quat."""

    class Noted(tuple):
        def __new__(cls, kind, cutoff, scalar, element, call):
            noted = super().__new__(cls, (kind, cutoff))
            noted.scalar, noted.element, noted.call = scalar, element, call
            return noted

    noted = {}
    for text in _noted(path, POOL_SECTION):
        head, scalar, element, call = text.split(" | ")
        member, kind, cutoff = head.split(" ")
        if member in noted:
            raise RecordError(f"{POOL_SECTION}: {member} noted twice")
        if (scalar == "none") != (element == "none"):
            raise RecordError(f"{POOL_SECTION}: {member} has a scalar counterpart or its call, not both")
        noted[member] = Noted(kind, int(cutoff), None if scalar == "none" else scalar,
                              None if element == "none" else element, call)
    return noted


def read_memory(path):
    """The fixed policy of the large blocks the module keeps for reuse, from
    its MEMORY_SECTION (texts "floor 268435456"): {"smallest": bytes of the
    smallest block kept, "floor": bytes that may always be kept,
    "most_blocks": how many are kept at most}."""
    noted = {}
    for text in _noted(path, MEMORY_SECTION):
        name, value = text.split(" ")
        noted[name] = int(value)
    return noted


def pool_from(path):
    """From how many elements the pool runs each member's work (read_pool)."""
    return {member: cutoff for member, (_, cutoff) in read_pool(path).items()}


def load(path):
    records = [decode(name, blob) for name, blob in read_symbols(path)]
    return API(records, read_slots(path))


class API:
    """The records, cross-checked, with the lookups the writers need."""

    def __init__(self, records, slots=()):
        self.records = records
        # The records come in the order of the module's symbol table, which is
        # the linker's choice: what is written from them must not depend on it.
        # The top module first, then the others, and the classes, by name.
        self.modules = sorted((r for r in records if r["type"] == "module"),
                              key=lambda m: (m["name"] != "spatium", m["name"]))
        self.classes = {r["id"]: r for r in sorted((r for r in records if r["type"] == "class"),
                                                   key=lambda c: c["name"])}
        self.module_functions = {r["id"]: r for r in records if r["type"] == "function" and "parent" not in r}
        self.by_id = {**{m["id"]: m for m in self.modules}, **self.classes, **self.module_functions}
        self.members = {cid: [] for cid in self.classes}
        for r in records:
            if r["type"] == "function" and "parent" in r:
                if r["parent"] not in self.classes:
                    raise RecordError(f"function {r['name']}: parent {r['parent']} is no class")
                self.members[r["parent"]].append(r)
        for m in self.modules:
            for member in m["members"]:
                if member not in self.by_id:
                    raise RecordError(f"module {m['name']}: member {member} has no record")
        for r in records:
            for node in walk_annotations(r):
                if node.get("type") == "id" and node["id"] not in self.by_id:
                    raise RecordError(f"{r.get('name')}: annotation refers to unknown id {node['id']}")
        self.top = next(m for m in self.modules if m["name"] == "spatium")
        self.owner = {}  # class id -> name of the module that lists it
        for m in self.modules:
            for member in m["members"]:
                if member in self.classes:
                    self.owner[member] = m["name"]
        by_name = {c["name"]: cid for cid, c in self.classes.items()}
        self.slots = {cid: set() for cid in self.classes}  # class id -> slot names without records
        for noted in slots:
            cls, _, slot = noted.partition(".")
            if cls not in by_name or not slot:
                raise RecordError(f"slot {noted}: no such class")
            self.slots[by_name[cls]].add(slot)

    def sorted_members(self, class_id):
        """A class's functions by name; a property's getter before its setter."""
        def order(f):
            return (f["name"], is_setter(f))
        return sorted(self.members[class_id], key=order)


def walk_annotations(record):
    def nodes(node):
        if isinstance(node, dict):
            yield node
            for value in node.values():
                yield from nodes(value)
        elif isinstance(node, list):
            for value in node:
                yield from nodes(value)
    args = record.get("arguments", {})
    for a in args.get("args", []):
        yield from nodes(a["annotation"])
    if "returns" in record:
        yield from nodes(record["returns"])
    for d in record.get("decorators", []):
        yield from nodes(d)


def is_setter(f):
    return any(d.get("attr") == "setter" for d in f.get("decorators", []))


def decorator_names(f):
    return [d["id"] for d in f.get("decorators", []) if d.get("type") == "name"]


# ---- writing stubs ------------------------------------------------------------------------

HEADER = ("# Generated by tools/api.py from the API records of the built module and the\n"
          "# descriptions in docs/descriptions.txt; do not edit.\n")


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


def render_class(class_id, api, descriptions, indent=""):
    c = api.classes[class_id]
    members = stub_members(api, class_id)
    lines = ["@typing.final", f"class {c['name']}:"]
    if c["name"] in descriptions:
        lines += docstring(descriptions[c["name"]], "    ", 100 - len(indent))
    defined = {f["name"] for f in members}
    if ("__eq__" in defined or "__lt__" in defined) and "__hash__" not in defined:
        lines.append("    __hash__: typing.ClassVar[None]  # type: ignore[assignment]")
    for f in members:
        doc = None if is_setter(f) else f.get("doc", descriptions.get(f"{c['name']}.{f['name']}"))
        lines += render_function(f, api, None, "    ", doc)
    if not members:
        lines.append("    ...")
    return [indent + line if line else line for line in lines]


def render_namespace(module, api, descriptions):
    """A submodule as a class whose attributes are its members: at run time
    the submodule is an attribute of spatium and cannot be imported by its
    name, and a stub file of its own would let type checkers import it."""
    name = module["name"]
    lines = ["@typing.final", f"class {name}:",
             *docstring(f"The submodule spatium.{name}, an attribute of spatium: use it as `spatium.{name}` "
                        f"or `from spatium import {name}`; it cannot be imported as spatium.{name}.", "    ")]
    for member in module["members"]:
        if member in api.classes:
            lines += [""] + render_class(member, api, descriptions, "    ")
        elif member in api.module_functions:
            f = api.module_functions[member]
            lines += [""] + render_function(f, api, None, "    ", descriptions.get(f"{name}.{f['name']}"), static=True)
        else:
            raise RecordError(f"module {name}: member {api.by_id[member]['name']} is a module")
    return lines


def module_stub(api, descriptions):
    """The one stub file, of the top-level module: its classes, each submodule
    as a namespace class, and the classes that no module lists."""
    module = api.top
    listed = {m for each in api.modules for m in each["members"]}
    lines = [HEADER, "import builtins", "import collections.abc", "import typing", ""]
    names = []
    body = []
    for member in module["members"]:
        names.append(api.by_id[member]["name"])
        if member in api.classes:
            body += ["", *render_class(member, api, descriptions), ""]
        elif member in api.module_functions:
            f = api.module_functions[member]
            body += render_function(f, api, None, "", descriptions.get(f"{module['name']}.{f['name']}"))
        else:
            body += ["", *render_namespace(api.by_id[member], api, descriptions), ""]
    for class_id in api.classes:
        if class_id not in listed:
            body += ["", f"# The type of {api.classes[class_id]['name']}; not an attribute of the module.",
                     *render_class(class_id, api, descriptions), ""]
    lines.append(f"__all__ = {names!r}")
    return "\n".join(lines + body).rstrip() + "\n"


def write_stubs(api, descriptions_path, outdir):
    """Writes outdir/spatium-stubs/__init__.pyi, with each member's description
    as its docstring, and removes any other stub file there."""
    descriptions = checked_descriptions(api, descriptions_path)
    package = os.path.join(outdir, "spatium-stubs")
    os.makedirs(package, exist_ok=True)
    path = os.path.join(package, "__init__.pyi")
    for name in os.listdir(package):
        if name.endswith(".pyi") and name != "__init__.pyi":
            os.remove(os.path.join(package, name))  # a submodule's own file would let type checkers import it
    with open(path, "w", encoding="utf-8") as f:
        f.write(module_stub(api, descriptions))
    return [path]


# ---- the API reference ------------------------------------------------------------------------


def read_descriptions(path):
    """`Owner.member: text` lines (blank lines and # comments skipped)."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, sep, text = line.partition(":")
            if not sep or not text.strip():
                raise RecordError(f"{path}:{number}: expected 'Owner.member: description'")
            if key in out:
                raise RecordError(f"{path}:{number}: {key} described twice")
            out[key.strip()] = text.strip()
    return out


def for_reading(stub_lines):
    """Stub lines as the reference shows them: bare builtin names, no bodies."""
    out = []
    for line in stub_lines:
        line = line.split("  # type:")[0]
        if line.endswith(": ..."):
            line = line[: -len(": ...")]
        out.append(line.replace("builtins.", "").replace("_spatium.", ""))
    return "\n".join(out)


def documented_items(api):
    """(key, module, heading, signature) of everything the reference lists."""
    items = []
    listed = {m for module in api.modules for m in module["members"]}
    for module in api.modules:
        class_ids = [m for m in module["members"] if m in api.classes]
        if module["name"] == "spatium":
            class_ids += [cid for cid in api.classes if cid not in listed]
        for member in module["members"]:
            if member in api.module_functions:
                f = api.module_functions[member]
                items.append((f"{module['name']}.{f['name']}", module["name"], None,
                              for_reading(render_function(f, api, module["name"], ""))))
        for cid in class_ids:
            c = api.classes[cid]
            items.append((c["name"], module["name"], c["name"], None))
            # The recorded members as the stubs declare them (__next__ without
            # its None), so that the reference and the stubs say the same.
            recorded = {f["name"] for f in api.sorted_members(cid)}
            members = [f for f in stub_members(api, cid) if f["name"] in recorded]
            seen = set()
            for f in members:
                if f["name"] in seen:
                    continue  # a setter shares its property's entry
                seen.add(f["name"])
                sig = for_reading([line for g in members if g["name"] == f["name"]
                                   for line in render_function(g, api, module["name"], "")])
                items.append((f"{c['name']}.{f['name']}", module["name"], c["name"], sig))
    return items


def checked_descriptions(api, descriptions_path):
    """The descriptions, one for every documented item and none other."""
    descriptions = read_descriptions(descriptions_path)
    keys = {key for key, *_ in documented_items(api)}
    missing = sorted(keys - descriptions.keys())
    unknown = sorted(descriptions.keys() - keys)
    problems = [f"no description for {k}" for k in missing] + [f"{k} is described but is no member" for k in unknown]
    if problems:
        raise RecordError("; ".join(problems))
    return descriptions


def write_docs(api, descriptions_path, out_path):
    descriptions = checked_descriptions(api, descriptions_path)
    items = documented_items(api)
    lines = ["# spatium API reference", "",
             "Generated by `tools/api.py docs` from the API records of the built module and the",
             "descriptions in `docs/descriptions.txt`; do not edit by hand.", ""]
    current_module = current_class = None
    for key, module, cls, signature in items:
        if module != current_module:
            title = "spatium" if module == "spatium" else f"spatium.{module}"
            lines += [f"## `{title}`", ""]
            current_module, current_class = module, None
        if cls is not None and signature is None:
            lines += [f"### `{cls}`", "", descriptions[key], ""]
            current_class = cls
            continue
        lines += ["```python", signature, "```", "", descriptions[key], ""]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip() + "\n")


def main(argv):
    if len(argv) >= 2 and argv[0] == "records":
        json.dump(load(argv[1]).records, sys.stdout, indent=1, sort_keys=True)
        print()
    elif len(argv) == 4 and argv[0] == "stubs":
        for path in write_stubs(load(argv[1]), argv[2], argv[3]):
            print(path)
    elif len(argv) == 4 and argv[0] == "docs":
        write_docs(load(argv[1]), argv[2], argv[3])
        print(argv[3])
    elif len(argv) == 2 and argv[0] == "pool":
        for member, noted in sorted(read_pool(argv[1]).items()):
            kind, cutoff = noted
            scalar = f"{noted.scalar}: {noted.element}" if noted.scalar else "none"
            print(member, kind, cutoff, f"(called as {noted.call}; scalar counterpart {scalar})")
        for name, value in read_memory(argv[1]).items():
            print(f"kept blocks: {name} {value}")
    elif len(argv) == 2 and argv[0] == "exports":
        sys.stdout.write(exports(argv[1]))
    elif len(argv) >= 3 and argv[0] == "assembly":
        count = write_assembly(argv[1], argv[2:])
        print(f"{argv[1]}: {count} record texts")
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except RecordError as e:
        print(f"api.py: {e}", file=sys.stderr)
        sys.exit(1)
