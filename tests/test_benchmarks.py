"""The benchmark report and the A/B tool, without timing anything: the
committed report is what its saved results render to, and the A/B timer
takes turns and divides the right way round. What the suites measure is
shown by running them (make bench), never here."""

import json
import os
import subprocess
import sys

import pytest

import noted

BENCHMARKS = os.path.join(noted.ROOT, "benchmarks")


# Renders benchmarks/results.json as report.py --from does, the plots left
# as they are, and prints whether that is benchmarks/report.md. In a process
# of its own: the benchmarks' modules (reference, batch, ...) share names
# with the tests' own.
RENDER = """
import json, os, sys
benchmarks = sys.argv[1]
sys.path.insert(0, benchmarks)
try:
    import report
except ImportError as e:
    print(json.dumps({"missing": e.name}))
    raise SystemExit
plots = os.path.join(benchmarks, "plots")
report.plot = lambda results, folder: {name: os.path.join(plots, name) for name in os.listdir(plots)}
with open(os.path.join(benchmarks, "results.json")) as f:
    results = json.load(f)
with open(os.path.join(benchmarks, "report.md"), encoding="utf-8") as f:
    written = f.read()
print(json.dumps({"suites": [s.NAME for s in report.present(results)], "every": [s.NAME for s in report.SUITES],
                  "same": report.render(results, benchmarks) == written}))
"""


@pytest.mark.no_leak_check  # a process of its own
def test_the_committed_report_is_what_its_results_render():
    # report.md and results.json are written together by one run; a suite
    # whose text, targets or tables change must write the report again
    # (`benchmarks/report.py --from benchmarks/results.json`). The plots
    # are drawn from the same results and are not compared here.
    proc = subprocess.run([sys.executable, "-c", RENDER, BENCHMARKS], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    if "missing" in got:  # as under interpreters that have no build of numpy or Dask
        pytest.skip(f"the benchmarks need {got['missing']}, which is not installed here")
    assert got["suites"] == got["every"], "results.json lacks a suite of the report"
    assert got["same"], ("benchmarks/report.md is not what benchmarks/results.json renders to: "
                         "run benchmarks/report.py --from benchmarks/results.json")


def test_the_ab_timer_takes_turns_and_divides_ours_by_theirs():
    sys.path.insert(0, BENCHMARKS)
    try:
        import ab
    finally:
        sys.path.remove(BENCHMARKS)
    calls = []

    def timer(name, seconds):
        def timed():
            calls.append(name)
            return seconds.pop(0)
        return timed

    # The other build is slower in every round but the last, where it is
    # faster: the median keeps the typical round, the best each side's least.
    got = ab.in_turns(timer("ours", [1.0, 1.0, 1.0, 1.0, 1.0]), timer("theirs", [2.0, 4.0, 2.0, 4.0, 0.5]), 5)
    assert calls == ["ours", "theirs", "theirs", "ours"] * 2 + ["ours", "theirs"]
    assert got["ratios"] == [0.5, 0.25, 0.5, 0.25, 2.0]
    assert got["median_ratio"] == 0.5
    assert (got["ours"], got["theirs"]) == (1.0, 0.5)
