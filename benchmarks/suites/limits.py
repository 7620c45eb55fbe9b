"""The limits suite of the report: each map and the nearest-element search
against the machine's memory bandwidth, a C reference built for it
(benchmarks/limits.py and reference.c measure them); its targets, with the
comparison with numexpr over the batch suite's sizes and this one's, and the
plot. The goals' values are limits.py's, beside what they measure.

What it measures, and the goals' values, are limits.py's; the rows of the
targets table, the text and the plot are changed here.
"""

from __future__ import annotations

import limits
from suites import Options, subsections

NAME, TITLE = "limits", "Against the memory bandwidth"


def measure(options: Options) -> dict[str, object]:
    quick = options.quick
    return limits.measure([1_000_000, 10_000_000] if quick else limits.SIZES, 2 if quick else limits.ROUNDS)


def tables(result: dict[str, object]) -> list:
    return limits.tables(result)


def targets(results: dict[str, object]) -> tuple[list, dict[str, list]]:
    return numexpr_rows(results) + limits_rows(results[NAME]), {}


def numexpr_rows(results: dict[str, object]) -> list[list[str]]:
    """Ahead of numexpr on every map where both were measured: the batch
    tables from 10^6, the limits suite's sizes."""
    ratios = []
    for n, rows in (results.get("batch") or {"sizes": {}})["sizes"].items():
        ratios += [(r["operation"], int(n), r["numexpr_us"] / r["spatium_us"]) for r in rows if r.get("numexpr_us")]
    for n, rows in results["limits"]["sizes"].items():
        ours = {r["operation"]: r["us"] for r in rows}
        ratios += [(r["operation"][len(limits.PEER):], int(n), r["us"] / ours[r["operation"][len(limits.PEER):]])
                   for r in rows if r["operation"].startswith(limits.PEER)]
    if not ratios:
        return []
    behind = [(op, n, ratio) for op, n, ratio in ratios if ratio <= 1]
    worst = min(ratios, key=lambda x: x[2])
    return [["every map ahead of numexpr on as many threads (10^6 to 10^8)",
             f"{len(ratios) - len(behind)} of {len(ratios)} ahead; the least, `{worst[0]}` at n = "
             f"{worst[1]:,}: numexpr's time {worst[2]:.2f}× spatium's"
             + "".join(f"; behind: `{op}` at {n:,}" for op, n, _ in behind),
             "yes" if not behind else "**no**"]]


def limits_rows(result: dict[str, object]) -> list[list[str]]:
    """The bandwidth and round-trip goals of the limits suite."""
    t: list[list[str]] = []
    for n, rows in result["sizes"].items():
        if int(n) < 10_000_000:
            continue
        gbps = {r["operation"]: r["gbps"] for r in rows}
        if limits.C_COPY not in gbps:  # results from before the C reference
            continue
        ops = [r for r in rows if r["operation"] in limits.MAPS + (limits.SEARCH,)]
        share = {r["operation"]: r["gbps"] / gbps[limits.bound_of(r["operation"])] for r in ops}
        worst = min(share, key=share.__getitem__)
        below = [op for op, f in share.items() if f < limits.TARGET]
        t.append([f"n = {int(n):,}: every map ≥ {limits.TARGET:g} of the C copy, the search of the C read pass",
                  f"least `{worst}` {share[worst]:.2f}" +
                  (f"; below: {', '.join(f'`{op}` {share[op]:.2f}' for op in below)}" if below else ""),
                  "yes" if not below else "**no**"])
    for n, rows in result["sizes"].items():
        times = {r["operation"]: r["us"] for r in rows}
        if int(n) > 10_000_000 or not all(c in times for c in limits.COPIES):
            continue
        ratio = times[limits.COPIES[0]] / times[limits.COPIES[1]]
        t.append([f"n = {int(n):,}: `VecList(vl)` within {limits.COPY_TARGET:g}× of `copy.copy(vl)`",
                  f"{ratio:.2f}×", "yes" if ratio <= limits.COPY_TARGET else "**no**"])
    rt = result.get("round_trip")
    if rt:
        ratio = rt["numpy_us"] / rt["spatium_us"]
        t.append([f"n = {rt['n']:,}: numpy → VecList → normalize → numpy ≥ {limits.ROUND_TRIP_TARGET:g}× "
                  "numpy's expression", f"{ratio:.1f}×", "yes" if ratio >= limits.ROUND_TRIP_TARGET else "**no**"])
    return t


def render(results: dict[str, object], image) -> list[str]:
    return (["## Against the memory bandwidth",
             "Each map reads and writes 24 bytes per element, the nearest-element search reads 24. The "
             "bound is a C reference built for this machine (benchmarks/reference.c): a copy of the "
             "array into one that is already mapped, on persistent threads, as many as the pool has, "
             "taking 512 KiB chunks from a shared counter, with non-temporal stores, and for the search a "
             "read pass on the same threads. Beside it the older figure, numpy's `np.copyto` shared out "
             "over as many Python threads (which release the interpreter), the same copy into a new "
             "array, whose pages the kernel maps and zeroes on first touch, and numpy's single-thread "
             "copy. All in one process, timed in turns (benchmarks/limits.py)."]
            + subsections(limits.tables(results["limits"]))
            + [image("limits.png", "share of the C reference's bandwidth")])


def plot(results: dict[str, object], plt, save) -> None:
    """Bars of each map's bandwidth as a share of the C copy's (the search's
    of the C read pass's), one group per size, with the goal."""
    result = results[NAME]
    sizes = [n for n, rows in result["sizes"].items() if any(r["operation"] == limits.C_COPY for r in rows)]
    if not sizes:
        return
    ops = list(limits.MAPS) + [limits.SEARCH]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.8 / len(sizes)
    for k, n in enumerate(sizes):
        gbps = {r["operation"]: r["gbps"] for r in result["sizes"][n]}
        shares = [gbps[op] / gbps[limits.bound_of(op)] if op in gbps else 0 for op in ops]
        ax.bar([i + (k - (len(sizes) - 1) / 2) * width for i in range(len(ops))], shares, width,
               label=f"n = {int(n):,}")
    ax.axhline(limits.TARGET, color="black", linestyle="--", linewidth=1, label=f"goal {limits.TARGET:g}")
    ax.set_xticks(range(len(ops)), ops, rotation=20, ha="right", fontsize=8)
    ax.set_ylabel("share of the C reference's GB/s")
    ax.set_ylim(0, 1.2)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=8)
    save(fig, "limits.png")
