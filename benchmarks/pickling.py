"""Pickling a VecList beside pickling the numpy array of the same rows, with
protocol 5 and the C pickler: in band (the rows written into the stream) and
out of band (a buffer_callback takes the rows as a pickle.PickleBuffer and
pickle.loads gets them back), dumps and loads alone and the round trip.

Each spatium call is timed in turns with its numpy counterpart, several
rounds, and the best round of each is kept. The suite runs in a process of
its own, as the numpy interop suite does, so that what the allocator does
with freed memory depends on this suite alone.

    python benchmarks/pickling.py [--sizes 1000000,10000000] [--json]    (part of make bench)
"""

from __future__ import annotations

import json
import pickle

import numpy as np

from harness import Table, best_in_turns, options, run_worker, show
from spatium import VecList

SIZES = [1_000_000, 10_000_000]
ROUNDS = 9
BUDGET = 0.05

IN_BAND, OUT_OF_BAND = "in band", "out of band"
DUMPS, LOADS, ROUND_TRIP = "dumps", "loads", "round trip"


def out_of_band(x: object) -> tuple[bytes, list[pickle.PickleBuffer]]:
    buffers: list[pickle.PickleBuffer] = []
    return pickle.dumps(x, protocol=5, buffer_callback=buffers.append), buffers


def cases(n: int) -> tuple[list[dict[str, object]], dict[str, object]]:
    """Every row: its kind and step, the spatium call and numpy's; and the
    streams' sizes."""
    a = np.random.default_rng(n).uniform(-10, 10, size=(n, 3))
    vl = VecList(a)
    streams = {}
    rows = []
    for name, x in (("spatium", vl), ("numpy", a)):
        data = pickle.dumps(x, protocol=5)
        oob, buffers = out_of_band(x)
        streams[name] = {"in_band_bytes": len(data), "out_of_band_bytes": len(oob), "buffers": len(buffers)}
        check(x, pickle.loads(data))
        check(x, pickle.loads(oob, buffers=buffers))
        streams[name]["calls"] = {
            (IN_BAND, DUMPS): lambda x=x: pickle.dumps(x, protocol=5),
            (IN_BAND, LOADS): lambda data=data: pickle.loads(data),
            (IN_BAND, ROUND_TRIP): lambda x=x: pickle.loads(pickle.dumps(x, protocol=5)),
            (OUT_OF_BAND, DUMPS): lambda x=x: out_of_band(x),
            (OUT_OF_BAND, LOADS): lambda oob=oob, buffers=buffers: pickle.loads(oob, buffers=buffers),
            (OUT_OF_BAND, ROUND_TRIP): lambda x=x: round_trip_out_of_band(x),
        }
    for kind, step in streams["spatium"]["calls"]:
        rows.append({"kind": kind, "step": step, "spatium": streams["spatium"]["calls"][kind, step],
                     "numpy": streams["numpy"]["calls"][kind, step]})
    for s in streams.values():
        del s["calls"]
    # The same rows read into a list by the array import, for scale: an
    # out-of-band load is one such copy.
    streams["import"] = lambda: VecList(a)
    return rows, streams


def round_trip_out_of_band(x: object) -> object:
    data, buffers = out_of_band(x)
    return pickle.loads(data, buffers=buffers)


def check(x: object, back: object) -> None:
    """The loaded rows are the dumped rows, bit for bit."""
    if np.asarray(back).tobytes() != np.asarray(x).tobytes() or type(back) is not type(x):
        raise AssertionError(f"{type(x).__name__}: the loaded rows differ")


def measure_here(sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    out: dict[str, object] = {}
    for n in sizes:
        rows, streams = cases(n)
        imported = streams.pop("import")
        fns = [f for r in rows for f in (r["spatium"], r["numpy"])] + [imported]
        times = [t * 1e6 for t in best_in_turns(fns, rounds if n < 10_000_000 else max(3, rounds // 2), budget)]
        out[str(n)] = {
            "rows": [{"kind": r["kind"], "step": r["step"], "spatium_us": times[2 * i], "numpy_us": times[2 * i + 1]}
                     for i, r in enumerate(rows)],
            "import_us": times[-1],
            "streams": streams,
        }
    return out


def measure(sizes: list[int], rounds: int, budget: float) -> dict[str, object]:
    """The suite in a process of its own."""
    args = ["--worker", "--sizes", ",".join(map(str, sizes)), "--rounds", str(rounds), "--budget", str(budget)]
    return {"sizes": run_worker("pickling.py", args)}


def by_step(result: dict[str, object], n: int | str) -> dict[tuple[str, str], dict]:
    return {(r["kind"], r["step"]): r for r in result["sizes"][str(n)]["rows"]}


def table(result: dict[str, object]) -> Table:
    t = Table("Pickling with protocol 5: ms per call",
              ["n", "rows", "step", "spatium", "numpy", "spatium / numpy", "stream bytes: spatium", "numpy"],
              [",d", "", "", ",.3f", ",.3f", ".2f", ",d", ",d"])
    for n, at in result["sizes"].items():
        streams = at["streams"]
        for r in at["rows"]:
            key = "in_band_bytes" if r["kind"] == IN_BAND else "out_of_band_bytes"
            t.rows.append([int(n), r["kind"], r["step"], r["spatium_us"] / 1e3, r["numpy_us"] / 1e3,
                           r["spatium_us"] / r["numpy_us"], streams["spatium"][key], streams["numpy"][key]])
        t.notes.append(f"n = {int(n):,}: the import `VecList(a)` of the same rows takes {at['import_us'] / 1e3:,.3f} ms "
                       "(an out-of-band load of a list is one such copy).")
    t.notes.append("Out of band, each side's stream names one buffer, a `pickle.PickleBuffer` over the list's or "
                   "the array's own memory; numpy's load gives an array over that buffer, spatium's a list "
                   "with storage of its own.")
    return t


def main() -> None:
    args = options(__doc__, sizes=SIZES, rounds=ROUNDS, budget=BUDGET, worker=True)
    if args.worker:
        print(json.dumps(measure_here(args.sizes, args.rounds, args.budget)))
        return
    result = measure(args.sizes, args.rounds, args.budget)
    show(result, args.json, lambda: [table(result)])


if __name__ == "__main__":
    main()
