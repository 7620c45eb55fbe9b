"""The pickling suite of the report: a VecList and the numpy array of the
same rows pickled with protocol 5, in band and out of band
(benchmarks/pickling.py measures them); its targets, the explanations of the
misses and its section.

What it measures is pickling.py's; the targets, the explanations and the
text are changed here.
"""

from __future__ import annotations

import pickling
from suites import Options, verdict

NAME, TITLE = "pickling", "Pickling"

# With protocol 5: the most an in-band round trip may take over numpy's of
# the same array, at every size measured; and the most an out-of-band round
# trip of 10^7 elements may take.
PICKLE_IN_BAND_LIMIT = 1.5
PICKLE_OUT_OF_BAND_MS = 5.0


def measure(options: Options) -> dict[str, object]:
    quick = options.quick
    sizes = [100_000, 1_000_000] if quick else pickling.SIZES
    return pickling.measure(sizes, 2 if quick else pickling.ROUNDS, 0.02 if quick else pickling.BUDGET)


def tables(result: dict[str, object]) -> list:
    return [pickling.table(result)]


def targets(results: dict[str, object]) -> tuple[list, list]:
    """The pickling targets: each miss as (what, measured, goal, n)."""
    result = results[NAME]
    rows: list[list[str]] = []
    misses: list = []
    for n in result["sizes"]:
        r = pickling.by_step(result, n)[pickling.IN_BAND, pickling.ROUND_TRIP]
        ratio = r["spatium_us"] / r["numpy_us"]
        rows.append([f"pickle, n = {int(n):,}: in-band round trip ≤ {PICKLE_IN_BAND_LIMIT:g}× numpy's",
                     f"{ratio:.2f}×", verdict(ratio <= PICKLE_IN_BAND_LIMIT)])
        if ratio > PICKLE_IN_BAND_LIMIT:
            misses.append((f"in-band round trip at n = {int(n):,}", f"{ratio:.2f}× numpy's",
                           f"{PICKLE_IN_BAND_LIMIT:g}×", n))
    if "10000000" in result["sizes"]:
        steps = pickling.by_step(result, 10_000_000)
        trip, dumps, loads = (steps[pickling.OUT_OF_BAND, s]["spatium_us"] / 1e3
                              for s in (pickling.ROUND_TRIP, pickling.DUMPS, pickling.LOADS))
        ok = trip < PICKLE_OUT_OF_BAND_MS
        rows.append([f"pickle, n = 10^7: out-of-band round trip < {PICKLE_OUT_OF_BAND_MS:g} ms",
                     f"{trip:,.2f} ms (dumps {dumps:,.3f} ms, loads {loads:,.2f} ms)", verdict(ok)])
        if not ok:
            misses.append(("out-of-band round trip at n = 10^7", f"{trip:,.2f} ms", f"{PICKLE_OUT_OF_BAND_MS:g} ms",
                           "10000000"))
    return rows, misses


def explain(results: dict[str, object], misses: list) -> list[str]:
    return ["### Pickling", explain_misses(results[NAME], misses)] if misses else []


def explain_misses(result: dict[str, object], misses: list) -> str:
    """Each pickling miss beside the figures of the same run: the steps of the
    round trip, and the array import that an out-of-band load amounts to."""
    lines = []
    for what, measured, goal, n in misses:
        at = result["sizes"][str(n)]
        steps = pickling.by_step(result, n)
        kind = pickling.IN_BAND if what.startswith("in-band") else pickling.OUT_OF_BAND
        dumps, loads = steps[kind, pickling.DUMPS], steps[kind, pickling.LOADS]
        line = (f"- {what}: {measured} against {goal}. dumps {dumps['spatium_us'] / 1e3:,.3f} ms "
                f"(numpy {dumps['numpy_us'] / 1e3:,.3f} ms), loads {loads['spatium_us'] / 1e3:,.2f} ms "
                f"(numpy {loads['numpy_us'] / 1e3:,.3f} ms).")
        if kind == pickling.OUT_OF_BAND:
            line += (f" The load reads the rows into the new list's own storage, one copy, as the import "
                     f"`VecList(a)` does, which takes {at['import_us'] / 1e3:,.2f} ms in the same run: "
                     f"{int(n) * 24 / 1e6:,.0f} MB of fresh pages faulted in and written. numpy's load "
                     "copies nothing: its array is a view of the buffer it is given.")
        lines.append(line)
    return "\n".join(lines)


def render(results: dict[str, object], image) -> list[str]:
    return ["## Pickling",
            "A VecList and the numpy array of the same rows pickled with protocol 5 and the C pickler, "
            "in a process of their own, each call timed in turns with its counterpart and the best "
            "round kept. In band the rows are written into the stream, straight from the list's "
            "storage and from the array's; out of band a `buffer_callback` takes them as one "
            "`pickle.PickleBuffer` over that storage, and `pickle.loads(data, buffers=...)` gets "
            "them back.",
            pickling.table(results["pickling"]).markdown()]
