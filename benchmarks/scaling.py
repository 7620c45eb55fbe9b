"""Speed-up of the main whole-list operations at n = 2**23 (8.4 million
elements) on 1, 2, 4, ... cores against 1 core. Each core count runs in its
own process whose CPU affinity is set before the pool starts (the pool sizes
itself from the affinity). `v * 1.0` stands for a parallel copy: the memory
traffic of a map with no arithmetic to speak of.

    python benchmarks/scaling.py [--log2n 23]          (part of make bench)
"""

import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import json, os, sys, time
cores = json.loads(sys.argv[1]); log2n = int(sys.argv[2])
os.sched_setaffinity(0, cores)
from spatium import Quat, Vec3d, VecList
vl = VecList([Vec3d(i * 0.5, -i * 0.25, 1.0) for i in range(1 << 16)])
while len(vl) < (1 << log2n):
    vl.extend(VecList(vl))
o = Vec3d(0.25, -0.5, 2.0)
q = Quat(1.0, 0.0, 0.0, 0.0)
ops = {
    "v * 1.0 (copy)": lambda: vl * 1.0,
    "v + o": lambda: vl + o,
    "normalize()": lambda: vl.normalize(),
    "rotate(q)": lambda: vl.rotate(q),
    "minimum_distance_to(o, 1)": lambda: vl.minimum_distance_to(o, 1),
    "distance_squared(o)": lambda: vl.distance_squared(o),
}
out = {}
for name, op in ops.items():
    op()
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter(); op(); best = min(best, time.perf_counter() - t)
    out[name] = best
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log2n", type=int, default=23)
    args = parser.parse_args()
    available = sorted(os.sched_getaffinity(0))
    counts = [c for c in (1, 2, 4, 8, 16, 32, 64) if c <= len(available)]
    if counts[-1] != len(available):
        counts.append(len(available))
    results = {}
    for count in counts:
        proc = subprocess.run([sys.executable, "-c", WORKER, json.dumps(available[:count]), str(args.log2n)],
                              capture_output=True, text=True, check=True)
        results[count] = json.loads(proc.stdout)
    names = list(results[counts[0]])
    print(f"n = 2**{args.log2n} = {1 << args.log2n:,}; ms, and speed-up against 1 core\n")
    print(f"{'operation':<28}" + "".join(f"{c:>8} core{'s' if c > 1 else ' '}" for c in counts))
    for name in names:
        base = results[counts[0]][name]
        row = "".join(f"{results[c][name] * 1e3:>7.1f} ({base / results[c][name]:4.1f}x)" for c in counts)
        print(f"{name:<28}{row}")


if __name__ == "__main__":
    main()
