"""The benchmark report and the A/B tool, without timing anything: the
committed report is what its saved results render to, and the A/B timer
takes turns and divides the right way round. What the suites measure is
shown by running them (make bench), never here."""

import importlib
import json
import os
import sys

import pytest

import noted

BENCHMARKS = os.path.join(noted.ROOT, "benchmarks")


def bench_module(name):
    """A module of benchmarks/, imported as report.py imports it; the test
    is skipped where a library the benchmarks need (numpy, Dask) is not
    installed, as under interpreters that have no build of them."""
    sys.path.insert(0, BENCHMARKS)
    try:
        return importlib.import_module(name)
    except ImportError as e:
        pytest.skip(f"the benchmarks need {e.name}, which is not installed here")
    finally:
        sys.path.remove(BENCHMARKS)


@pytest.mark.no_leak_check  # reads files and imports the benchmarks' libraries
def test_the_committed_report_is_what_its_results_render(monkeypatch):
    # report.md and results.json are written together by one run; a suite
    # whose text, targets or tables change must write the report again
    # (`benchmarks/report.py --from benchmarks/results.json`). The plots
    # are drawn from the same results and are not compared here.
    report = bench_module("report")
    plots = os.path.join(BENCHMARKS, "plots")
    monkeypatch.setattr(report, "plot", lambda results, folder: {name: os.path.join(plots, name)
                                                                  for name in os.listdir(plots)})
    with open(os.path.join(BENCHMARKS, "results.json")) as f:
        results = json.load(f)
    with open(os.path.join(BENCHMARKS, "report.md"), encoding="utf-8") as f:
        written = f.read()
    assert [suite.NAME for suite in report.present(results)] == [suite.NAME for suite in report.SUITES], \
        "results.json lacks a suite of the report"
    rendered = report.render(results, BENCHMARKS)
    assert rendered == written, "benchmarks/report.md is not what benchmarks/results.json renders to: " \
                                "run benchmarks/report.py --from benchmarks/results.json"


def test_the_ab_timer_takes_turns_and_divides_ours_by_theirs():
    ab = bench_module("ab")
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
