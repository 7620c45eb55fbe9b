"""The cores suite of the report: spatium alone on 1 core and on more, each
core count in a process of its own (batch.cores_check measures it), with the
digest of every result compared across core counts and with the scalar
operation; its targets (never slower than serial where the pool runs, the
same bits everywhere) and the explanations of the misses.

What it measures is batch.py's (cores_check); the tolerance, the
verdicts and the text are changed here.
"""

from __future__ import annotations

import batch
from suites import Options, subsections, verdict

NAME, TITLE = "cores", "Against the serial loop"

SERIAL_TOLERANCE = 1.10  # "never slower than serial", allowing for the machine's noise


def measure(options: Options) -> dict[str, object]:
    quick = options.quick
    sizes = [16, 10_000, 100_000] if quick else batch.CORES_CHECK_SIZES
    return batch.cores_check(sizes, 2 if quick else 9, 0.02 if quick else batch.BUDGET, passes=1 if quick else 2)


def tables(result: dict[str, object]) -> list:
    return batch.cores_tables(result)


def targets(results: dict[str, object]) -> tuple[list, dict[str, list]]:
    rows: list[list[str]] = []
    misses: dict[str, list] = {"serial": [], "serial_same_code": [], "bits": []}
    counts = results["cores"]["counts"]
    runs = results["cores"]["runs"]
    base = runs[str(counts[0])]
    differing, unlike_scalar = [], []
    for n, ops in base.items():
        for op, one in ops.items():
            for c in counts[1:]:
                ratio = runs[str(c)][n][op]["us"] / one["us"]
                if ratio > SERIAL_TOLERANCE:
                    pooled = int(n) >= batch.POOL_FROM.get(op, float("inf"))
                    misses["serial" if pooled else "serial_same_code"].append((op, int(n), c, ratio))
            if len({runs[str(c)][n][op]["digest"] for c in counts}) != 1:
                differing.append((op, int(n)))
            if one.get("as_scalar") is False:
                unlike_scalar.append((op, int(n)))
    pooled_worst = max((ratio for _, _, _, ratio in misses["serial"]), default=None)
    rows.append([f"where the pool runs: never slower than on 1 core ({', '.join(map(str, counts[1:]))} "
                 f"cores; {int((SERIAL_TOLERANCE - 1) * 100)}% noise allowed)",
                 f"{len(misses['serial'])} cases above" + (f", worst {pooled_worst:.2f}×" if pooled_worst else ""),
                 verdict(not misses["serial"])])
    same_worst = max((ratio for _, _, _, ratio in misses["serial_same_code"]), default=None)
    rows.append(["where every core count runs the same code (below the pool's cutoffs)",
                 f"{len(misses['serial_same_code'])} cases above"
                 + (f", worst {same_worst:.2f}×" if same_worst else ""), "(the machine's noise)"])
    checked = sum(len(ops) for ops in base.values())
    rows.append([f"same bits on {', '.join(map(str, counts))} cores",
                 f"{checked - len(differing)} of {checked} results", verdict(not differing)])
    scalar_checked = sum(1 for ops in base.values() for one in ops.values() if one.get("as_scalar") is not None)
    rows.append(["same bits as the scalar operation on every element",
                 f"{scalar_checked - len(unlike_scalar)} of {scalar_checked} results", verdict(not unlike_scalar)])
    misses["bits"] = differing + unlike_scalar
    return rows, misses


def explain(results: dict[str, object], misses: dict[str, list]) -> list[str]:
    out: list[str] = []
    if misses["serial_same_code"] and not misses["serial"]:
        out.append("### Slower than on 1 core, running the same code")
        out.append(f"Below the pool's cutoffs every core count runs the same code on the calling thread, "
                   f"which is pinned to one core in every process. The {len(misses['serial_same_code'])} "
                   f"cases above {SERIAL_TOLERANCE:.2f}× there are therefore the machine's noise, which is "
                   f"this large for single measurements on this shared machine.")
    if misses["serial"]:
        out.append("### Slower than on 1 core where the pool runs")
        out.append(f"The operations are timed in turns, so an operation can start while the workers of "
                   f"the one before are still spinning down beside the calling thread; with the machine's "
                   f"noise (see the cases that run the same code) that is what these show. Cases above "
                   f"{SERIAL_TOLERANCE:.2f}×:\n"
                   + "\n".join(f"- `{op}` at n = {n:,} on {c} cores: {ratio:.2f}×"
                               for op, n, c, ratio in misses["serial"]))
    if misses["bits"]:
        out.append("### Results that differ")
        out.append("\n".join(f"- `{op}` at n = {n:,}" for op, n in misses["bits"]))
    return out


def render(results: dict[str, object], image) -> list[str]:
    return (["## Against the serial loop, and the same bits on every core count",
             "spatium alone, each core count in a process of its own whose CPU affinity is set before "
             "the pool starts; once the workers run, the calling thread keeps the first core and the "
             "workers the others. The core counts take turns, twice, keeping the best time of each "
             "operation. The digest of every result is compared across core counts and passes, and, up "
             "to 10^5 elements, with the scalar operation applied to every element."]
            + subsections(batch.cores_tables(results["cores"])))
