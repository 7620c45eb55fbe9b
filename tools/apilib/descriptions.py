"""What the stubs and the reference document, and the description of each:
docs/descriptions.txt's `Owner.member: text` lines, one for every documented
item and none other. documented_items is the one list of what is documented,
which both writers follow: an item added here needs a line in that file.
"""

from . import RecordError
from .signatures import render_function, stub_members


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
