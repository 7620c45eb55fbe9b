"""Speed-up of the main whole-list operations at n = 10**7 on 1, 2, 4, ...
cores against 1 core. Each core count runs in a process of its own whose CPU
affinity is set before the pool starts (the pool sizes itself from the
affinity). `v * 1.0` is the copy floor on the same cores: a parallel map that
moves the same bytes as `v + o` with one multiplication per component.

    python benchmarks/scaling.py [--n 10000000] [--json]       (part of make bench)
"""

from __future__ import annotations

import json

from harness import Table, available_cores, best_in_turns, core_counts, grown_list, options, run_worker, show

COPY = "v * 1.0 (copy floor)"


def measure_here(n: int, rounds: int) -> dict[str, float]:
    from spatium import Quat, Vec3d

    vl = grown_list(n)
    o = Vec3d(0.25, -0.5, 2.0)
    q = Quat(1.0, 0.0, 0.0, 0.0)
    ops = {
        COPY: lambda: vl * 1.0,
        "v + o": lambda: vl + o,
        "cross(o)": lambda: vl.cross(o),
        "normalize()": lambda: vl.normalize(),
        "rotate(q) in place": lambda: vl.rotate(q),
        "minimum_distance_to(o, 1)": lambda: vl.minimum_distance_to(o, 1),
        "dot(o) -> list": lambda: vl.dot(o),
    }
    return {name: t for name, t in zip(ops, best_in_turns(list(ops.values()), rounds, 0.0))}


def measure(n: int, rounds: int) -> dict[str, object]:
    cores = available_cores()
    counts = core_counts(len(cores))
    runs = {str(c): run_worker("scaling.py", ["--worker", "--n", str(n), "--rounds", str(rounds)], cores[:c])
            for c in counts}
    return {"n": n, "counts": counts, "runs": runs}


def table(result: dict[str, object]) -> Table:
    counts = result["counts"]
    runs = result["runs"]
    t = Table(f"Scaling at n = {result['n']:,}: ms, and speed-up against 1 core",
              ["operation"] + [f"{c} core{'s' if c > 1 else ''}" for c in counts],
              [""] + [""] * len(counts))
    for name, base in runs[str(counts[0])].items():
        t.rows.append([name] + [f"{runs[str(c)][name] * 1e3:,.1f} ({base / runs[str(c)][name]:.1f}×)"
                                for c in counts])
    return t


def main() -> None:
    args = options(__doc__, rounds=5, worker=True, more=lambda p: p.add_argument("--n", type=int, default=10_000_000))
    if args.worker:
        print(json.dumps(measure_here(args.n, args.rounds)))
        return
    result = measure(args.n, args.rounds)
    show(result, args.json, lambda: [table(result)])


if __name__ == "__main__":
    main()
