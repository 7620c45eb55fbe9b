"""The scale suite of the report: ns per element of each whole-list
operation from 10^3 to 10^8 elements (benchmarks/scale.py measures it); its
section and its plot.

What it measures is scale.py's; the report's sizes, text and plot are
changed here.
"""

from __future__ import annotations

import scale
from suites import Options

NAME, TITLE = "scale", "Scale"


def measure(options: Options) -> dict[str, object]:
    sizes = [1_000, 100_000, 1_000_000] if options.quick else scale.SIZES
    return scale.measure(sizes, 2 if options.quick else 7, 0.02)


def tables(result: dict[str, object]) -> list:
    return [scale.table(result)]


def render(results: dict[str, object], image) -> list[str]:
    return ["## Scale", scale.table(results["scale"]).markdown(), image("scale.png", "ns per element")]


def plot(results: dict[str, object], plt, save) -> None:
    """ns per element against n."""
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
