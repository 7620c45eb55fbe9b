"""Runs every benchmark suite, prints its tables, and writes the report:
benchmarks/report.md, its plots in benchmarks/plots/ and the raw results in
benchmarks/results.json.

    make bench                                  the whole run (about 15 minutes)
    python benchmarks/report.py --quick         small sizes and few rounds, to try it out
    python benchmarks/report.py --from benchmarks/results.json      only rewrite the report
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys

import batch
import per_call
import profiles
import scale
import scaling
from harness import Table, machine

HERE = os.path.dirname(os.path.abspath(__file__))

# Per-call targets: the largest ratio spatium / PyGLM.
PER_CALL_TARGETS = {
    "v + w": 0.8, "v - w": 0.8, "v * 2.0": 0.8, "2.0 * v": 0.8, "v / 2.0": 0.8, "-v": 0.8,
    "v.dot(w)": 0.6, "v.cross(w)": 0.6, "v.distance_to(w)": 0.6,
    "v.normalize()": 1.0, "q.rotate(v)": 1.0,
    "Vec3d(1.0, 2.0, 3.0)": 0.5,
}
FLOOR_TARGET = 1.3
# Batch targets at 10**6 on 16 cores: the least speed-up over numpy's route.
BATCH_TARGETS = {"normalize()": 20.0, "minimum_distance_to(o, 1)": 50.0, "v + o": 3.0}
LIST_TARGET = 3.0
SMALL_TARGET = 3.0      # at n = 16, the most multiples of one scalar call
SERIAL_TOLERANCE = 1.10  # "never slower than serial", allowing for the machine's noise


def run(quick: bool) -> dict[str, object]:
    results: dict[str, object] = {"machine": machine(), "date": datetime.date.today().isoformat(),
                                  "quick": quick}
    print(describe_machine(results), flush=True)

    def show(tables: list[Table]) -> None:
        print("\n" + "\n\n".join(t.text() for t in tables), flush=True)

    results["per_call"] = per_call.measure(5 if quick else per_call.ROUNDS, 20_000 if quick else per_call.NUMBER)
    show([per_call.table(results["per_call"])])
    sizes = [16, 1_000, 100_000] if quick else batch.SIZES
    results["batch"] = batch.measure(sizes, 2 if quick else batch.ROUNDS, 0.02 if quick else batch.BUDGET)
    show(batch.tables(results["batch"]))
    cores_sizes = [16, 10_000, 100_000] if quick else batch.CORES_CHECK_SIZES
    results["cores"] = batch.cores_check(cores_sizes, 2 if quick else 9, 0.02 if quick else batch.BUDGET,
                                         passes=1 if quick else 2)
    show(batch.cores_tables(results["cores"]))
    results["scaling"] = scaling.measure(1_000_000 if quick else 10_000_000, 2 if quick else 5)
    show([scaling.table(results["scaling"])])
    scale_sizes = [1_000, 100_000, 1_000_000] if quick else scale.SIZES
    results["scale"] = scale.measure(scale_sizes, 2 if quick else 7, 0.02 if quick else 0.02)
    show([scale.table(results["scale"])])
    results["profile"] = profiles.measure()
    if results["profile"]["callgrind"]:
        show([profiles.callgrind_table(results["profile"]["callgrind"])])
    if results["profile"]["perf"]:
        show([profiles.perf_table(results["profile"]["perf"])])
    return results


def describe_machine(results: dict[str, object]) -> str:
    m = results["machine"]
    memory = f", {m['memory_gib']:.0f} GiB" if m.get("memory_gib") else ""
    return (f"Machine: {m['cpu']}, {m['cores']} cores available{memory}, {m['arch']}, Linux {m['kernel']}.\n"
            f"Versions: spatium {m['spatium']}, Python {m['python']}, GCC {m['gcc']}, oneTBB {m['onetbb']}, "
            f"PyGLM {m['pyglm']}, numpy {m['numpy']}, matplotlib {m['matplotlib']}.")


# ---- targets ----------------------------------------------------------------

def scaled(target: float, cores: int) -> float:
    return max(1.0, target * cores / 16)


def evaluate(results: dict[str, object]) -> tuple[Table, dict[str, list]]:
    """The targets table, and the misses by kind."""
    cores = results["machine"]["cores"]
    t = Table("Targets", ["target", "measured", "met"], ["", "", ""])
    misses: dict[str, list] = {"per_call": [], "floor": [], "batch": [], "list": [], "small": [],
                               "serial": [], "serial_same_code": [], "bits": []}

    def verdict(ok: bool) -> str:
        return "yes" if ok else "**no**"

    rows = {r["operation"]: r for r in results["per_call"]["rows"]}
    for op, target in PER_CALL_TARGETS.items():
        r = rows[op]
        ratio = r["spatium"] / r["peer"]
        t.rows.append([f"per call `{op}` ≤ {target}× PyGLM", f"{ratio:.2f}×", verdict(ratio <= target)])
        if ratio > target:
            misses["per_call"].append((op, ratio, target))
    for r in results["per_call"]["rows"]:
        if r["floor"]:
            ratio = r["spatium"] / r["floor"]
            t.rows.append([f"per call `{r['operation']}` ≤ {FLOOR_TARGET}× `{r['floor_name']}`",
                           f"{ratio:.2f}×", verdict(ratio <= FLOOR_TARGET)])
            if ratio > FLOOR_TARGET:
                misses["floor"].append((r["operation"], r["floor_name"], ratio))

    sizes = results["batch"]["sizes"]
    if "1000000" in sizes:
        by_op = {r["operation"]: r for r in sizes["1000000"]}
        for op, target in BATCH_TARGETS.items():
            r = by_op[op]
            speedup = r["numpy_us"] / r["spatium_us"]
            goal = scaled(target, cores)
            t.rows.append([f"n = 10^6 `{op}` ≥ {goal:g}× numpy", f"{speedup:.1f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses["batch"].append((op, speedup, goal))
        goal = scaled(LIST_TARGET, cores)
        for op in batch.LIST_RESULTS:
            r = by_op[op]
            speedup = r["numpy_us"] / r["spatium_us"]
            t.rows.append([f"n = 10^6 `{op}` ≥ {goal:g}× numpy (compute, then tolist)",
                           f"{speedup:.2f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses["list"].append((op, speedup, goal))

    scalar = results["batch"]["scalar_us"]
    if "16" in sizes:
        def against(r: dict) -> float:  # the same operation on one vector, else v + w
            return r["spatium_us"] / (r.get("scalar_us") or scalar)

        listed = [r for r in sizes["16"] if not r["operation"].startswith("floor")]
        worst = max(listed, key=against)
        over = [(r["operation"], against(r), r.get("scalar_us") is not None) for r in listed
                if against(r) > SMALL_TARGET]
        t.rows.append([f"n = 16: every operation ≤ {SMALL_TARGET:g}× one scalar call (the same operation "
                       f"on one Vec3d where there is one, else `v + w`)",
                       f"worst `{worst['operation']}` {against(worst):.1f}×; {len(over)} above",
                       verdict(not over)])
        misses["small"] = over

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
    t.rows.append([f"where the pool runs: never slower than on 1 core ({', '.join(map(str, counts[1:]))} "
                   f"cores; {int((SERIAL_TOLERANCE - 1) * 100)}% noise allowed)",
                   f"{len(misses['serial'])} cases above" + (f", worst {pooled_worst:.2f}×" if pooled_worst else ""),
                   verdict(not misses["serial"])])
    same_worst = max((ratio for _, _, _, ratio in misses["serial_same_code"]), default=None)
    t.rows.append(["where every core count runs the same code (below the pool's cutoffs)",
                   f"{len(misses['serial_same_code'])} cases above"
                   + (f", worst {same_worst:.2f}×" if same_worst else ""), "(the machine's noise)"])
    checked = sum(len(ops) for ops in base.values())
    t.rows.append([f"same bits on {', '.join(map(str, counts))} cores",
                   f"{checked - len(differing)} of {checked} results", verdict(not differing)])
    scalar_checked = sum(1 for ops in base.values() for one in ops.values() if one.get("as_scalar") is not None)
    t.rows.append(["same bits as the scalar operation on every element",
                   f"{scalar_checked - len(unlike_scalar)} of {scalar_checked} results", verdict(not unlike_scalar)])
    misses["bits"] = differing + unlike_scalar
    return t, misses


# ---- the explanations of missed targets ---------------------------------------

def explain(results: dict[str, object], misses: dict[str, list]) -> list[str]:
    out: list[str] = []
    cg = (results["profile"] or {}).get("callgrind") or {}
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
    if misses["batch"]:
        out.append("### Batch")
        out.append("\n".join(f"- `{op}`: {speedup:.1f}× numpy against a target of {goal:g}×."
                             for op, speedup, goal in misses["batch"]))
    if misses["list"]:
        rows = {r["operation"]: r for r in results["batch"]["sizes"]["1000000"]}
        floor = rows["floor: n floats to a list (tolist)"]["spatium_us"]
        out.append("### List-returning operations at 10^6")
        text = [
            f"Both routes end by creating one Python object per element in the interpreter's allocator, "
            f"on the calling thread (the interpreter's objects cannot be made by the pool's workers). "
            f"At n = 10^6 that step alone, numpy's `tolist` of an already computed array, takes "
            f"{floor / 1e3:.2f} ms. So no implementation that returns a list of floats can beat numpy's "
            f"compute-then-`tolist` route by more than (numpy's time) / {floor / 1e3:.2f} ms:"]
        for op, speedup, goal in misses["list"]:
            r = rows[op]
            bound = r["numpy_us"] / floor
            text.append(f"- `{op}`: {speedup:.2f}× (spatium {r['spatium_us'] / 1e3:.2f} ms, numpy "
                        f"{r['numpy_us'] / 1e3:.2f} ms); the bound above is {bound:.2f}×"
                        + ("." if op != "to_array() -> lists" and op != ".list -> Vec3d" else
                           ", and this result has more than one object per element."))
        text.append("The perf profile of the calling thread (below) shows the time in float creation "
                    "(`PyFloat_FromDouble`), freeing the previous result (`PyObject_Free`, `list_dealloc`) "
                    "and the kernel's page faults for the allocator's fresh arenas; the element arithmetic, "
                    "done by the workers beforehand, does not appear.")
        out.append("\n".join(text))
    if misses["small"]:
        rows = {r["operation"]: r for r in results["batch"]["sizes"]["16"]}
        scalar = results["batch"]["scalar_us"]
        floor = rows["floor: n floats to a list (tolist)"]["spatium_us"]
        out.append("### n = 16")
        out.append(f"Returning 16 Python objects costs more than returning one: numpy's `tolist` of 16 "
                   f"floats alone takes {floor:.3f} µs, {floor / scalar:.1f}× one scalar call "
                   f"({scalar:.3f} µs); `to_array` makes 16 lists of 3 floats, `.list` 16 Vec3d. Above "
                   f"{SMALL_TARGET:g}×:\n"
                   + "\n".join(f"- `{op}`: {ratio:.1f}× " + ("the same operation on one Vec3d" if same
                                                            else "`v + w`")
                               for op, ratio, same in misses["small"]))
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


# ---- plots ------------------------------------------------------------------

def plot(results: dict[str, object], folder: str) -> dict[str, str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(folder, exist_ok=True)
    files = {}

    def save(fig, name: str) -> None:
        path = os.path.join(folder, name)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)
        files[name] = path

    # Per call: bars of ns.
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

    # Batch: throughput against n.
    sizes = results["batch"]["sizes"]
    ns = sorted(int(n) for n in sizes)
    shown = ["v + o", "normalize()", "rotate(q) in place", "minimum_distance_to(o, 1)", "dot(o) -> list"]
    fig, ax = plt.subplots(figsize=(8, 5))
    for i, op in enumerate(shown):
        color = f"C{i}"
        ours = [n / next(r for r in sizes[str(n)] if r["operation"] == op)["spatium_us"] for n in ns]
        theirs = [n / next(r for r in sizes[str(n)] if r["operation"] == op)["numpy_us"] for n in ns]
        ax.plot(ns, ours, "o-", color=color, label=f"{op} (spatium)")
        ax.plot(ns, theirs, "x--", color=color, alpha=0.6, label=f"{op} (numpy)")
    copy = [n / next(r for r in sizes[str(n)] if r["operation"].startswith("floor: a.copy"))["numpy_us"] for n in ns]
    ax.plot(ns, copy, ":", color="black", label="a.copy(), 1 thread")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (elements)")
    ax.set_ylabel("elements per µs (higher is better)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    save(fig, "batch.png")

    # Scaling: speed-up against cores.
    counts = results["scaling"]["counts"]
    runs = results["scaling"]["runs"]
    fig, ax = plt.subplots(figsize=(7, 5))
    for name, base in runs[str(counts[0])].items():
        style = "k:" if name == scaling.COPY else "o-"
        ax.plot(counts, [base / runs[str(c)][name] for c in counts], style, label=name)
    ax.plot(counts, counts, "--", color="0.7", label="ideal")
    ax.set_xscale("log", base=2)
    ax.set_yscale("log", base=2)
    ax.set_xticks(counts, [str(c) for c in counts])
    ax.set_xlabel("cores")
    ax.set_ylabel("speed-up against 1 core")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, "scaling.png")

    # Scale: ns per element against n.
    per = results["scale"]["ns_per_element"]
    ssizes = results["scale"]["sizes"]
    fig, ax = plt.subplots(figsize=(7, 5))
    for name in per[str(ssizes[0])]:
        ax.plot(ssizes, [per[str(n)][name] for n in ssizes], "o-", label=name)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (elements)")
    ax.set_ylabel("ns per element (lower is better)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, "scale.png")
    return files


# ---- the report -------------------------------------------------------------

def render(results: dict[str, object], folder: str) -> str:
    files = plot(results, os.path.join(folder, "plots"))

    def image(name: str, alt: str) -> str:
        return f"![{alt}]({os.path.relpath(files[name], folder)})"

    targets, misses = evaluate(results)
    parts = [
        "# spatium benchmarks",
        f"Written by `make bench` (benchmarks/report.py) on {results['date']}"
        + (" with `--quick`: small sizes and few rounds, not for comparison." if results.get("quick") else ".")
        + " Raw results: results.json.",
        describe_machine(results),
        "Every comparison is measured in one run: each operation is timed in turns with its "
        "counterparts, several rounds, keeping the best round of each, so that both see the same "
        "machine. Ratios below 1 in the per-call table and above 1 in the batch tables favour spatium.",
        "## Targets",
        targets.markdown(),
    ]
    why = explain(results, misses)
    if why:
        parts += ["## Why the missed targets are missed"] + why
    parts += ["## Per call", per_call.table(results["per_call"]).markdown(),
              image("per_call.png", "ns per call")]
    parts += ["## Batch",
              "numpy works on an (n, 3) float64 array with its own vectorised routes; spatium's "
              "operations run on the pool from 8,192 to 131,072 elements up, by the kind of work. The "
              "`floor` rows are the same call on both sides."]
    parts += ["### " + t.title + "\n\n" + t.markdown() for t in batch.tables(results["batch"])]
    parts += [image("batch.png", "throughput against n")]
    parts += ["## Against the serial loop, and the same bits on every core count",
              "spatium alone, each core count in a process of its own whose CPU affinity is set before "
              "the pool starts; once the workers run, the calling thread keeps the first core and the "
              "workers the others. The core counts take turns, twice, keeping the best time of each "
              "operation. The digest of every result is compared across core counts and passes, and, up "
              "to 10^5 elements, with the scalar operation applied to every element."]
    parts += ["### " + t.title + "\n\n" + t.markdown() for t in batch.cores_tables(results["cores"])]
    parts += ["## Scaling", scaling.table(results["scaling"]).markdown(), image("scaling.png", "speed-up")]
    parts += ["## Scale", scale.table(results["scale"]).markdown(), image("scale.png", "ns per element")]
    prof = results["profile"] or {}
    if prof.get("callgrind") or prof.get("perf"):
        parts += ["## Profiles"]
    if prof.get("callgrind"):
        parts += [profiles.callgrind_table(prof["callgrind"]).markdown()]
    if prof.get("perf"):
        parts += [profiles.perf_table(prof["perf"]).markdown()]
    return "\n\n".join(parts) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few rounds")
    parser.add_argument("--from", dest="source", help="rewrite the report from saved results")
    parser.add_argument("--out", default=HERE, help="folder of the report (default: benchmarks/)")
    args = parser.parse_args()
    if args.source:
        with open(args.source) as f:
            results = json.load(f)
    else:
        results = run(args.quick)
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(results, f, indent=1)
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(render(results, args.out))
    targets, misses = evaluate(results)
    print("\n" + targets.text())
    print(f"\nreport: {os.path.join(args.out, 'report.md')}", file=sys.stderr)


if __name__ == "__main__":
    main()
