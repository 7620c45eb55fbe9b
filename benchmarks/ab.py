"""A/B of two builds of the module in one process: the whole-list maps of
the build at OTHER (a spatium*.so file, say the one before a change) beside
the installed one's, timed in turns, as elements per second and the ratio.

    python benchmarks/ab.py OTHER.so [--sizes 10000,10000000] [--cores 1] [--json]
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
from types import ModuleType

from harness import Table, best_in_turns, options, show

SIZES = [10_000, 1_000_000, 10_000_000]
ROUNDS = 7
BUDGET = 0.05


def load(path: str) -> ModuleType:
    loader = importlib.machinery.ExtensionFileLoader("spatium", path)
    spec = importlib.util.spec_from_file_location("spatium", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def cases(m: ModuleType, n: int) -> dict[str, object]:
    import numpy as np

    a = np.random.default_rng(n).uniform(-10, 10, size=(n, 3))
    vl = m.VecList(a)
    o = m.Vec3d(0.5, -1.0, 2.0)
    # A unit axis: rotating the list again and again keeps its values finite.
    q = m.Quat.from_axis_angle(m.Vec3d(0.0, 0.6, 0.8), m.AngleRadians(0.3))
    return {
        "v * 2.0": lambda: vl * 2.0,
        "v + o": lambda: vl + o,
        "cross(o)": lambda: vl.cross(o),
        "normalize()": lambda: vl.normalize(),
        "rotate(q)": lambda: vl.rotate(q),
        "minimum_distance_to(o, 1)": lambda: vl.minimum_distance_to(o, 1),
        "VecList(vl)": lambda: m.VecList(vl),
    }


def measure(other: str, sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    import spatium as here

    there = load(other)
    out: dict[str, object] = {"other": other, "cores": len(os.sched_getaffinity(0)), "sizes": {}}
    for n in sizes:
        a, b = cases(there, n), cases(here, n)
        rows = {}
        for name in a:
            t_other, t_here = best_in_turns([a[name], b[name]], rounds, budget)
            rows[name] = {"other": n / t_other, "here": n / t_here, "ratio": t_other / t_here}
        out["sizes"][n] = rows  # type: ignore[index]
    return out


def tables(result: dict[str, object]) -> list[Table]:
    out = []
    for n, rows in result["sizes"].items():  # type: ignore[union-attr]
        t = Table(f"n = {int(n):,} on {result['cores']} cores: elements per second, this build and {result['other']}",
                  ["operation", "this build", "other", "this / other"], ["", ".3g", ".3g", ".2f"])
        for name, r in rows.items():
            t.rows.append([name, r["here"], r["other"], r["ratio"]])
        out.append(t)
    return out


def main() -> None:
    args = options(__doc__, sizes=SIZES, rounds=ROUNDS, budget=BUDGET,
                   more=lambda p: (p.add_argument("other"), p.add_argument("--cores", type=int)))
    if args.cores:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    result = measure(args.other, args.sizes, args.rounds, args.budget)
    show(result, args.json, lambda: tables(result))


if __name__ == "__main__":
    sys.exit(main())
