"""The profiles suite of the report: instruction counts of the per-call
operations under callgrind and the perf profile of list-returning calls
(benchmarks/profiles.py takes them, where valgrind and perf are at hand); its
section. The per-call and batch suites cite these figures in their
explanations.

What it takes is profiles.py's; the section's text is changed here.
"""

from __future__ import annotations

import profiles
from suites import Options

NAME, TITLE = "profile", "Profiles"


def measure(options: Options) -> dict[str, object]:
    return profiles.measure()


def tables(result: dict[str, object]) -> list:
    return (([profiles.callgrind_table(result["callgrind"])] if result["callgrind"] else [])
            + ([profiles.perf_table(result["perf"])] if result["perf"] else []))


def render(results: dict[str, object], image) -> list[str]:
    prof = results["profile"] or {}
    parts = []
    if prof.get("callgrind") or prof.get("perf"):
        parts += ["## Profiles"]
    if prof.get("callgrind"):
        parts += [profiles.callgrind_table(prof["callgrind"]).markdown()]
    if prof.get("perf"):
        parts += [profiles.perf_table(prof["perf"]).markdown()]
    return parts
