"""spatium beside other Python threads: the suite of three measurements,
each beside numpy's (and scipy's, where it has the operation) in the same run
and each in processes of its own:

- ticker.py: a 1 ms ticker's lateness beside one whole-list operation in a
  loop, with controls that tell the interpreter's share from the machine's;
- throughput.py: eight threads, each on a list of its own, against one, with
  plain copies as the memory-bandwidth bound;
- scalar_threads.py: scalar loops on 1 to 15 threads under this interpreter
  and, when one is given (SPATIUM_FT_PYTHON or --ft-python: a 3.14t
  interpreter that imports a spatium built for it), a free-threaded one.

This file runs the three in order and prints their tables; the measurements
themselves are in those files, the suite's targets, explanations and plots in
suites/threads.py.

    python benchmarks/threads.py [--quick] [--ft-python PATH] [--json]    (part of make bench)
"""

from __future__ import annotations

import argparse
import json
import os
import sys

import scalar_threads
import throughput
import ticker
from harness import Table, run_worker


def ft_python_given(argument: str | None = None) -> str | None:
    return argument or os.environ.get(scalar_threads.ENV_FT_PYTHON) or None


def measure(quick: bool = False, ft_python: str | None = None) -> dict[str, object]:
    """The whole suite, or with `quick` small sizes and short turns."""
    cores = len(os.sched_getaffinity(0))
    counts = scalar_threads.scalar_counts(cores)
    ft = ft_python_given(ft_python)
    if ft:
        scalar_threads.describe(ft)    # before the long measurements: an interpreter given must run
    ticker_args = (["--n", "1000000", "--seconds", "0.3", "--rounds", "2"] if quick else
                   ["--n", str(ticker.TICKER_N), "--seconds", "1.0", "--rounds", "3"])
    throughput_args = (["--n", "100000", "--seconds", "0.2", "--rounds", "2"] if quick else
                       ["--n", str(throughput.THROUGHPUT_N), "--seconds", "1.0", "--rounds", "3"])
    seconds, rounds = (0.05, 2) if quick else (0.2, 3)
    # The machine's load average (1, 5, 15 minutes) as the suite starts and
    # ends: other processes' work takes cores from every configuration.
    loads = [os.getloadavg()]
    result: dict[str, object] = {
        "cores": cores,
        "ticker": run_worker("ticker.py", ticker_args),
        "throughput": run_worker("throughput.py", ["--threads", str(throughput.THREADS), *throughput_args]),
        "scalar": [scalar_threads.measure_scalar(sys.executable, counts, seconds, rounds)],
        "counts": counts,
    }
    if ft and os.path.realpath(ft) != os.path.realpath(sys.executable):
        result["scalar"].append(scalar_threads.measure_scalar(ft, counts, seconds, rounds))
    loads.append(os.getloadavg())
    result["load_average"] = loads
    return result


def tables(result: dict[str, object]) -> list[Table]:
    return [ticker.ticker_table(result), throughput.throughput_table(result), scalar_threads.scalar_table(result)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and short turns")
    parser.add_argument("--ft-python", help=f"a free-threaded interpreter for the scalar loops "
                                            f"(default: ${scalar_threads.ENV_FT_PYTHON})")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args()
    result = measure(args.quick, args.ft_python)
    print(json.dumps(result) if args.json else "\n\n".join(t.text() for t in tables(result)))


if __name__ == "__main__":
    main()
