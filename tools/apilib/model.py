"""The API records and the API they describe. Each record is an exported data
symbol spatium_api_1_<key>: a 32-bit little-endian length, that many bytes of
UTF-8 JSON and zero padding. `load` reads and checks them; `API` cross-checks
them and holds the lookups the writers need, in an order that does not
depend on the linker's. The writers (stubs, reference) read this model only.
The record format is the module's (spatium/src/frame/records.hpp) and
changes there first; what belongs here is reading and checking it.
"""

import json
import struct

from . import RecordError
from .elf import dynamic_symbols
from .notes import read_slots

PREFIX = "spatium_api_1_"


def read_symbols(path):
    """(name, bytes) of every defined dynamic symbol whose name has PREFIX."""
    return [(name, blob) for name, kind, blob in dynamic_symbols(path)
            if name.startswith(PREFIX) and blob is not None]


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
