"""Runs every benchmark suite in one run on one machine, prints its tables,
and writes the report: benchmarks/report.md, its plots in benchmarks/plots/
and the raw results in benchmarks/results.json.

    make bench                                  the whole run
    python benchmarks/report.py --quick         small sizes and few rounds, to try it out
    python benchmarks/report.py --from benchmarks/results.json      only rewrite the report
    python benchmarks/report.py --only interop,pickling   those suites alone: their tables and
                                                targets printed, nothing written

This file is the driver: the order of the suites, the report's header, its
targets table and the command line. Everything a suite measures, holds
against a target, explains, writes and draws is its module's in suites/
(see suites/__init__.py for what a suite module defines); a new suite is a
module there and a line in SUITES here.
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import json
import os
import sys

from harness import Table, machine
from suites import Options

HERE = os.path.dirname(os.path.abspath(__file__))

# The suites' modules in suites/, in the order of a whole run and of the
# report's sections.
SUITES = [importlib.import_module(f"suites.{name}") for name in
          ["per_call", "batch", "limits", "cores", "scaling", "scale", "interop", "pickling", "cluster", "threads",
           "profile"]]
BY_NAME = {suite.NAME: suite for suite in SUITES}


def show(tables: list[Table]) -> None:
    if tables:
        print("\n" + "\n\n".join(t.text() for t in tables), flush=True)


def run(suites: list, options: Options) -> dict[str, object]:
    """Each of `suites` measured in turn, in this process's one run."""
    results: dict[str, object] = {"machine": machine(), "date": datetime.date.today().isoformat(),
                                  "quick": options.quick}
    print(describe_machine(results), flush=True)
    for suite in suites:
        results[suite.NAME] = suite.measure(options)
        show(suite.tables(results[suite.NAME]))
    return results


def describe_machine(results: dict[str, object]) -> str:
    m = results["machine"]
    memory = f", {m['memory_gib']:.0f} GiB" if m.get("memory_gib") else ""
    return (f"Machine: {m['cpu']}, {m['cores']} cores available{memory}, {m['arch']}, Linux {m['kernel']}.\n"
            f"Versions: spatium {m['spatium']}, Python {m['python']}, GCC {m['gcc']}, oneTBB {m['onetbb']}, "
            f"PyGLM {m['pyglm']}, numpy {m['numpy']}, " + (f"scipy {m['scipy']}, " if m.get("scipy") else "")
            + f"matplotlib {m['matplotlib']}.")


def present(results: dict[str, object]) -> list:
    """The suites that `results` holds, in the report's order."""
    return [suite for suite in SUITES if suite.NAME in results]


def evaluate(results: dict[str, object]) -> tuple[Table, list[str]]:
    """The targets table of every suite present, and the explanations of
    the missed ones."""
    t = Table("Targets", ["target", "measured", "met"], ["", "", ""])
    why: list[str] = []
    for suite in present(results):
        if hasattr(suite, "targets"):
            rows, misses = suite.targets(results)
            t.rows += rows
            if hasattr(suite, "explain"):
                why += suite.explain(results, misses)
    return t, why


def plot(results: dict[str, object], folder: str) -> dict[str, str]:
    """Every suite's plots into `folder`: their paths by file name."""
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

    for suite in present(results):
        if hasattr(suite, "plot"):
            suite.plot(results, plt, save)
    return files


def header(results: dict[str, object]) -> list[str]:
    """Which run the figures come from: one run on one machine. Results that
    an older report.py merged a suite measured alone into ("alone") say which
    sections came from which run."""
    parts = [
        "# spatium benchmarks",
        f"Written by `make bench` (benchmarks/report.py) from one run of every suite on {results['date']}"
        + (" with `--quick`: small sizes and few rounds, not for comparison." if results.get("quick") else ".")
        + " Raw results: results.json.",
        describe_machine(results),
        "Every comparison is measured in one run: each operation is timed in turns with its "
        "counterparts, several rounds, keeping the best round of each, so that both see the same "
        "machine. Ratios below 1 in the per-call table and above 1 in the batch tables favour spatium.",
    ]
    alone = results.get("alone", {})
    if alone:
        parts[1] = parts[1].replace("from one run of every suite", "from one run")
        parts.append("Not every section comes from that run: these were measured each in a run of its own, and "
                     "their targets are judged by that run's machine:\n"
                     + "\n".join(f"- {BY_NAME[name].TITLE}, on {run['date']}"
                                 + (" with `--quick`" if run["quick"] else "") + ". "
                                 + describe_machine(run).replace("\n", " ") for name, run in alone.items()))
    return parts


def render(results: dict[str, object], folder: str) -> str:
    files = plot(results, os.path.join(folder, "plots"))

    def image(name: str, alt: str) -> str:
        return f"![{alt}]({os.path.relpath(files[name], folder)})"

    targets, why = evaluate(results)
    parts = header(results) + ["## Targets", targets.markdown()]
    if why:
        parts += ["## Why the missed targets are missed"] + why
    for suite in present(results):
        parts += suite.render(results, image)
    return "\n\n".join(parts) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few rounds")
    parser.add_argument("--from", dest="source", help="rewrite the report from saved results")
    parser.add_argument("--out", default=HERE, help="folder of the report (default: benchmarks/)")
    parser.add_argument("--only", type=lambda s: s.split(","),
                        help="measure these suites alone (of " + ", ".join(BY_NAME) + ") and print their "
                             "tables and targets; writes nothing, the report being of one whole run")
    args = parser.parse_args()
    if args.source and args.only:
        parser.error("--from rewrites the report without measuring; --only measures suites alone")
    if args.only:
        unknown = [name for name in args.only if name not in BY_NAME]
        if unknown:
            parser.error(f"no such suite: {', '.join(unknown)} (there are {', '.join(BY_NAME)})")
        results = run([BY_NAME[name] for name in args.only], Options(quick=args.quick))
        print("\n" + evaluate(results)[0].text())
        return
    if args.source:
        with open(args.source) as f:
            results = json.load(f)
    else:
        results = run(SUITES, Options(quick=args.quick))
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(results, f, indent=1)
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(render(results, args.out))
    print("\n" + evaluate(results)[0].text())
    print(f"\nreport: {os.path.join(args.out, 'report.md')}", file=sys.stderr)


if __name__ == "__main__":
    main()
