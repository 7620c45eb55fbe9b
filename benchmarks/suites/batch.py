"""The batch suite of the report: each whole-list operation beside numpy's
route on lists of 16 to 10^7 elements (benchmarks/batch.py measures them);
its targets at 10^6 and at 16 elements, the explanations of the misses and
the plot. What the operations are, and from where the pool runs them, is
batch.py's; what is held against them is here.
"""

from __future__ import annotations

import batch
from suites import Options, run_of, scaled, subsections, verdict

NAME, TITLE = "batch", "Batch"

# At 10**6 on 16 cores: the least speed-up over numpy's route.
BATCH_TARGETS = {"normalize()": 20.0, "minimum_distance_to(o, 1)": 50.0, "v + o": 3.0}
LIST_TARGET = 3.0
SMALL_TARGET = 3.0      # at n = 16, the most multiples of one scalar call


def measure(options: Options) -> dict[str, object]:
    quick = options.quick
    sizes = [16, 1_000, 100_000] if quick else batch.SIZES
    return batch.measure(sizes, 2 if quick else batch.ROUNDS, 0.02 if quick else batch.BUDGET)


def tables(result: dict[str, object]) -> list:
    return batch.tables(result)


def targets(results: dict[str, object]) -> tuple[list, dict[str, list]]:
    cores = run_of(results, NAME)["machine"]["cores"]
    rows: list[list[str]] = []
    misses: dict[str, list] = {"batch": [], "list": [], "small": []}
    sizes = results["batch"]["sizes"]
    if "1000000" in sizes:
        by_op = {r["operation"]: r for r in sizes["1000000"]}
        for op, target in BATCH_TARGETS.items():
            r = by_op[op]
            speedup = r["numpy_us"] / r["spatium_us"]
            goal = scaled(target, cores)
            rows.append([f"n = 10^6 `{op}` ≥ {goal:g}× numpy", f"{speedup:.1f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses["batch"].append((op, speedup, goal))
        goal = scaled(LIST_TARGET, cores)
        for op in batch.LIST_RESULTS:
            r = by_op[op]
            speedup = r["numpy_us"] / r["spatium_us"]
            rows.append([f"n = 10^6 `{op}` ≥ {goal:g}× numpy (compute, then tolist)",
                         f"{speedup:.2f}×", verdict(speedup >= goal)])
            if speedup < goal:
                misses["list"].append((op, speedup, goal))

    scalar = results["batch"]["scalar_us"]
    if "16" in sizes:
        def against(r: dict) -> float:  # the same operation on one vector, else v + w
            return r["spatium_us"] / (r.get("scalar_us") or scalar)

        listed = [r for r in sizes["16"] if not r["operation"].startswith("floor")]
        worst = max(listed, key=against)
        over = [(r["operation"], against(r), r.get("scalar_us") is not None) for r in listed
                if against(r) > SMALL_TARGET]
        rows.append([f"n = 16: every operation ≤ {SMALL_TARGET:g}× one scalar call (the same operation "
                     f"on one Vec3d where there is one, else `v + w`)",
                     f"worst `{worst['operation']}` {against(worst):.1f}×; {len(over)} above",
                     verdict(not over)])
        misses["small"] = over
    return rows, misses


def explain(results: dict[str, object], misses: dict[str, list]) -> list[str]:
    out: list[str] = []
    if misses["batch"]:
        out.append("### Batch")
        out.append("\n".join(f"- `{op}`: {speedup:.1f}× numpy against a target of {goal:g}×."
                             for op, speedup, goal in misses["batch"]))
    if misses["list"]:
        rows = {r["operation"]: r for r in results["batch"]["sizes"]["1000000"]}
        floor = rows["floor: n floats to a list (tolist)"]["spatium_us"]
        out.append("### List-returning operations at 10^6")
        text = [
            f"Both routes end by creating one Python object per element in the interpreter's allocator, "
            f"on the calling thread (the interpreter's objects cannot be made by the pool's workers). "
            f"At n = 10^6 that step alone, numpy's `tolist` of an already computed array, takes "
            f"{floor / 1e3:.2f} ms. So no implementation that returns a list of floats can beat numpy's "
            f"compute-then-`tolist` route by more than (numpy's time) / {floor / 1e3:.2f} ms:"]
        for op, speedup, goal in misses["list"]:
            r = rows[op]
            bound = r["numpy_us"] / floor
            text.append(f"- `{op}`: {speedup:.2f}× (spatium {r['spatium_us'] / 1e3:.2f} ms, numpy "
                        f"{r['numpy_us'] / 1e3:.2f} ms); the bound above is {bound:.2f}×"
                        + ("." if op != "to_array() -> lists" and op != ".list -> Vec3d" else
                           ", and this result has more than one object per element."))
        text.append("The perf profile of the calling thread (below) shows the time in float creation "
                    "(`PyFloat_FromDouble`), freeing the previous result (`PyObject_Free`, `list_dealloc`) "
                    "and the kernel's page faults for the allocator's fresh arenas; the element arithmetic, "
                    "done by the workers beforehand, does not appear.")
        out.append("\n".join(text))
    if misses["small"]:
        rows = {r["operation"]: r for r in results["batch"]["sizes"]["16"]}
        scalar = results["batch"]["scalar_us"]
        floor = rows["floor: n floats to a list (tolist)"]["spatium_us"]
        out.append("### n = 16")
        out.append(f"Returning 16 Python objects costs more than returning one: numpy's `tolist` of 16 "
                   f"floats alone takes {floor:.3f} µs, {floor / scalar:.1f}× one scalar call "
                   f"({scalar:.3f} µs); `to_array` makes 16 lists of 3 floats, `.list` 16 Vec3d. Above "
                   f"{SMALL_TARGET:g}×:\n"
                   + "\n".join(f"- `{op}`: {ratio:.1f}× " + ("the same operation on one Vec3d" if same
                                                            else "`v + w`")
                               for op, ratio, same in misses["small"]))
    return out


def render(results: dict[str, object], image) -> list[str]:
    return (["## Batch",
             "numpy works on an (n, 3) float64 array with its own vectorised routes; spatium's "
             "operations run on the pool from 8,192 to 131,072 elements up, by the kind of work. The "
             "`floor` rows are the same call on both sides."]
            + subsections(batch.tables(results["batch"])) + [image("batch.png", "throughput against n")])


def plot(results: dict[str, object], plt, save) -> None:
    """Elements per µs against n, spatium's and numpy's, with numpy's copy."""
    sizes = results["batch"]["sizes"]
    ns = sorted(int(n) for n in sizes)
    shown = ["v + o", "normalize()", "rotate(q) in place", "minimum_distance_to(o, 1)", "dot(o) -> list"]
    fig, ax = plt.subplots(figsize=(8, 5))
    for i, op in enumerate(shown):
        color = f"C{i}"
        ours = [n / next(r for r in sizes[str(n)] if r["operation"] == op)["spatium_us"] for n in ns]
        theirs = [n / next(r for r in sizes[str(n)] if r["operation"] == op)["numpy_us"] for n in ns]
        ax.plot(ns, ours, "o-", color=color, label=f"{op} (spatium)")
        ax.plot(ns, theirs, "x--", color=color, alpha=0.6, label=f"{op} (numpy)")
    copy = [n / next(r for r in sizes[str(n)] if r["operation"].startswith("floor: a.copy"))["numpy_us"] for n in ns]
    ax.plot(ns, copy, ":", color="black", label="a.copy(), 1 thread")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("n (elements)")
    ax.set_ylabel("elements per µs (higher is better)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    save(fig, "batch.png")
