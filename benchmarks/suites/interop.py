"""The numpy-interop suite of the report: imports from arrays, exports as
views, and round trips numpy -> VecList -> operation -> numpy, beside numpy's
own expressions (benchmarks/interop.py measures them, in a process of their
own and again in one that keeps freed memory); its targets, the explanations
of the misses with the parts of a round trip and their page faults, its
section and its plot.

What it measures is interop.py's; the targets, the explanations, the text
and the plot are changed here.
"""

from __future__ import annotations

import interop
from suites import Options, run_of, scaled, subsections, verdict

NAME, TITLE = "interop", "numpy interop"

# At 10**6 on 16 cores: the least speed-up of a round trip numpy -> VecList ->
# operation -> numpy over numpy's own expression, and of the import from a
# C-contiguous float64 array over numpy's copy of it.
ROUND_TRIP_TARGETS = {"normalize": 5.0, "cross(o)": 5.0, "nearest point: minimum_distance_to(o, 1)": 10.0}
IMPORT_TARGET = 1.0
EXPORT_LIMIT_US = 2.0   # np.asarray(vl), at every n


def measure(options: Options) -> dict[str, object]:
    quick = options.quick
    sizes = [1_000, 100_000, 1_000_000] if quick else interop.SIZES
    return interop.measure(sizes, 2 if quick else interop.ROUNDS, 0.02 if quick else interop.BUDGET)


def tables(result: dict[str, object]) -> list:
    return ([interop.summary(result), *interop.tables(result), *interop.kept_tables(result)]
            + ([interop.perf_table(result)] if result.get("perf") else []))


def targets(results: dict[str, object]) -> tuple[list, list]:
    """The interop targets, scaled by the core count of the run that measured
    them: each miss as (kind, operation, measured, goal)."""
    cores = run_of(results, "interop")["machine"]["cores"]
    result = results["interop"]
    rows_out: list[list[str]] = []
    misses: list = []
    if "1000000" in result["sizes"]:
        rows = interop.by_operation(result, 1_000_000)
        r = rows[interop.CONTIGUOUS]
        speedup, goal = r["numpy_us"] / r["spatium_us"], scaled(IMPORT_TARGET, cores)
        rows_out.append([f"n = 10^6 `VecList(a)` from a C-contiguous float64 array ≥ {goal:g}× numpy's "
                           f"`{r['numpy_expr']}` (1 thread)", f"{speedup:.2f}×", verdict(speedup >= goal)])
        if speedup < goal:
            misses.append((interop.IMPORT, interop.CONTIGUOUS, speedup, goal))
    export = [(int(n), r["spatium_us"]) for n, rows in result["sizes"].items() for r in rows
              if r["operation"] == "np.asarray(vl)"]
    worst_n, worst = max(export, key=lambda e: e[1])
    rows_out.append([f"`np.asarray(vl)` under {EXPORT_LIMIT_US:g} µs at every n",
                       f"worst {worst:.2f} µs (n = {worst_n:,})", verdict(worst < EXPORT_LIMIT_US)])
    if worst >= EXPORT_LIMIT_US:
        misses.append((interop.EXPORT, "np.asarray(vl)", worst, EXPORT_LIMIT_US))
    if "1000000" in result["sizes"]:
        for op, target in ROUND_TRIP_TARGETS.items():
            r = rows[op]
            speedup, goal = r["numpy_us"] / r["spatium_us"], scaled(target, cores)
            rows_out.append([f"n = 10^6 round trip `{op}` ≥ {goal:g}× numpy's `{r['numpy_expr']}`",
                               f"{speedup:.2f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses.append((interop.ROUND_TRIP, op, speedup, goal))
    return rows_out, misses


def explain(results: dict[str, object], misses: list) -> list[str]:
    return ["### numpy interop", explain_misses(results, misses)] if misses else []


def explain_misses(results: dict[str, object], misses: list) -> str:
    """Each interop miss taken apart with the figures of the same run: the
    parts of a round trip timed alone, its page faults, and the same calls in
    the process that keeps freed memory."""
    result = results["interop"]
    rows = interop.by_operation(result, 1_000_000) if "1000000" in result["sizes"] else {}
    kept = result.get("kept_memory", {}).get("sizes", {}).get("1000000")
    kept_rows = {r["operation"]: r for r in kept} if kept else {}

    def ms(us: float) -> str:
        return f"{us / 1e3:,.2f} ms"

    lines = []
    for kind, op, measured, goal in misses:
        if kind == interop.EXPORT:
            times = {int(n): interop.by_operation(result, n)[op]["spatium_us"] for n in result["sizes"]}
            views = {int(n): interop.by_operation(result, n)["memoryview(vl)"]["spatium_us"] for n in result["sizes"]}
            lines.append(f"- `{op}`: {measured:.2f} µs at worst against {goal:g} µs; by n: "
                         + ", ".join(f"{n:,}: {us:.2f}" for n, us in times.items())
                         + ". The buffer itself, `memoryview(vl)`, takes "
                         + ", ".join(f"{us:.2f}" for us in views.values())
                         + " µs: what `np.asarray` adds is numpy's own, its search for the array "
                           "protocols before it takes the buffer.")
            continue
        r = rows[op]
        line = (f"- `{op}`: {measured:.2f}× numpy's `{r['numpy_expr']}` against {goal:g}× (spatium "
                f"{ms(r['spatium_us'])}, numpy {ms(r['numpy_us'])}).")
        imported = rows[interop.CONTIGUOUS]
        rest = 0.0
        if kind == interop.ROUND_TRIP:
            export = rows["np.asarray(vl)"]["spatium_us"] if op != interop.NEAREST else 0.0
            parts = imported["spatium_us"] + r["alone_us"] + export
            line += (f" Its parts, timed in the same turns or the same run: the import `VecList(a)` "
                     f"{ms(imported['spatium_us'])}, the operation on a list that already holds the rows "
                     f"{ms(r['alone_us'])}" + (f", the export {export:.2f} µs" if export else "")
                     + f"; {ms(parts)} together, which would be {r['numpy_us'] / parts:.2f}× numpy.")
            rest = r["spatium_us"] - parts
        line += (f" Page faults per call: {r['spatium_faults']:,.0f}"
                 + (f" (the import alone: {imported['spatium_faults']:,.0f})" if kind == interop.ROUND_TRIP else "")
                 + f", numpy's expression {r['numpy_faults']:,.0f}.")
        if rest > 0.1 * r["spatium_us"] and r["spatium_faults"] >= 1:
            line += (f" The {ms(rest)} beyond the parts comes to {rest / r['spatium_faults']:.1f} µs per "
                     f"fault.")
        k = kept_rows.get(op)
        if k:
            ratio = k["numpy_us"] / k["spatium_us"]
            line += (f" In the process that keeps freed memory: spatium {ms(k['spatium_us'])} with "
                     f"{k['spatium_faults']:,.0f} faults, numpy {ms(k['numpy_us'])} with "
                     f"{k['numpy_faults']:,.0f}: {ratio:.2f}×")
            if ratio >= goal and r["spatium_faults"] > k["spatium_faults"]:
                line += (", which meets the target: the miss is the kernel's faulting in and zeroing the "
                         "pages that the allocator gave back after the call before, not the module's work.")
            elif ratio >= goal:
                line += ", which meets the target: the two processes differ by the machine's noise."
            else:
                line += (f", which misses it too: without page faults the call is bound by its parts, "
                         f"and the import alone takes {imported['spatium_us'] / r['numpy_us']:.0%} of "
                         f"numpy's time.")
        lines.append(line)
    return "\n".join(lines)


def render(results: dict[str, object], image) -> list[str]:
    result = results["interop"]
    cores = run_of(results, "interop")["machine"]["cores"]
    parts = ["## numpy interop",
             f"VecList and numpy's (n, 3) arrays, in a process of its own on all {cores} cores. Imports: "
             "`VecList(x)` reads the array with its own strides and element type, on the pool from 32,768 "
             "rows up, beside numpy's single-thread `x.copy()` of the same array; for float32 numpy's copy "
             "moves half the bytes (the VecList widens to float64), and numpy's `astype(np.float64)`, the "
             "same rows, is shown beside it. Exports: `np.asarray(vl)` and `memoryview(vl)` are read-only "
             "views of the list's storage, no copy, beside numpy's `a.view()` and `memoryview(a)`. Round "
             "trips: `np.asarray(VecList(a).op())` (the nearest-point search returns (index, distance), and "
             "so does numpy's expression) beside numpy's expression on the array; where numpy has several "
             "idiomatic expressions, all of them are timed in the same turns and the fastest is compared "
             "(named in the tables, the others in the notes). `operation alone` is the same operation on a "
             "VecList that already holds the rows, timed in the same turns.",
             "### " + (t := interop.summary(result)).title + "\n\n" + t.markdown(),
             image("interop.png", "interop: speed-up over numpy and export time against n")]
    parts += subsections(interop.tables(result))
    if result.get("kept_memory"):
        parts += ["### Page faults: the same calls with freed memory kept",
                  "glibc's malloc gives large freed blocks back to the kernel: a block above its mmap "
                  "threshold is unmapped when freed, and free memory at the top of its heap is trimmed once "
                  "it passes the trim threshold; both thresholds rise as ever larger blocks are freed (to "
                  "32 MiB and 64 MiB), so whether a call's fresh memory faults depends on what the process "
                  "freed before. A page given back is faulted in, and zeroed by the kernel, when it is written "
                  "again. A round trip holds two blocks of n × 24 bytes at once, the imported list and the "
                  "result, where the operation alone holds one. The imports and round trips run again in a "
                  "second process whose allocator keeps every freed block (up to 32 MiB: at 10^7 elements "
                  "every block still comes fresh from the kernel in both processes)."]
        n = str(interop.KEPT_SIZE)
        kept = result["kept_memory"]["sizes"]
        if n in kept and n in result["sizes"]:
            default = interop.by_operation(result, n)
            cases = []
            for k in kept[n]:
                if k["kind"] != interop.ROUND_TRIP:
                    continue
                d = default[k["operation"]]
                cases.append(f"`{k['operation'].split(': ')[0]}` {d['spatium_us'] / 1e3:,.2f} ms with "
                             f"{d['spatium_faults']:,.0f} faults per call by default, {k['spatium_us'] / 1e3:,.2f} ms "
                             f"with {k['spatium_faults']:,.0f} kept (numpy {d['numpy_us'] / 1e3:,.2f} ms with "
                             f"{d['numpy_faults']:,.0f}, {k['numpy_us'] / 1e3:,.2f} ms with {k['numpy_faults']:,.0f})")
            parts.append(f"At n = {int(n):,}, spatium's round trips: " + "; ".join(cases) + ".")
        parts += subsections(interop.kept_tables(result))
    if result.get("perf"):
        parts += ["### " + (t := interop.perf_table(result)).title + "\n\n" + t.markdown()]
    return parts


def plot(results: dict[str, object], plt, save) -> None:
    """Speed-up over numpy against n of the imports and of the round trips
    (dashed: with freed memory kept), and the exports' µs against n."""
    result = results[NAME]
    sizes = result["sizes"]
    ns = sorted(int(n) for n in sizes)
    kept = result.get("kept_memory", {}).get("sizes", {})
    first = sizes[str(ns[0])]
    fig, (imports, trips, exports) = plt.subplots(1, 3, figsize=(16, 5.5))
    for ax, kind in ((imports, interop.IMPORT), (trips, interop.ROUND_TRIP)):
        for i, op in enumerate(r["operation"] for r in first if r["kind"] == kind):
            rows = [interop.by_operation(result, n)[op] for n in ns]
            ax.plot(ns, [r["numpy_us"] / r["spatium_us"] for r in rows], "o-", color=f"C{i}",
                    label=op.split(": ")[0] + (f" / {rows[0]['numpy_expr']}" if kind == interop.IMPORT else ""))
            if kind == interop.ROUND_TRIP and kept:
                kn = [n for n in ns if str(n) in kept]
                kr = [next(r for r in kept[str(n)] if r["operation"] == op) for n in kn]
                ax.plot(kn, [r["numpy_us"] / r["spatium_us"] for r in kr], "o--", color=f"C{i}", alpha=0.45,
                        label="  the same, freed memory kept")
        ax.axhline(1.0, color="black", linestyle=":", linewidth=1)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("n (elements)")
        ax.grid(which="both", alpha=0.3)
        ax.legend(fontsize=7)
    imports.set_title("VecList(x) against numpy's x.copy() (1 thread)", fontsize=9)
    imports.set_ylabel("numpy's time / spatium's (higher is better for spatium)")
    trips.set_title("np.asarray(VecList(a).op()) against numpy's fastest expression", fontsize=9)
    for op, who, style in (("np.asarray(vl)", "spatium_us", "o-"), ("memoryview(vl)", "spatium_us", "o-"),
                           ("np.asarray(vl)", "numpy_us", "x--"), ("memoryview(vl)", "numpy_us", "x--")):
        rows = [interop.by_operation(result, n)[op] for n in ns]
        exports.plot(ns, [r[who] for r in rows], style, label=op if who == "spatium_us" else f"numpy: {rows[0]['numpy_expr']}")
    exports.axhline(EXPORT_LIMIT_US, color="red", linestyle=":", label=f"limit for np.asarray(vl): {EXPORT_LIMIT_US:g} µs")
    exports.set_xscale("log")
    exports.set_ylim(0, max(EXPORT_LIMIT_US * 1.25, exports.get_ylim()[1]))
    exports.set_title("Exports: views, no copy", fontsize=9)
    exports.set_xlabel("n (elements)")
    exports.set_ylabel("µs per call (lower is better)")
    exports.grid(which="both", alpha=0.3)
    exports.legend(fontsize=7)
    save(fig, "interop.png")
