"""Time per element of whole-list operations from n = 10**3 to 10**8
(2.4 GB of storage, and as much again for a result list): the cost stays
linear once the pool is in use. Runs in a process of its own so that the
memory is returned when it ends.

    python benchmarks/scale.py [--sizes 1000,...] [--json]      (part of make bench)
"""

from __future__ import annotations

import json

from harness import Table, best_in_turns, grown_list, options, run_worker, show

SIZES = [1_000, 10_000, 100_000, 1_000_000, 10_000_000, 30_000_000, 100_000_000]


def measure_here(sizes: list[int], rounds: int, budget: float) -> dict[str, dict[str, float]]:
    from spatium import Quat, Vec3d

    o = Vec3d(0.25, -0.5, 2.0)
    q = Quat(1.0, 0.0, 0.0, 0.0)
    out = {}
    for n in sizes:
        vl = grown_list(n)
        ops = {
            "v + o": lambda: vl + o,
            "normalize()": lambda: vl.normalize(),
            "rotate(q) in place": lambda: vl.rotate(q),
            "minimum_distance_to(o, 1)": lambda: vl.minimum_distance_to(o, 1),
            "dot(o) -> list": lambda: vl.dot(o),
        }
        times = best_in_turns(list(ops.values()), rounds if n < 10_000_000 else max(2, rounds // 2), budget)
        out[str(n)] = {name: t / n * 1e9 for name, t in zip(ops, times)}
        del vl, ops
    return out


def measure(sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    args = ["--worker", "--sizes", ",".join(map(str, sizes)), "--rounds", str(rounds), "--budget", str(budget)]
    return {"sizes": sizes, "ns_per_element": run_worker("scale.py", args)}


def table(result: dict[str, object]) -> Table:
    per = result["ns_per_element"]
    names = list(per[str(result["sizes"][0])])
    t = Table("Scale: ns per element", ["n"] + names, [",d"] + [".3f"] * len(names))
    for n in result["sizes"]:
        t.rows.append([n] + [per[str(n)][name] for name in names])
    return t


def main() -> None:
    args = options(__doc__, sizes=SIZES, rounds=5, budget=0.05, worker=True)
    if args.worker:
        print(json.dumps(measure_here(args.sizes, args.rounds, args.budget)))
        return
    result = measure(args.sizes, args.rounds, args.budget)
    show(result, args.json, lambda: [table(result)])


if __name__ == "__main__":
    main()
