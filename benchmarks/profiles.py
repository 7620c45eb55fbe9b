"""Profiles that show where the time of an operation goes, for the report.

- Instructions per call, by shared object, from valgrind's callgrind: each
  statement runs in a loop of N and of 2N iterations and the two counts are
  subtracted, which removes start-up and import; the counts repeat exactly on
  a busy machine.
- Where the calling thread spends a list-returning operation, from perf's
  clock sampling (when perf is installed and allowed to sample).

    python benchmarks/profiles.py [--json]                   (part of make bench)
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict

import per_call
from harness import Table, perf_rows

SETUP = """\
import glm
from spatium import AngleRadians, Quat, Vec3d
v = Vec3d(1.0, 2.0, 3.0); w = Vec3d(-4.0, 0.5, 2.25)
a = glm.dvec3(1.0, 2.0, 3.0); b = glm.dvec3(-4.0, 0.5, 2.25)
q = Quat.from_axis_angle(Vec3d(0.0, 0.0, 1.0), AngleRadians(0.5))
gq = glm.angleAxis(0.5, glm.dvec3(0.0, 0.0, 1.0))
c1 = complex(1.0, 2.0); c2 = complex(-4.0, 0.5)
x = 0.5; y = 1.5
"""

# Each operation of the per-call targets beside its PyGLM counterpart and its
# floor, labelled as in the per-call table ("PyGLM: ..." and "floor: ...").
STATEMENTS = [("empty loop", "pass")]
for _op, _ours, _peer, _floor in per_call.OPERATIONS:
    if _op in ("v + w", "v - w", "v * 2.0", "2.0 * v", "v / 2.0", "-v", "v.dot(w)", "v.cross(w)",
               "v.distance_to(w)", "v.normalize()", "q.rotate(v)", "Vec3d(1.0, 2.0, 3.0)", "v.x", "v[1]"):
        STATEMENTS.append((_op, _ours))
        STATEMENTS.append((f"PyGLM: {_peer}", _peer))
        if _floor and f"floor: {_floor}" not in dict(STATEMENTS):
            STATEMENTS.append((f"floor: {_floor}", per_call.FLOORS[_floor]))


def _object_name(path: str) -> str:
    base = os.path.basename(path)
    if base.startswith("spatium"):
        return "spatium"
    if base.startswith("glm"):
        return "PyGLM"
    if base.startswith("python3") or base.startswith("libpython"):
        return "interpreter"
    if base.startswith("libc.so"):
        return "libc"
    if base.startswith("libm.so"):
        return "libm"
    return "other"


def _exclusive_by_object(path: str) -> dict[str, int]:
    """Exclusive instruction counts per shared object of a callgrind file."""
    names: dict[str, str] = {}
    totals: dict[str, int] = defaultdict(int)
    current = "other"
    skip_next = False
    compressed = re.compile(r"\((\d+)\)(?:\s+(.*))?")
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if skip_next:  # the inclusive cost of a call, counted in its callee
                skip_next = False
                continue
            if line.startswith(("ob=", "cob=")):
                # Object names are numbered where first named, by either kind of line.
                value = line.split("=", 1)[1]
                m = compressed.fullmatch(value)
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    value = names.get(m.group(1), value)
                if line.startswith("ob="):
                    current = _object_name(value)
            elif line.startswith("calls="):
                skip_next = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                fields = line.split()
                if len(fields) >= 2 and fields[-1].isdigit():
                    totals[current] += int(fields[-1])
    return dict(totals)


def callgrind_per_call(statements: list[tuple[str, str]], loops: int = 20_000) -> dict[str, dict[str, float]]:
    """Instructions per iteration of `for _ in range(n): stmt`, by object."""
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for label, stmt in statements:
            counts = []
            for n in (loops, 2 * loops):
                target = os.path.join(tmp, "cg.out")
                # In a function, as timeit does: the names are locals.
                code = (SETUP + "def loop(n, v=v, w=w, a=a, b=b, q=q, gq=gq, c1=c1, c2=c2, x=x, y=y, glm=glm, Vec3d=Vec3d):\n"
                        f"    for _ in range(n):\n        {stmt}\nloop({n})\n")
                subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={target}",
                                sys.executable, "-c", code], check=True, capture_output=True)
                counts.append(_exclusive_by_object(target))
            keys = set(counts[0]) | set(counts[1])
            per = {k: (counts[1].get(k, 0) - counts[0].get(k, 0)) / loops for k in keys}
            out[label] = {k: v for k, v in per.items() if abs(v) >= 0.5}
    return out


def callgrind_table(result: dict[str, dict[str, float]]) -> Table:
    objects = ["interpreter", "spatium", "PyGLM", "libc", "libm", "other"]
    t = Table("Instructions per iteration, by shared object (callgrind; loop of 2N minus loop of N)",
              ["statement", "total"] + objects, ["", ",.0f"] + [",.0f"] * len(objects))
    for label, per in result.items():
        t.rows.append([label, sum(per.values())] + [per.get(o) for o in objects])
    return t


PERF_SCRIPT = """\
import os, sys
from spatium import Vec3d, VecList
vl = VecList([Vec3d(i * 0.5, 1.0, 2.0) for i in range(1 << 14)])
while len(vl) < 1_000_000:
    vl.extend(vl * 1.0)
o = Vec3d(1.0, 2.0, 3.0)
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))
for _ in range(40):
    r = vl.dot(o)
    del r
"""


def perf_dot_list() -> dict[str, object] | None:
    """The calling thread's samples during `dot -> list` at about 10**6
    elements, by symbol, or None where perf cannot sample here."""
    if shutil.which("perf") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        pid_file = os.path.join(tmp, "pid")
        script = os.path.join(tmp, "dot_list.py")
        with open(script, "w") as f:
            f.write(PERF_SCRIPT)
        record = subprocess.run(["perf", "record", "-e", "cpu-clock", "-F", "4000", "-o", data,
                                 sys.executable, script, pid_file], capture_output=True, text=True)
        if record.returncode != 0 or not os.path.exists(pid_file):
            return None
        pid = open(pid_file).read().strip()
        report = subprocess.run(["perf", "report", "-i", data, f"--tid={pid}", "--no-children",
                                 "--sort", "dso,sym", "--stdio", "--percent-limit", "1"],
                                capture_output=True, text=True)
        rows = perf_rows(report.stdout)
        return {"rows": rows} if rows else None


def perf_table(result: dict[str, object]) -> Table:
    t = Table("The calling thread during `dot(o) -> list` at 10^6 elements (perf, clock samples)",
              ["share", "object", "symbol"], [".1f", "", ""])
    for r in result["rows"]:
        t.rows.append([r["percent"], r["object"], r["symbol"]])
    return t


def measure() -> dict[str, object]:
    out: dict[str, object] = {"callgrind": None, "perf": None}
    if shutil.which("valgrind"):
        out["callgrind"] = callgrind_per_call(STATEMENTS)
    out["perf"] = perf_dot_list()
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args()
    result = measure()
    if args.json:
        print(json.dumps(result))
        return
    if result["callgrind"]:
        print(callgrind_table(result["callgrind"]).text())
    if result["perf"]:
        print()
        print(perf_table(result["perf"]).text())


if __name__ == "__main__":
    main()
