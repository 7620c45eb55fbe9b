"""Every formula of the module on a fixed table of inputs, as bits, for
comparing two builds (the x86-64 and aarch64 wheels, tools/check-wheel
--aarch64):

    python -P tools/bits.py table OUT.json       every member of every type
                                                 the stubs name, on every case
                                                 of the table below
    python -P tools/bits.py pickle OUT.pkl OUT.json
                                                 the table's objects pickled,
                                                 and their bits
    python -P tools/bits.py unpickle IN.pkl OUT.json
                                                 the bits of the objects that
                                                 another build pickled
    python tools/bits.py compare A.json B.json [--exact]
                                                 the two alike: every double
                                                 the same or both NaN (every
                                                 bit with --exact); results
                                                 that come from the C
                                                 library's sine, cosine,
                                                 tangent and arc cosine are
                                                 counted apart and each
                                                 difference among them named

The members are read from the installed module's stubs (spatium-stubs), so a
member added to the module is in the table without a change here. Each case's
arguments are drawn from the pools below by the parameter's type, by a seeded
generator: both builds call the same members with the same arguments. A
member that returns nothing is judged by the object it was called on, after
the call."""

import ast
import hashlib
import itertools
import json
import math
import pathlib
import pickle
import random
import struct
import sys

CASES = 48  # a member's cases at most, when its pools' product is larger
LONG = 64  # records longer than this many items are kept as their hashes

# What the C library computes: the module's results through sin, cos, tan,
# sincos and acos (geomcore's angle.cpp, quat.hpp and vec3d.hpp), which
# another C library (or another architecture's) may round otherwise.
C_LIBRARY = {
    "AngleRadians.sin", "AngleRadians.cos", "AngleRadians.tan",
    "AngleRadians.cot", "AngleRadians.sec", "AngleRadians.csc",
    "Quat.from_axis_angle", "Quat.to_axis_angle", "Vec3d.angle_to",
}

NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0]
NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0000))[0]

FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1 / 3, 2.0 ** 0.5, 3.0, -7.25, 1e-300, 5e-324, 2.2250738585072014e-308,
          1e308, -1e-9, 1e22, 0.7853981633974483, 1.5707963267948966, 3.141592653589793, 100.0,
          math.inf, -math.inf, math.nan, NAN_PAYLOAD, NEG_NAN]
INTS = [0, 1, 2, 3, -1, -4, 7, 1000]
VECTORS = [(1.0, 2.0, 3.0), (0.0, 0.0, 0.0), (-0.5, 0.25, 4.0), (1e-9, 1.0, 0.0), (0.1, 0.2, 0.3), (1.0, 0.0, 0.0),
           (0.0, 1.0, 0.0), (0.0, 0.0, -1.0), (3.0, -4.0, 12.0), (1e300, 1e300, 1.0), (2 / 3, -1 / 7, 5 / 11),
           (0.6, 0.8, 0.0), (1e-200, -1e-200, 1e-200), (math.nan, 1.0, 2.0), (math.inf, 0.0, 1.0),
           (-0.0, 5e-324, -3.5)]
QUATS = [(1.0, 0.0, 0.0, 0.0), (0.0, 1.0, 0.0, 0.0), (0.5, 0.5, 0.5, 0.5), (0.9, 0.1, -0.3, 0.2),
         (0.7071067811865476, 0.0, 0.7071067811865476, 0.0), (2.0, -1.0, 0.5, 3.0), (0.0, 0.0, 0.0, 0.0),
         (1.0000000001, 0.0, 0.0, 0.0), (-0.2, 0.4, 0.4, -0.8), (math.nan, 0.0, 0.0, 1.0)]


def long_list(n, seed):
    """A list of n vectors of Python's own arithmetic (the same on every
    machine): long enough for the pool to split the work."""
    r = random.Random(seed)
    return [(r.uniform(-10, 10), r.uniform(-10, 10), r.uniform(-1e3, 1e3)) for _ in range(n)]


def pools(spatium):
    g = spatium.geometry
    V = spatium.Vec3d
    vectors = [V(*v) for v in VECTORS]
    lists = [[V(*v) for v in VECTORS[:k]] for k in (0, 1, 3, len(VECTORS))] + \
        [[V(*v) for v in long_list(n, n)] for n in (1000, 20_000)]
    p = {
        "builtins.float": FLOATS,
        "builtins.int": INTS,
        "builtins.bool": [False, True],
        "Vec3d": vectors,
        "AngleRadians": [spatium.AngleRadians(x) for x in FLOATS],
        "AngleDegrees": [spatium.AngleDegrees(x) for x in FLOATS],
        "Quat": [spatium.Quat(*q) for q in QUATS],
        "geometry.Plane": [g.Plane(V(*n), d) for n, d in zip(VECTORS, itertools.cycle([0.0, 1.0, -2.5, 1e-12, 7.0]))],
        "geometry.Circle": [g.Circle(V(*c), r, V(*n))
                            for c, r, n in zip(VECTORS, itertools.cycle([1.0, 0.5, 2.0, 0.0, -1.0, 3.0]),
                                               VECTORS[5:] + VECTORS[:5])],
        "collections.abc.Sequence[Vec3d] | collections.abc.Buffer": lists,
    }
    p["VecList"] = [lambda v=v: spatium.VecList(v) for v in lists]  # made anew for each call
    return p


def members(stubs):
    """(qualified name, kind, parameter types) of every member the stubs
    declare: kind is "static", "property" or "method"."""
    tree = ast.parse(stubs.read_text())
    found = []

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                decorators = {ast.unparse(d) for d in node.decorator_list}
                if any(d.endswith(".setter") for d in decorators):
                    continue
                kind = "static" if "staticmethod" in decorators else \
                    "property" if "property" in decorators else "method"
                args = node.args.posonlyargs + node.args.args
                if kind != "static":
                    args = args[1:]
                types = [ast.unparse(a.annotation) for a in args]
                found.append((prefix + node.name, kind, types))

    walk(tree.body, "")
    return found


SKIP = {"__hash__", "__iter__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__", "__copy__",
        "__deepcopy__", "__buffer__", "__release_buffer__", "__init_subclass__", "__class_getitem__",
        "__format__", "__sizeof__", "__next__"}


def resolve(spatium, qualname):
    obj = spatium
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def tokens(value, out):
    """The value as a list of tokens, every double as its 16 hex digits."""
    import spatium
    g = spatium.geometry
    if isinstance(value, bool):
        out.append(f"b:{value}")
    elif isinstance(value, int):
        out.append(f"i:{value}")
    elif isinstance(value, float):
        out.append("d:" + struct.pack(">d", value).hex())
    elif isinstance(value, str):
        out.append("s:" + value)
    elif value is None:
        out.append("None")
    elif isinstance(value, (list, tuple)):
        out.append(f"[{len(value)}")
        for v in value:
            tokens(v, out)
        out.append("]")
    else:
        for cls, fields in ((spatium.Vec3d, "x y z"), (spatium.Quat, "w i j k"),
                            (spatium.AngleRadians, "angle"), (spatium.AngleDegrees, "angle"),
                            (g.Plane, "normal distance"), (g.Circle, "center radius normal")):
            if isinstance(value, cls):
                out.append("T:" + cls.__qualname__)
                for f in fields.split():
                    tokens(getattr(value, f), out)
                return out
        if isinstance(value, spatium.VecList):
            out.append(f"T:VecList {len(value)}")
            tokens(value.to_array(), out)
        else:
            out.append("T:" + type(value).__qualname__)
    return out


def nan_canonical(t):
    if t.startswith("d:") and math.isnan(struct.unpack(">d", bytes.fromhex(t[2:]))[0]):
        return "d:nan"
    return t


def record(value, args):
    t = tokens(value, [])
    if len(t) <= LONG:
        return {"args": args, "tokens": t}
    return {"args": args, "count": len(t), "doubles": sum(x.startswith("d:") for x in t),
            "sha": hashlib.sha256("\n".join(t).encode()).hexdigest(),
            "sha_nan": hashlib.sha256("\n".join(map(nan_canonical, t)).encode()).hexdigest()}


def short(value):
    text = repr(value)
    return text if len(text) <= 100 else text[:97] + "..."


def table():
    import spatium
    stubs = pathlib.Path(spatium.__file__).parent / "spatium-stubs" / "__init__.pyi"
    pool = pools(spatium)
    results = {}
    for qualname, kind, types in members(stubs):
        name = qualname.rsplit(".", 1)[-1]
        owner = qualname.rsplit(".", 1)[0] if "." in qualname else None
        if name in SKIP or owner is None or owner == "VecListIterator":
            continue
        owner_obj = resolve(spatium, owner)
        if kind == "static" or name == "__new__":
            selves = [None]
        else:
            selves = pool.get(owner)
            if selves is None:
                continue
        choices = [selves] + [pool[t] for t in types if t in pool]
        if len(choices) - 1 != len(types):
            raise SystemExit(f"bits: no pool for a parameter of {qualname}: {types}")
        product = math.prod(len(c) for c in choices)
        r = random.Random(qualname)
        if product <= CASES:
            cases = list(itertools.product(*choices))
        else:
            cases = [tuple(r.choice(c) for c in choices) for _ in range(CASES)]
        for n, (self, *args) in enumerate(cases):
            self = self() if callable(self) and not isinstance(self, type) else self
            args = [a() if callable(a) else a for a in args]
            described = short((self, *args))
            try:
                if name == "__new__":
                    value = owner_obj(*args)
                elif kind == "static":
                    value = getattr(owner_obj, name)(*args)
                elif kind == "property":
                    value = getattr(self, name)
                else:
                    value = getattr(self, name)(*args)
                    if value is None:
                        value = ("after", self)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as e:  # noqa: BLE001 - the failure is the result (the module's
                # InternalFailure, which a broken precondition raises, is no Exception)
                value = f"{type(e).__name__}: {e}"
            results[f"{qualname} {n}"] = record(value, described)
    return results


def pickled_objects():
    """One object of each type from every pool, NaN payloads among them."""
    import spatium
    pool = pools(spatium)
    objects = []
    for key in ("Vec3d", "AngleRadians", "AngleDegrees", "Quat", "geometry.Plane", "geometry.Circle", "VecList"):
        objects += [o() if callable(o) and not isinstance(o, type) else o for o in pool[key]]
    return objects


def compare(a, b, exact):
    ours, theirs = (json.loads(pathlib.Path(p).read_text()) for p in (a, b))
    if ours.keys() != theirs.keys():
        print(f"bits: the tables differ in their entries: {sorted(ours.keys() ^ theirs.keys())[:10]}")
        return 1
    counts = {True: [0, 0, 0], False: [0, 0, 0]}  # results, doubles, results that differ
    named = {True: [], False: []}
    for key in ours:
        x, y = ours[key], theirs[key]
        c_library = key.split()[0] in C_LIBRARY
        counts[c_library][0] += 1
        if "tokens" in x and "tokens" in y:
            counts[c_library][1] += sum(t.startswith("d:") for t in x["tokens"])
            same = x["tokens"] == y["tokens"] if exact else \
                list(map(nan_canonical, x["tokens"])) == list(map(nan_canonical, y["tokens"]))
            what = [f"{s} / {t}" for s, t in zip(x["tokens"], y["tokens"])
                    if (s != t if exact else nan_canonical(s) != nan_canonical(t))][:4]
        else:
            counts[c_library][1] += x.get("doubles", 0)
            same = x.get("sha" if exact else "sha_nan") == y.get("sha" if exact else "sha_nan")
            what = [f"{x.get('count')} items, hashes differ"]
        if not same:
            counts[c_library][2] += 1
            named[c_library].append(f"{key} {x['args']}: {'; '.join(what)}")
    status = 0
    for c_library, label in ((False, "arithmetic"), (True, "C library (sin, cos, tan, acos)")):
        results, doubles, differ = counts[c_library]
        if c_library and not results:
            continue
        print(f"bits: {label}: {results} results, {doubles} doubles, {differ} results differ"
              f"{' (every bit compared)' if exact else ' (NaNs alike whatever their bits)'}")
        for line in named[c_library]:
            print(f"bits:   {line}")
        if differ and not c_library:
            status = 1
    return status


def main(argv):
    match argv:
        case ["table", out]:
            pathlib.Path(out).write_text(json.dumps(table(), indent=0, sort_keys=True))
        case ["pickle", out_pickle, out]:
            objects = pickled_objects()
            pathlib.Path(out_pickle).write_bytes(pickle.dumps(objects, protocol=pickle.HIGHEST_PROTOCOL))
            pathlib.Path(out).write_text(json.dumps({f"pickled {n}": record(o, short(o))
                                                     for n, o in enumerate(objects)}, indent=0))
        case ["unpickle", in_pickle, out]:
            objects = pickle.loads(pathlib.Path(in_pickle).read_bytes())
            pathlib.Path(out).write_text(json.dumps({f"pickled {n}": record(o, short(o))
                                                     for n, o in enumerate(objects)}, indent=0))
        case ["compare", a, b, *rest] if rest in ([], ["--exact"]):
            return compare(a, b, bool(rest))
        case _:
            print(__doc__, file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
