"""The benchmark report's suites: one module each, which holds everything the
report knows of its suite, and the little they share.

A suite module names the key of its results in results.json (NAME) and its
section's title (TITLE), and defines

- measure(options) -> result: the suite's run (options.quick: small sizes
  and few rounds), by the measurement module it drives;
- tables(result) -> [Table]: what a run prints as it goes;
- render(results, image) -> [markdown]: its section of the report, where
  image(file, alt) links one of its plots;

and where it has them

- targets(results) -> (rows, misses): its rows of the report's targets table
  ([target, measured, met]) and its missed targets, in a form of its own;
- explain(results, misses) -> [markdown]: why those targets are missed, with
  the same run's figures;
- plot(results, plt, save): its figures, each drawn with matplotlib's `plt`
  and passed to save(figure, file).

Each of these takes the whole results, since a suite may read another's
figures (the per-call explanations cite the profiles). The driver,
benchmarks/report.py, runs them in the order of its list. Adding a suite is
a module here and one line in that list; what one suite measures, targets or
draws is changed in its module alone. Only what several suites use belongs
in this file.
"""

from __future__ import annotations

from dataclasses import dataclass

from harness import Table


@dataclass
class Options:
    """How a suite is measured: `quick` for small sizes and few rounds."""

    quick: bool = False


def verdict(ok: bool) -> str:
    return "yes" if ok else "**no**"


def scaled(target: float, cores: int) -> float:
    """A target set for 16 cores, on `cores` (never below 1)."""
    return max(1.0, target * cores / 16)


def run_of(results: dict[str, object], name: str) -> dict[str, object]:
    """The machine, date and --quick of the run that measured suite `name`:
    the whole run's, except in results that an older report merged a suite
    measured alone into ("alone")."""
    return results.get("alone", {}).get(name, results)


def subsections(tables: list[Table]) -> list[str]:
    """Each table under a heading of its title."""
    return ["### " + t.title + "\n\n" + t.markdown() for t in tables]
