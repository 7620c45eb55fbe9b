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

# The command line of the parts in tools/apilib/ (what each holds is listed in
# its __init__.py), and the one module the build, the tests, the benchmarks
# and the other tools import them by (`import api` with tools/ on sys.path):
# every name below is part of that interface, and stays when a part moves.
# The commands, their output and their messages stay as they are: CMake, the
# Makefile and tools/check-compilers run them.

import json
import sys

from apilib import RecordError
from apilib.assembly import DELIMITER, RECORDS_SECTION, record_texts, write_assembly
from apilib.descriptions import checked_descriptions, documented_items, for_reading, read_descriptions
from apilib.elf import SHT_DYNSYM, STT_FUNC, STT_OBJECT, SYMBOL_KINDS, _elf, dynamic_symbols, exports
from apilib.model import API, PREFIX, decode, decorator_names, is_setter, load, read_symbols, walk_annotations
from apilib.notes import (MEMORY_SECTION, POOL_SECTION, SLOTS_SECTION, _noted, pool_from, read_memory, read_pool,
                          read_slots)
from apilib.reference import write_docs
from apilib.signatures import (BUFFER_SLOTS, ITERATOR, NARROWED, POSITIONAL_ONLY, SEQUENCE_ITERATION, _builtin,
                               _self_only, docstring, render, render_function, stub_members, without_none)
from apilib.stubs import HEADER, module_stub, render_class, render_namespace, write_stubs

__all__ = [
    "RecordError", "DELIMITER", "RECORDS_SECTION", "record_texts", "write_assembly", "checked_descriptions",
    "documented_items", "for_reading", "read_descriptions", "SHT_DYNSYM", "STT_FUNC", "STT_OBJECT", "SYMBOL_KINDS",
    "_elf", "dynamic_symbols", "exports", "API", "PREFIX", "decode", "decorator_names", "is_setter", "load",
    "read_symbols", "walk_annotations", "MEMORY_SECTION", "POOL_SECTION", "SLOTS_SECTION", "_noted", "pool_from",
    "read_memory", "read_pool", "read_slots", "write_docs", "BUFFER_SLOTS", "ITERATOR", "NARROWED",
    "POSITIONAL_ONLY", "SEQUENCE_ITERATION", "_builtin", "_self_only", "docstring", "render", "render_function",
    "stub_members", "without_none", "HEADER", "module_stub", "render_class", "render_namespace", "write_stubs",
]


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
