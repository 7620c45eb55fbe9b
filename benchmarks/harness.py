"""What the benchmark suites share: timers that take turns, result tables that
print as text and as Markdown, worker processes with their own CPU affinity,
and a description of the machine and of the versions measured."""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field


# ---- timing -----------------------------------------------------------------

def calibrate(fn: Callable[[], object], budget: float) -> int:
    """How many calls of `fn` take about `budget` seconds (at least one)."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= budget or number >= 1 << 22:
            return max(1, int(number * budget / max(elapsed, 1e-9)))
        number *= 4


def seconds_per_call(fn: Callable[[], object], number: int) -> float:
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def best_in_turns(fns: Sequence[Callable[[], object]], rounds: int, budget: float) -> list[float]:
    """Best seconds per call of each function, the functions timed in turns
    (one round of each, then the next round of each, ...) so that all of them
    see the same machine. A round lasts about `budget` seconds; a function
    slower than the budget runs once per round."""
    numbers = [calibrate(fn, budget) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, (fn, number) in enumerate(zip(fns, numbers)):
            best[i] = min(best[i], seconds_per_call(fn, number))
    return best


# ---- tables -----------------------------------------------------------------

@dataclass
class Table:
    """Rows of cells under named columns. Numbers are formatted with the
    column's format; None prints as an empty cell."""

    title: str
    columns: list[str]
    formats: list[str]
    rows: list[list[object]] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)

    def cells(self) -> list[list[str]]:
        out = []
        for row in self.rows:
            out.append(["" if value is None else
                        format(value, spec) if isinstance(value, (int, float)) and spec else str(value)
                        for value, spec in zip(row, self.formats)])
        return out

    def text(self) -> str:
        cells = self.cells()
        widths = [max([len(c)] + [len(r[i]) for r in cells]) for i, c in enumerate(self.columns)]

        def line(values: Sequence[str]) -> str:
            first = values[0].ljust(widths[0])
            rest = (v.rjust(w) for v, w in zip(values[1:], widths[1:]))
            return "  ".join([first, *rest]).rstrip()

        lines = [self.title, line(self.columns), line(["-" * w for w in widths])]
        lines += [line(r) for r in cells]
        lines += [f"  {n}" for n in self.notes]
        return "\n".join(lines)

    def markdown(self) -> str:
        def escape(s: str) -> str:
            return s.replace("|", "\\|")

        lines = ["| " + " | ".join(escape(c) for c in self.columns) + " |",
                 "|" + "|".join(["---"] + ["---:"] * (len(self.columns) - 1)) + "|"]
        lines += ["| " + " | ".join(escape(c) for c in row) + " |" for row in self.cells()]
        if self.notes:
            lines += [""] + self.notes
        return "\n".join(lines)


# ---- command lines ----------------------------------------------------------

def sizes_list(text: str) -> list[int]:
    """Sizes as the command lines give them: "16,1000,1000000"."""
    return [int(s) for s in text.split(",")]


def options(doc: str, *, sizes: Sequence[int] | None = None, rounds: int | None = None,
            budget: float | None = None, worker: bool = False,
            more: Callable[[argparse.ArgumentParser], None] | None = None) -> argparse.Namespace:
    """The parsed command line of a suite whose docstring is `doc`: --json
    always; --sizes (a list of ints, `sizes` by default; None when `sizes`
    is empty, where the suite chooses), --rounds and --budget (seconds per
    timed round) where a default is given; the hidden --worker where the
    suite runs copies of itself; and what `more` adds."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    if sizes is not None:
        parser.add_argument("--sizes", type=sizes_list, default=list(sizes) or None)
    if rounds is not None:
        parser.add_argument("--rounds", type=int, default=rounds)
    if budget is not None:
        parser.add_argument("--budget", type=float, default=budget, help="seconds per timed round")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    if worker:
        parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    if more is not None:
        more(parser)
    return parser.parse_args()


def show(result: object, as_json: bool, tables: Callable[[], Sequence[Table]]) -> None:
    """Prints the result as JSON, or else as its tables."""
    print(json.dumps(result) if as_json else "\n\n".join(t.text() for t in tables()))


# ---- worker processes -------------------------------------------------------

def run_worker(script: str, args: Sequence[str], cores: Sequence[int] | None = None,
               env: dict[str, str] | None = None, python: str | None = None) -> object:
    """Runs benchmarks/`script` in a new interpreter with `args` and returns
    the JSON it prints last. With `cores`, the worker's CPU affinity is set to
    them before it imports anything (the thread pool sizes itself from the
    affinity when it starts). `env` adds to the environment. `python` is the
    interpreter to run (by default this one)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), script)
    prefix = []
    if cores is not None:
        prefix = ["-c", "import os, runpy, sys; os.sched_setaffinity(0, %r); "
                        "sys.argv = sys.argv[1:]; sys.path[0] = os.path.dirname(sys.argv[0]); "
                        "runpy.run_path(sys.argv[0], run_name='__main__')"
                  % (list(cores),)]
    proc = subprocess.run([python or sys.executable, *prefix, path, *args], capture_output=True, text=True,
                          env={**os.environ, **env} if env else None)
    if proc.returncode != 0:
        raise RuntimeError(f"{script} {' '.join(args)} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def core_counts(available: int) -> list[int]:
    """1, 2, 4, ... up to the available cores, which are always included."""
    counts = [c for c in (1 << k for k in range(12)) if c <= available]
    if counts[-1] != available:
        counts.append(available)
    return counts


def available_cores() -> list[int]:
    return sorted(os.sched_getaffinity(0))


# ---- the machine ------------------------------------------------------------

def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _memory_gib() -> float | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1]) / (1 << 20)
    except OSError:
        pass
    return None


def _package_version(name: str) -> str | None:
    if shutil.which("dpkg-query") is None:
        return None
    proc = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True, text=True)
    return proc.stdout.strip() or None if proc.returncode == 0 else None


def machine() -> dict[str, object]:
    """The machine and the versions of everything the suites measure."""
    import importlib.metadata

    import glm
    import numpy

    def module_version(name: str) -> str | None:
        try:
            return importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            return None

    compiler = None
    if shutil.which("g++"):
        compiler = subprocess.run(["g++", "-dumpfullversion"], capture_output=True, text=True).stdout.strip()
    return {
        "cpu": _cpu_model(),
        "cores": len(os.sched_getaffinity(0)),
        "memory_gib": _memory_gib(),
        "arch": platform.machine(),
        "kernel": platform.release(),
        "python": sys.version.split()[0],
        "spatium": module_version("spatium-geom"),
        "numpy": numpy.__version__,
        "scipy": module_version("scipy"),
        "pyglm": glm.version.split()[-1] if isinstance(glm.version, str) else str(glm.version),
        "matplotlib": module_version("matplotlib"),
        "gcc": compiler,
        "onetbb": _package_version("libtbb12") or _package_version("libtbb-dev"),
    }


# ---- the module's own facts --------------------------------------------------

def pool_from() -> dict[str, int]:
    """From how many elements the pool runs the work of each whole-list
    member of the spatium that is imported ("VecList.__add__": 32768, ...),
    as the module notes it beside its records (tools/api.py read_pool)."""
    import spatium

    tools = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    import api

    return api.pool_from(spatium.__file__)


# ---- large lists ------------------------------------------------------------

def grown_list(n: int):
    """A VecList of n varied elements, built from an odd-sized prefix of
    Python objects and doubled with extend, so that even 10**8 elements
    (2.4 GB) take no Python object per element."""
    from spatium import Vec3d, VecList

    doublings = 0
    while n % 2 == 0 and (n >> 1) >= 1000:
        n >>= 1
        doublings += 1
    vl = VecList([Vec3d(i * 0.5 - 7.0, 3.0 - i * 0.25, 1.0 + (i % 17)) for i in range(n)])
    for _ in range(doublings):
        vl.extend(vl * 1.0)
    return vl


_PERF_ROW = re.compile(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)")


def perf_rows(report: str) -> list[dict[str, object]]:
    """The sample rows of `perf report --stdio --sort dso,sym`: percent,
    object, whether the symbol is the kernel's, and the symbol."""
    rows: list[dict[str, object]] = []
    for line in report.splitlines():
        m = _PERF_ROW.match(line)
        if m:
            rows.append({"percent": float(m.group(1)), "object": m.group(2), "kernel": m.group(3) == "k",
                         "symbol": m.group(4).strip()})
    return rows
