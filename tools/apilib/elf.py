"""The ELF reader: a 64-bit little-endian file's sections, each with its name,
and its defined dynamic symbols, with the bytes of each data symbol; and the
exported symbols as text two builds are compared by. The table is read
directly, with the standard library only. What may change here is how the
file is read, never the text `exports` gives (builds are compared by it).
"""

import struct

from . import RecordError

SHT_DYNSYM = 11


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


def exports(path):
    """The module's exported symbols as text that two builds can be compared
    by: one line per symbol, sorted, with a data symbol's bytes in hex (code
    differs from compiler to compiler, so a function is its name only)."""
    lines = []
    for name, kind, blob in dynamic_symbols(path):
        lines.append(f"{kind} {name}" + ("" if blob is None else f" {len(blob)} {blob.hex()}"))
    return "".join(line + "\n" for line in sorted(lines))
