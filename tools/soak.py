"""Calls every part of the API in a loop for a while and prints the resident
memory after each round: after the warm-up rounds it must stop growing. Then
300 whole-list calls on lists of changing sizes up to 10^7 elements, some
kept alive for a while: resident memory must stay within what those lists
hold plus the bound of the kept blocks (docs/site/tour.md, "Memory").

    python tools/soak.py [--seconds 60]        (make soak)
"""

import argparse
import copy
import copyreg
import gc
import os
import pickle
import random
import resource
import sys
import time

import spatium
from spatium import AngleDegrees, AngleRadians, Quat, Vec3d, VecList, geometry

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def attempt(f, *args):
    try:
        return f(*args)
    except BaseException:  # noqa: BLE001 - the errors are part of the workload
        return None


class EveryMember:
    """Calls of every member of every class, and of every module function,
    that the module's API records describe, with arguments made from their
    annotations: so the rounds reach every member the module has, and no list
    of them is kept here. Each call gets a fresh receiver and fresh
    arguments; lists of Vec3d have `length` elements."""

    def __init__(self, length):
        self.api = api.load(spatium.__file__)
        self.length = length
        self.names = {cid: c["name"] for cid, c in self.api.classes.items()}
        # A class without a constructor is made by a member that returns it
        # (the list iterator, by VecList.__iter__).
        self.made_by = {f["returns"]["id"]: (cid, f) for cid in self.api.classes for f in self.api.members[cid]
                        if f["returns"].get("type") == "id" and f["returns"]["id"] != cid}

    def namespace(self, cid):
        owner = self.api.owner.get(cid, "spatium")
        return spatium if owner == "spatium" else getattr(spatium, owner)

    def instance(self, cid):
        new = next((f for f in self.api.members[cid] if f["name"] == "__new__"), None)
        if new is not None:
            return getattr(self.namespace(cid), self.names[cid])(*self.arguments(new))
        maker_cid, maker = self.made_by[cid]
        return getattr(self.instance(maker_cid), maker["name"])(*self.arguments(maker))

    def value(self, node):
        kind = node["type"]
        if kind == "attribute" and node["value"] == {"type": "name", "id": "builtins"}:
            return {"float": 0.75, "int": 1, "bool": True, "str": "x"}[node["attr"]]
        if kind == "id":
            return self.instance(node["id"])
        if kind == "binop":
            return self.value(node["left"])
        if kind == "subscript":  # a sequence of the item
            return [self.value(node["slice"])] * self.length
        raise ValueError(f"no value for the annotation {node}")

    def arguments(self, f):
        return [self.value(a["annotation"]) for a in f["arguments"]["args"]]

    def calls(self):
        """(name, zero-argument function) of every member and module function."""
        out = []
        for cid, name in self.names.items():
            for f in self.api.members[cid]:
                if f["name"] == "__new__":
                    call = lambda cid=cid: self.instance(cid)  # noqa: E731
                elif api.is_setter(f):
                    call = lambda cid=cid, f=f: setattr(self.instance(cid), f["name"], *self.arguments(f))  # noqa: E731
                elif "property" in api.decorator_names(f):
                    call = lambda cid=cid, f=f: getattr(self.instance(cid), f["name"])  # noqa: E731
                elif "staticmethod" in api.decorator_names(f):
                    call = lambda cid=cid, f=f, name=name: getattr(  # noqa: E731
                        getattr(self.namespace(cid), name), f["name"])(*self.arguments(f))
                else:
                    call = lambda cid=cid, f=f: getattr(self.instance(cid), f["name"])(*self.arguments(f))  # noqa: E731
                out.append((f"{name}.{f['name']}", call))
        for module in self.api.modules:
            for member in module["members"]:
                if member in self.api.module_functions:
                    f = self.api.module_functions[member]
                    namespace = spatium if module["name"] == "spatium" else getattr(spatium, module["name"])
                    out.append((f"{module['name']}.{f['name']}",
                                lambda n=namespace, f=f: getattr(n, f["name"])(*self.arguments(f))))
        return out


# Every member on short lists, and on lists half as long again as the
# smallest of the pool's cut-offs, so that the heavier work runs there.
SHORT = EveryMember(3)
LONG = EveryMember(3 * min(api.pool_from(spatium.__file__).values()) // 2)


def one_round():
    for members in (SHORT, LONG):
        for _, call in members.calls():
            attempt(call)
    # Conversions, errors and the paths beyond single calls.
    v, w = Vec3d(1, 2, 3), Vec3d(-1, 0.5, 2)
    v * 2, 2 * v, v / 0, v != 3, hash(v), list(v), repr(v + w)
    attempt(v.dot, 3), attempt(Vec3d, 1, 2), attempt(Vec3d, 1, 2, "x"), attempt(lambda: v[5]), attempt(lambda: v[-1])
    a = AngleRadians(0.5)
    a / 0, a != 5, repr(a), repr(AngleDegrees(30))
    q = Quat.from_axis_angle(Vec3d.k(), a)
    attempt(Quat.from_axis_angle, v, 1.0)
    vl = VecList([v, w] * 6000)
    list(iter(vl)), len(repr(vl))
    vl.extend(VecList(vl)), attempt(vl.extend, vl), attempt(vl.collapse, 3)
    attempt(VecList, "abc"), attempt(VecList, [v, 1])
    view = memoryview(vl)
    vl.append(v), vl.rotate(q), view.tobytes(), bytes(vl), VecList(view), VecList(view[::-2]), view.release()
    views = [memoryview(vl) for _ in range(3)]
    del vl
    views[0].tobytes(), attempt(VecList, views[0].cast("B").cast("d")), attempt(VecList, views[1].cast("B"))
    VecList(memoryview(bytes(12 * 50)).cast("f", [50, 3])), VecList(memoryview(b"").cast("d"))
    c1 = geometry.Circle(Vec3d(0, 0, 0), 5, Vec3d.k())
    c2 = geometry.Circle(Vec3d(3, 0, 0), 4, Vec3d.k())
    geometry.circle_circle(c1, c2), attempt(geometry.circle_circle, c1, c1)
    rows = VecList([v, w] * 6000)
    for x in (v, a, AngleDegrees(30), q, c1, geometry.Plane.xy(), rows):
        copy.copy(x), copy.deepcopy(x), pickle.loads(pickle.dumps(x)), pickle._loads(pickle._dumps(x, 0))
    buffers = []
    pickle.loads(pickle.dumps([rows, v], protocol=5, buffer_callback=buffers.append), buffers=buffers)
    stream = pickle.dumps(rows, protocol=5, buffer_callback=lambda b: False)
    attempt(lambda: pickle.loads(stream, buffers=[b"x" * 25]))
    rebuild = copyreg.dispatch_table[VecList](rows)[0]
    attempt(rebuild, b"x" * 25), attempt(rebuild, 3), attempt(copyreg.dispatch_table[Vec3d], rows)


# The bound on the blocks kept for reuse, as the module notes it: the larger
# of its floor and what live lists' large blocks hold, which may be up to
# half as large again as the lists' rows.
KEPT_FLOOR = api.read_memory(spatium.__file__)["floor"]
SLACK = 64 << 20  # the interpreter's and the allocator's own memory


class Sizes:
    """Whole-list calls on lists of random sizes, some of them kept alive."""

    def __init__(self, seed=5, largest=10_000_000):
        self.rng = random.Random(seed)
        self.base = VecList([Vec3d(0.5, -1, 2)])
        while len(self.base) < largest:
            self.base.extend(self.base * 1.0009765625)
        self.largest = largest
        self.live = []
        self.q = Quat.from_axis_angle(Vec3d(0, 0, 1), AngleRadians(0.1))

    def calls(self, count, start):
        """`count` calls; the most resident memory beyond `start`, the base
        list and the bound."""
        worst = -float("inf")
        for _ in range(count):
            n = self.rng.randrange(1, self.largest)
            vl = VecList(memoryview(self.base)[:n])
            op = self.rng.randrange(4)
            out = vl * 2.0 if op == 0 else vl.normalize() if op == 1 else vl + Vec3d(1, 2, 3) if op == 2 else vl
            if op == 3:
                vl.rotate(self.q)
            self.live.append(out)
            if len(self.live) > 2:
                del self.live[self.rng.randrange(len(self.live))]
            del vl, out
            held = 1.5 * 24 * (sum(len(x) for x in self.live) + len(self.base))
            worst = max(worst, rss_kib() * 1024 - start - held - max(KEPT_FLOOR, held))
        return worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--warmup", type=int, default=5)
    args = parser.parse_args()
    end = time.monotonic() + args.seconds
    samples = []
    rounds = 0
    while time.monotonic() < end or rounds < args.warmup + 10:
        for _ in range(20):
            one_round()
        gc.collect()
        rounds += 1
        samples.append(rss_kib())
        print(f"round {rounds:4d}: resident {samples[-1]:8d} KiB", flush=True)
    settled = samples[args.warmup:]
    half = len(settled) // 2
    first, last = max(settled[:half]), max(settled[half:])
    print(f"after warm-up: peak {first} KiB in the first half, {last} KiB in the second")
    # Growth within the allocator's noise is no leak: a leak of even one
    # object per call would add megabytes here.
    start = rss_kib() * 1024
    sizes = Sizes()
    worst = sizes.calls(300, start)
    print(f"lists of changing sizes: resident at most {worst / 2**20:+.0f} MiB past the lists and the kept blocks' bound")
    if worst > SLACK:
        raise SystemExit("resident memory grows past what the lists hold and the kept blocks' bound")
    if last > first + 2048:
        raise SystemExit("resident memory keeps growing")


if __name__ == "__main__":
    main()
