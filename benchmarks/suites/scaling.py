"""The scaling suite of the report: each whole-list operation's speed-up
against the cores it runs on, at 10^7 elements (benchmarks/scaling.py
measures it); its section and its plot.

What it measures is scaling.py's; the report's sizes, text and plot are
changed here.
"""

from __future__ import annotations

import scaling
from suites import Options

NAME, TITLE = "scaling", "Scaling"


def measure(options: Options) -> dict[str, object]:
    return scaling.measure(1_000_000 if options.quick else 10_000_000, 2 if options.quick else 5)


def tables(result: dict[str, object]) -> list:
    return [scaling.table(result)]


def render(results: dict[str, object], image) -> list[str]:
    return ["## Scaling", scaling.table(results["scaling"]).markdown(), image("scaling.png", "speed-up")]


def plot(results: dict[str, object], plt, save) -> None:
    """Speed-up against cores, with the ideal."""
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
