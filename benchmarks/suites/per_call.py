"""The per-call suite of the report: spatium's scalar operations beside
PyGLM's and the interpreter's floor (benchmarks/per_call.py), and beside the
build before whole-list work released the interpreter (benchmarks/ab.py's
per_call suite); their targets, the explanations of the misses (with the
profiles' instruction counts) and the plot. The operations themselves are
per_call.py's; what is held against them is here.
"""

from __future__ import annotations

import ab
import per_call
from suites import Options, verdict

NAME, TITLE = "per_call", "Per call"

# The largest ratio spatium / PyGLM.
PER_CALL_TARGETS = {
    "v + w": 0.8, "v - w": 0.8, "v * 2.0": 0.8, "2.0 * v": 0.8, "v / 2.0": 0.8, "-v": 0.8,
    "v.dot(w)": 0.6, "v.cross(w)": 0.6, "v.distance_to(w)": 0.6,
    "v.normalize()": 0.9, "q.rotate(v)": 0.9,
    "Vec3d(1.0, 2.0, 3.0)": 0.5,
    "v == w": 1.0, "hash(v)": 1.0, "v.x": 1.0, "v[1]": 1.0,
}
# Per call against the build before whole-list work released the
# interpreter (BEFORE_THREADS), both loaded in this process: the most the
# median of the alternating rounds' ratios may be, every operation.
PER_CALL_BEFORE_LIMIT = 1.0
FLOOR_TARGET = 1.3
# The last commit before whole-list work released the interpreter and the
# in-use marker learned about other threads: the per-call cost to hold.
BEFORE_THREADS = "c582638"


def measure(options: Options) -> dict[str, object]:
    rounds, number = (5, 20_000) if options.quick else (per_call.ROUNDS, per_call.NUMBER)
    result = per_call.measure(rounds, number)
    try:
        result["against_before"] = ab.per_call_against(BEFORE_THREADS, rounds, number)
    except SystemExit as e:  # no git or no build tools here: said in the report
        result["against_before"] = {"missing": str(e)}
    return result


def tables(result: dict[str, object]) -> list:
    before = result.get("against_before") or {}
    return [per_call.table(result)] + ([ab.per_call_table(before)] if "rows" in before else [])


def targets(results: dict[str, object]) -> tuple[list, dict[str, list]]:
    rows: list[list[str]] = []
    misses: dict[str, list] = {"per_call": [], "per_call_before": [], "floor": []}
    by_op = {r["operation"]: r for r in results["per_call"]["rows"]}
    for op, target in PER_CALL_TARGETS.items():
        r = by_op[op]
        ratio = r["spatium"] / r["peer"]
        rows.append([f"per call `{op}` ≤ {target}× PyGLM", f"{ratio:.2f}×", verdict(ratio <= target)])
        if ratio > target:
            misses["per_call"].append((op, ratio, target))
    before = results["per_call"].get("against_before") or {}
    if "rows" in before:
        for r in before["rows"]:
            ratio = r["median_ratio"]
            rows.append([f"per call `{r['operation']}` ≤ {PER_CALL_BEFORE_LIMIT:g}× the build before the "
                         f"threads work (`{before['against']}`, median of {before['rounds']} alternating rounds)",
                         f"{ratio:.2f}×", verdict(ratio <= PER_CALL_BEFORE_LIMIT)])
            if ratio > PER_CALL_BEFORE_LIMIT:
                misses["per_call_before"].append((r["operation"], ratio, max(r["ratios"])))
    else:
        rows.append([f"per call ≤ {PER_CALL_BEFORE_LIMIT:g}× the build before the threads work",
                     f"not measured: {before.get('missing', 'no such run')}", "(not measured)"])
    for r in results["per_call"]["rows"]:
        if r["floor"]:
            ratio = r["spatium"] / r["floor"]
            rows.append([f"per call `{r['operation']}` ≤ {FLOOR_TARGET}× `{r['floor_name']}`",
                         f"{ratio:.2f}×", verdict(ratio <= FLOOR_TARGET)])
            if ratio > FLOOR_TARGET:
                misses["floor"].append((r["operation"], r["floor_name"], ratio))
    return rows, misses


def explain(results: dict[str, object], misses: dict[str, list]) -> list[str]:
    out: list[str] = []
    cg = (results.get("profile") or {}).get("callgrind") or {}
    calls = {r["operation"]: r for r in results["per_call"]["rows"]}

    def own(counts: dict[str, float], module: str) -> float:
        return counts.get(module, 0.0)

    if misses["per_call"]:
        out.append("### Per call against PyGLM")
        out.append("Most instructions of a per-call operation are the interpreter's, not either module's: "
                   "the loop, the dispatch to the type's slot or method, and allocating and freeing the "
                   "result object. The callgrind table in Profiles counts them per iteration, by shared "
                   "object; instruction counts repeat exactly, where times on this machine do not.")
        lines = []
        for op, ratio, target in misses["per_call"]:
            r = calls[op]
            line = f"- `{op}`: {ratio:.2f}× PyGLM's time against a target of {target}×."
            ours, theirs = cg.get(op), cg.get(f"PyGLM: {r['peer_stmt']}")
            if ours and theirs:
                total, peer_total = sum(ours.values()), sum(theirs.values())
                mine = own(ours, "spatium")
                outside = total - mine
                line += (f" Per iteration spatium takes {total:,.0f} instructions, {mine:,.0f} of them in "
                         f"its own code; PyGLM {peer_total:,.0f}, {own(theirs, 'PyGLM'):,.0f} in its own "
                         f"({total / peer_total:.2f}×).")
                if outside / peer_total > target:
                    line += (f" The rest of spatium's call, {outside:,.0f} instructions in the interpreter "
                             f"and the C library, is already {outside / peer_total:.2f} of PyGLM's whole "
                             f"call, so no work saved inside the module can reach {target}×.")
                else:
                    needed = target * peer_total - outside
                    line += (f" Outside spatium's code its call takes {outside:,.0f} instructions "
                             f"({outside / peer_total:.2f} of PyGLM's whole call); to reach {target}× by "
                             f"instructions its own part would have to shrink from {mine:,.0f} to "
                             f"{max(needed, 0):,.0f} (PyGLM's own part: {own(theirs, 'PyGLM'):,.0f}).")
                floor = cg.get(f"floor: {r['floor_name']}") if r["floor_name"] else None
                if floor:
                    line += (f" The built-in `{r['floor_name']}` takes {sum(floor.values()):,.0f} "
                             f"({sum(floor.values()) / peer_total:.2f} of PyGLM's).")
            lines.append(line)
        out.append("\n".join(lines))
    if misses["per_call_before"]:
        before = results["per_call"]["against_before"]
        out.append(f"### Per call against the build before the threads work (`{before['against']}`)")
        out.append("Both builds are timed in the same process, in turns, so the machine's drift reaches both; "
                   "what is left between rounds is its noise, which the worst round shows. The callgrind "
                   "table in Profiles counts this build's instructions.")
        out.append("\n".join(f"- `{op}`: median {ratio:.2f}× (worst round {worst:.2f}×) against "
                             f"{PER_CALL_BEFORE_LIMIT:g}×." for op, ratio, worst in misses["per_call_before"]))
    if misses["floor"]:
        out.append("### Per call against the interpreter's floor")
        lines = []
        for op, floor, ratio in misses["floor"]:
            why = {
                "float * float": "the interpreter runs `float * float` inline, as a specialised "
                                 "instruction with its result from a free list; no call through a type "
                                 "slot, which every extension type needs, can come near it",
                "complex.conjugate()": "the built-in takes the interpreter's specialised path for a method "
                                       "of a built-in type and a free-listed result",
            }.get(floor, "the built-in type keeps a per-thread free list of its objects, which a module "
                         "type cannot do safely (a static free list breaks without the global lock and "
                         "across interpreters)")
            line = f"- `{op}`: {ratio:.2f}× `{floor}`: {why}."
            ours, base = cg.get(op), cg.get(f"floor: {floor}")
            if ours and base:
                line += (f" Per iteration: {sum(ours.values()):,.0f} instructions against "
                         f"{sum(base.values()):,.0f}, {own(ours, 'spatium'):,.0f} of them in spatium's code.")
            lines.append(line)
        out.append("\n".join(lines))
    return out


def render(results: dict[str, object], image) -> list[str]:
    parts = ["## Per call", per_call.table(results["per_call"]).markdown(),
             image("per_call.png", "ns per call")]
    before = results["per_call"].get("against_before") or {}
    if "rows" in before:
        parts += ["The same operations beside the build before whole-list work released the interpreter "
                  f"(`{before['against']}`), both modules loaded into one process and timed in turns:",
                  ab.per_call_table(before).markdown()]
    return parts


def plot(results: dict[str, object], plt, save) -> None:
    """Bars of ns per call: spatium, PyGLM, the interpreter's floor."""
    rows = [r for r in results["per_call"]["rows"] if r["peer"] and r["operation"] != "AngleRadians(x).sin()"]
    fig, ax = plt.subplots(figsize=(8, 0.42 * len(rows) + 1.2))
    ys = range(len(rows))
    h = 0.27
    ax.barh([y - h for y in ys], [r["spatium"] for r in rows], h, label="spatium")
    ax.barh(list(ys), [r["peer"] for r in rows], h, label="PyGLM")
    ax.barh([y + h for y in ys], [r["floor"] or 0 for r in rows], h, label="interpreter floor", color="0.6")
    ax.set_yticks(list(ys), [r["operation"] for r in rows])
    ax.invert_yaxis()
    ax.set_xlabel("ns per call (lower is better)")
    ax.legend(loc="best")
    ax.grid(axis="x", alpha=0.3)
    save(fig, "per_call.png")
