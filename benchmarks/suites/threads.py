"""The suite beside other Python threads in the report: the ticker's
lateness, eight threads against one, and scalar loops on many threads, under
this interpreter and a free-threaded one (benchmarks/threads.py runs the
three measurements: ticker.py, throughput.py, scalar_threads.py); their
targets, the explanations of the misses with the same run's controls and
figures, the section and its plot. The measurements and their tables are in
those files; what is held against them, and why it is missed, is here.
"""

from __future__ import annotations

import threads
from scalar_threads import ENV_FT_PYTHON, PRIVATE, SHARED, describe_interpreter
from suites import Options, subsections, verdict
from threaded import NUMPY, SCIPY, SPATIUM
from throughput import BOUND, WORK
from ticker import ALL_CORES, AWAY, AWAY_IDLE, IDLE, IMPORT, NEAREST, NORMALIZE, ROTATE

NAME, TITLE = "threads", "Beside other Python threads"

# The most p99 lateness of a 1 ms ticker beside a whole-list operation may
# take, as a factor of its lateness beside numpy's equivalent plus a slack in
# ms; the least throughput of eight threads, each on a list of its own, over
# one thread; and on a free-threaded interpreter the least speed-up of scalar
# calls on 15 threads (each with objects of its own) over one thread, scaled
# down on fewer cores. Every comparison is within one process and one run, so
# none is scaled by the machine's cores.
TICKER_FACTOR, TICKER_SLACK_MS = 1.5, 1.0
THREADS_TARGET = 1.5
FREE_THREADED_TARGET, FREE_THREADED_AT = 8.0, 15
# The same loop with one `w` that every thread reads, over each thread's own.
SHARED_W_TARGET = 0.8


def measure(options: Options) -> dict[str, object]:
    return threads.measure(options.quick, threads.ft_python_given())


def tables(result: dict[str, object]) -> list:
    return threads.tables(result)


def free_threaded_goal(counts: list[int]) -> tuple[int, float]:
    """The thread count of the free-threaded target and its goal there."""
    most = max(counts)
    return most, FREE_THREADED_TARGET * min(most, FREE_THREADED_AT) / FREE_THREADED_AT


def targets(results: dict[str, object]) -> tuple[list, list]:
    """The targets beside other Python threads; every comparison is within
    one process and one run, so none is scaled. Each miss as (kind, what,
    measured, goal)."""
    result = results[NAME]
    rows: list[list[str]] = []
    misses: list = []
    ticker = result["ticker"]
    p99 = {(r["operation"], r["library"]): r["lateness_ms"]["p99"] for r in ticker["rows"]}
    for op in (NORMALIZE, NEAREST, ROTATE, IMPORT):
        ours, theirs = p99[(op, SPATIUM)], p99[(op, NUMPY)]
        goal = TICKER_FACTOR * theirs + TICKER_SLACK_MS
        rows.append([f"1 ms ticker beside `{op.split(': ')[-1]}` at n = {ticker['n']:,}: p99 lateness ≤ "
                     f"{TICKER_FACTOR:g}× beside numpy's equivalent + {TICKER_SLACK_MS:g} ms",
                     f"{ours:.2f} ms (numpy {theirs:.2f} ms: goal {goal:.2f} ms)", verdict(ours <= goal)])
        if ours > goal:
            misses.append(("ticker", op, ours, goal))
    tp = result["throughput"]
    ratios = {(r["library"], r["kind"]): r["many_per_s"] / r["one_per_s"] for r in tp["rows"]}
    ours = ratios[(SPATIUM, WORK)]
    rows.append([f"{tp['threads']} threads, each on its own list of {tp['n']:,}: normalize, rotate, nearest "
                 f"≥ {THREADS_TARGET:g}× one thread",
                 f"{ours:.2f}× (numpy {ratios[(NUMPY, WORK)]:.2f}×; copies on {tp['threads']} "
                 f"threads: numpy {ratios[(NUMPY, BOUND)]:.2f}×, spatium "
                 f"{ratios[(SPATIUM, BOUND)]:.2f}×)", verdict(ours >= THREADS_TARGET)])
    if ours < THREADS_TARGET:
        misses.append(("throughput", None, ours, THREADS_TARGET))
    most, goal = free_threaded_goal(result["counts"])
    runs = [(g, r) for g in result["scalar"] for r in g["runs"]
            if g["interpreter"]["free_threaded_build"] and r["library"] == SPATIUM]
    if not runs:
        rows.append([f"free-threaded interpreter: `Vec3d(i, 1, 2).dot(w)` on {most} threads, each with its own "
                     f"objects, ≥ {goal:g}× one thread",
                     f"not measured: no free-threaded interpreter given ({ENV_FT_PYTHON})", "(not measured)"])
    for group, run in runs:
        rates = run[PRIVATE]
        speedup = rates[str(most)] / rates[str(min(result["counts"]))]
        lock = " (the GIL was enabled at run time)" if run["interpreter"]["gil_enabled"] else ""
        rows.append([f"free-threaded {run['interpreter']['version']}: `{run['expression']}` on {most} threads, "
                     f"each with its own objects, ≥ {goal:g}× one thread", f"{speedup:.1f}×{lock}",
                     verdict(speedup >= goal)])
        if speedup < goal:
            misses.append(("free-threaded", run["interpreter"]["version"], speedup, goal))
        shared = run[SHARED]
        if shared:
            ratio = shared[str(most)] / rates[str(most)]
            rows.append([f"free-threaded {run['interpreter']['version']}: `{run['expression']}` on {most} threads "
                         f"with one shared `w` ≥ {SHARED_W_TARGET:g}× each thread's own `w`",
                         f"{ratio:.2f}×{lock}", verdict(ratio >= SHARED_W_TARGET)])
            # Explained with the private loop's figures, once per interpreter.
            if ratio < SHARED_W_TARGET and speedup >= goal:
                misses.append(("free-threaded", run["interpreter"]["version"], speedup, goal))
    return rows, misses


def explain(results: dict[str, object], misses: list) -> list[str]:
    return ["### Beside other Python threads", explain_misses(results[NAME], misses)] if misses else []


def explain_misses(result: dict[str, object], misses: list) -> str:
    """Each miss beside other threads with the same run's figures: the
    ticker's lateness against its controls (the ticker in another process,
    a peer that keeps every core busy, the ticker alone), the eight threads'
    page faults, busy cores and the copies' bandwidth, the free-threaded
    loops by sharing."""
    lines = []
    ticker_misses = [m for m in misses if m[0] == "ticker"]
    if ticker_misses:
        lines += explain_ticker(result, ticker_misses)
    for kind, what, measured, goal in misses:
        if kind == "throughput":
            lines.append(explain_throughput(result, measured, goal))
        elif kind == "free-threaded":
            lines.append(explain_free_threaded(result, what, measured, goal))
    return "\n".join(lines)


def ticker_rows(ticker: dict[str, object]) -> tuple[dict, dict]:
    """The ticker's rows by (operation, library), and its controls by name."""
    rows = {(r["operation"], r["library"]): r for r in ticker["rows"] if not r.get("control")}
    controls = {r["control"]: r for r in ticker["rows"] if r.get("control")}
    return rows, controls


def explain_ticker(result: dict[str, object], misses: list) -> list[str]:
    ticker = result["ticker"]
    rows, controls = ticker_rows(ticker)
    idle = rows[(IDLE, "")]["lateness_ms"]
    cores = ticker.get("cores", result["cores"])
    lines = []

    def q(late: dict[str, float]) -> str:
        return f"p50 {late['p50']:.2f}, p99 {late['p99']:.2f}, max {late['max']:.1f} ms"

    here = rows.get((NORMALIZE, SPATIUM))
    away, away_idle = controls.get(AWAY), controls.get(AWAY_IDLE)
    peer = controls.get(ALL_CORES)
    text = (f"- The ticker. A spatium call releases the interpreter's lock while the pool works and takes it "
            f"back only to start and to finish each call (the documentation site's \"Threads\", "
            f"docs/site/parallel.md), so the woken ticker does not "
            f"wait for the pool's work: its median lateness is "
            + ", ".join(f"{rows[(op, SPATIUM)]['lateness_ms']['p50']:.2f} ms beside "
                        f"`{op.split(': ')[-1]}`, whose calls take "
                        f"{rows[(op, SPATIUM)]['call_ms']['p50']:.1f} ms (p50)" for _, op, _, _ in misses)
            + f"; beside nothing, {idle['p50']:.2f} ms. What a woken ticker waits for is a core: every spatium "
            f"call runs on all {cores} cores"
            + (f" (in the throughput run below, one spatium thread keeps {busy:.1f} cores' worth of CPU time "
               f"busy)" if (busy := one_thread_cores_busy(result)) is not None else "")
            + f", where numpy's and scipy's expressions here run on the calling thread alone and leave the "
            f"ticker the other {cores - 1}.")
    if away and here:
        share = away["lateness_ms"]["p99"] / here["lateness_ms"]["p99"]
        text += (f" The controls of the same run measure that without the lock. The same ticker in a process "
                 f"of its own, which shares no interpreter's lock with this one, beside the same "
                 f"`{here['expression']}` loop in this process: {q(away['lateness_ms'])}"
                 + (f" (in its own process beside nothing: {q(away_idle['lateness_ms'])})" if away_idle else "")
                 + f", against {q(here['lateness_ms'])} for the ticker in this process beside that loop: "
                 f"with no lock in common, the other process's ticker gets {share:.0%} of this one's p99")
        rest = (f"the other {1 - share:.0%} comes with sharing the process: a ticker that wakes while the "
                f"working thread holds the lock, between two pool calls, waits for it, and must be woken and "
                f"given a core a second time")
        if away_idle:
            rest += (f" (beside nothing, the ticker in its own process and the one in this process differ by "
                     f"{abs(away_idle['lateness_ms']['p99'] - idle['p99']):.2f} ms at p99: the noise between "
                     f"turns is of that order)")
        rest += "."
        text += (": the lateness is the machine (a shared virtual machine) scheduling a woken thread while every "
                 "core is busy, not the lock." if share >= 0.8 else
                 f": most of the lateness is the machine (a shared virtual machine) scheduling a woken thread "
                 f"while every core is busy; {rest}" if share >= 0.5 else
                 f"; the machine scheduling a woken thread while every core is busy accounts for that much, and "
                 f"{rest}")
    if peer:
        text += (f" Beside {peer['workers']} threads of numpy's `{peer['expression']}` (arrays of "
                 f"{ticker['peer_n']:,} rows each), which keep every core busy too and take the lock between "
                 f"copies as spatium takes it between pool calls, the ticker in this process is late by "
                 f"{q(peer['lateness_ms'])}")
        if here:
            peer_share = peer["lateness_ms"]["p99"] / here["lateness_ms"]["p99"]
            text += f", {peer_share:.0%} of its p99 beside `{here['expression']}`."
            if peer_share < 0.5:
                text += (" Busy cores are not the whole of it, then: the copying threads block on the lock "
                         "between copies, each time leaving its core free for a moment, where the pool's workers "
                         "spin while they wait for the next call's work, and a woken ticker may find a core "
                         "sooner beside the copies.")
        else:
            text += "."
        if ticker.get("blas_threads") == 0:
            text += (" numpy's BLAS here runs a matrix product on the calling thread alone, so a matrix product "
                     "could not be that peer.")
    text += (f" Beside nothing, in this process, the ticker is late by {q(idle)}: a 1 ms sleep on this machine "
             f"is not exact even with cores to spare.")
    lines.append(text)
    for kind, what, measured, goal in misses:
        ours, theirs = rows[(what, SPATIUM)], rows[(what, NUMPY)]
        call, late = ours["call_ms"], ours["lateness_ms"]
        lines.append(
            f"  - Beside `{what}`: p99 {measured:.2f} ms against a goal of {goal:.2f} ms (p50 {late['p50']:.2f}, "
            f"max {late['max']:.1f} ms; "
            f"{ours['ticks_per_s']:,.0f} ticks a second, {rows[(IDLE, '')]['ticks_per_s']:,.0f} beside "
            f"nothing). spatium's calls take {call['p50']:.1f} ms (p50), {call['max']:.1f} ms at most, on all "
            f"{cores} cores. Beside numpy's `{theirs['expression']}`, one core busy and {theirs['call_ms']['p50']:,.1f} "
            f"ms a call, the ticker's lateness is {q(theirs['lateness_ms'])}.")
    return lines


def one_thread_cores_busy(result: dict[str, object]) -> float | None:
    """The cores' worth of CPU time that one thread of spatium's throughput
    workload keeps busy, where the run measured it."""
    for r in result["throughput"]["rows"]:
        if r["library"] == SPATIUM and r["kind"] == WORK:
            return r.get("one_cores_busy")
    return None


def explain_throughput(result: dict[str, object], measured: float, goal: float) -> str:
    tp = result["throughput"]
    many = tp["threads"]
    by = {(r["library"], r["kind"]): r for r in tp["rows"]}
    ours = by[(SPATIUM, WORK)]
    theirs = by[(NUMPY, WORK)]
    copy = by[(SPATIUM, BOUND)]
    numpy_copy = by[(NUMPY, BOUND)]
    one = ours["one_per_s"] * ours["bytes"] / 1e9
    # The fastest copies of the run, on one thread or on many.
    fastest = max(((r, key) for r in tp["rows"] if r["kind"] == BOUND for key in ("one", "many")),
                  key=lambda rk: rk[0][f"{rk[1]}_per_s"] * rk[0]["bytes"])
    bound = fastest[0][f"{fastest[1]}_per_s"] * fastest[0]["bytes"] / 1e9
    fastest_name = (f"{fastest[0]['library']}'s `{fastest[0]['workload'].split(': ')[-1].split(' (')[0]}` on "
                    + ("one thread" if fastest[1] == "one" else f"{many} threads"))

    def ratio(r: dict) -> float:
        return r["many_per_s"] / r["one_per_s"]

    text = f"- {many} threads of normalize, rotate and nearest: {measured:.2f}× one thread against {goal:g}×."
    cores = result["cores"]
    full = "one_cores_busy" in ours and ours["one_cores_busy"] >= 0.8 * cores
    if "one_cores_busy" in ours:
        busy = (f"{ours['one_cores_busy']:.1f} cores' worth of CPU time a second on one thread, "
                f"{ours['many_cores_busy']:.1f} on {many}, of the {cores} cores")
        text += (f" One spatium thread already keeps the machine busy: its calls run on the pool, and the "
                 f"process uses {busy}. The {many} threads share that one pool and those cores, so they can only "
                 f"fill the gaps between one thread's calls." if full else
                 f" One spatium thread's calls run on the pool, on as many cores as the machine gives the "
                 f"process: {busy} (other processes' work held the rest, see the load average above). The "
                 f"{many} threads share that one pool, so what they add is the gaps between one thread's calls "
                 f"and what the machine's other work leaves them.")
        text += (f" numpy's expressions run on the calling thread, {theirs['one_cores_busy']:.1f} cores "
                 f"busy on one thread and {theirs['many_cores_busy']:.1f} on {many}: that is their "
                 f"{ratio(theirs):.2f}× ({theirs['one_per_s']:,.1f} to {theirs['many_per_s']:,.1f} calls a "
                 f"second, still {ours['many_per_s'] / theirs['many_per_s']:.1f}× fewer than spatium's).")
        array = tp["n"] * 24
        pages = array / tp["page_bytes"]

        def fresh_mb(row: dict, which: str) -> float | None:
            """The most fresh memory a call's faults can have brought in."""
            faults, huge = row[f"{which}_faults_per_call"], row.get(f"{which}_huge_faults_per_call")
            if huge is None:
                return None
            huge = min(huge, faults)
            return (huge * (2 << 20) + (faults - huge) * tp["page_bytes"]) / 1e6

        f1, f8 = ours["one_faults_per_call"], ours["many_faults_per_call"]
        text += (f" Fresh pages: each call's normalize returns a new array of {array / 1e6:g} MB; where it comes "
                 f"fresh from the kernel it is mapped, faulted in and zeroed by the kernel ("
                 + (f"{array / (2 << 20):.0f} faults of 2 MiB pages and the small ones of its unaligned ends, or "
                    if array >= 4 << 20 else "")
                 + f"{pages:,.0f} faults of 4 KiB pages), where "
                 f"the allocator kept the block of an earlier call it takes none. spatium's process takes "
                 f"{f1:,.1f} page faults per call on one thread and {f8:,.1f} on {many} (numpy's "
                 f"{theirs['one_faults_per_call']:,.1f} and {theirs['many_faults_per_call']:,.1f})")
        most1, most8 = fresh_mb(ours, "one"), fresh_mb(ours, "many")
        if most1 is not None and most8 is not None:
            text += (f"; the machine served at most {min(ours['one_huge_faults_per_call'], f1):,.1f} and "
                     f"{min(ours['many_huge_faults_per_call'], f8):,.1f} faults per call with 2 MiB pages, so "
                     f"spatium's calls take at most {most1:,.1f} MB and {most8:,.1f} MB of fresh memory each")
            text += (f": most calls reuse a block the allocator kept, and fresh pages are not what holds the "
                     f"{many} threads back." if most8 <= array / 4e6 else
                     f", up to {most8 / (array / 1e6):.0%} of a fresh array per call on {many} threads: the "
                     f"kernel's faulting and zeroing adds up to {most8:,.1f} MB of writes to the "
                     f"{ours['bytes'] / 1e6:g} MB a call moves.")
        else:
            text += "."
    text += (f" Memory bandwidth: one thread's calls already move at least {one:.1f} GB/s; the fastest copies of "
             f"the run, {fastest_name}, move {bound:.1f} GB/s, at most {bound / one:.2f}× that. spatium's own copy "
             f"`v * 1.0`, on the pool, gives {ratio(copy):.2f}× on {many} threads (from "
             f"{copy['one_per_s'] * copy['bytes'] / 1e9:.1f} GB/s on one), where numpy's single-thread `a.copy()` "
             f"gives {ratio(numpy_copy):.2f}× (from {numpy_copy['one_per_s'] * numpy_copy['bytes'] / 1e9:.1f} GB/s "
             f"on one)" + (": calls that already have every core gain nothing from more threads, which only "
                           "divide the same cores and bandwidth among more calls." if full else "."))
    return text


def explain_free_threaded(result: dict[str, object], what: str, measured: float, goal: float) -> str:
    group = next(g for g in result["scalar"] if g["interpreter"]["version"] == what
                 and g["interpreter"]["free_threaded_build"])
    most, first = str(max(result["counts"])), str(min(result["counts"]))
    parts = []
    for run in group["runs"]:
        speedups = [f"{run[kind][most] / run[kind][first]:.1f}× {kind}"
                    for kind in (PRIVATE, SHARED) if run[kind]]
        parts.append(f"`{run['expression']}` " + ", ".join(speedups)
                     + (" (GIL enabled at run time)" if run["interpreter"]["gil_enabled"] else ""))
    runs = {run["library"]: run for run in group["runs"]}

    def speedup(name: str, kind: str = PRIVATE) -> float | None:
        rates = runs.get(name, {}).get(kind)
        return rates[most] / rates[first] if rates else None

    line = (f"- Free-threaded {what}, `Vec3d(i, 1, 2).dot(w)` on {most} threads, each with its own `w`: "
            f"{measured:.1f}× one thread against {goal:g}×. Each loop on {most} threads against one, "
            "under the same interpreter: " + "; ".join(parts) + ".")
    made, called = speedup("spatium: construction"), speedup("spatium: method call")
    floor = speedup("interpreter")
    if made is not None and called is not None:
        slower = "making the Vec3d" if made < called else "the method call"
        line += (f" Of the loop's two parts, making a Vec3d scales {made:.1f}× and a method call on a Vec3d "
                 f"the thread owns {called:.1f}×: {slower} is what holds the loop back.")
    if floor is not None:
        line += (f" The interpreter's own `complex(i, 1) * w` scales {floor:.1f}× in the same run: what "
                 f"this machine, shared and noisy, gives any loop on {most} threads.")
    line += explain_shared_w(speedup, most)
    return line


def explain_shared_w(speedup, most: str) -> str:
    """The shared-`w` rows: what every call writes on a Vec3d that all
    threads use, against `complex`, which has no in-use marker."""
    called, shared_call = speedup("spatium: method call"), speedup("spatium: method call", SHARED)
    loop, shared_loop = speedup(SPATIUM), speedup(SPATIUM, SHARED)
    floor, shared_floor = speedup("interpreter"), speedup("interpreter", SHARED)
    if shared_call is None and shared_loop is None:
        return ""
    text = (" With one shared `w`: a call whose arguments run no Python code reads a Vec3d without a use, "
            "copying it and checking its version (which only a writer changes), so the threads only read "
            "the shared `w`'s cache line")
    figures = []
    if shared_call is not None and called is not None:
        figures.append(f"`w.dot(w)` scales {shared_call:.1f}× on {most} threads with the shared `w`, "
                       f"{called:.1f}× with each thread's own")
    if shared_loop is not None and loop is not None:
        figures.append(f"`Vec3d(i, 1, 2).dot(w)` {shared_loop:.1f}× against {loop:.1f}×")
    text += (": " + "; ".join(figures) if figures else "") + "."
    if shared_floor is not None:
        text += (f" `complex` has no in-use marker, and `complex(i, 1) * w` with one shared `w` scales "
                 f"{shared_floor:.1f}× ({floor:.1f}× with each thread's own).")
    return text


def render(results: dict[str, object], image) -> list[str]:
    result = results[NAME]
    ticker, tp = result["ticker"], result["throughput"]
    parts = ["## Beside other Python threads",
             f"How spatium's calls share the interpreter with other Python threads, each measurement beside "
             f"numpy's (and scipy's, where it has the operation) in the same process and run, the configurations "
             f"taking turns. Ticker: one thread sleeps 1 ms in a loop and records how late each wake-up is, "
             f"while a second thread runs one operation on n = {ticker['n']:,} in a loop, or nothing; the "
             f"lateness is gathered over {ticker['rounds']} turns of {ticker['seconds']:g} s. spatium's calls "
             f"release the interpreter's lock while the pool works, so what the ticker meets beside them is "
             f"mostly a machine whose every core is busy; the controls measure that share: the same ticker in a "
             f"process of its own (no lock in common) beside spatium's `normalize()` loop in this process and "
             f"beside nothing, and the ticker in this process beside a thread per core of numpy's `a.copy()`, "
             f"which keeps every core busy as the pool does. Throughput: {tp['threads']} threads, "
             f"each on a list or array of {tp['n']:,} elements of its own, run normalize, rotate and the "
             f"nearest-point search in a loop, against one thread doing the same, best of {tp['rounds']} turns "
             f"of {tp['seconds']:g} s; a call counts by the share of its time inside the timed window, and the "
             f"process's page faults and CPU time over that window give the faults per call and the cores kept "
             f"busy. Beside them, {tp['threads']} threads of plain copies (numpy's single-thread `a.copy()`, "
             "spatium's `v * 1.0` on the pool) measure the memory bandwidth that bounds them all. Scalar loops: "
             "`Vec3d(i, 1, 2).dot(w)` and its peers on 1 to "
             f"{max(result['counts'])} threads, every thread with a `w` of its own or all with one shared `w`, "
             "under each interpreter measured, each library in a process of its own (a module that needs the "
             "interpreter's lock re-enables it only there, which the table shows); under the interpreter's "
             "lock they show the lock, and only a free-threaded interpreter "
             f"(`{ENV_FT_PYTHON}=path/to/python3.14t`) shows how the calls themselves scale."]
    if result.get("load_average"):
        (start, *_), (end, *_) = result["load_average"]
        parts.append(f"The machine's load average (1 minute) was {start:.1f} as the suite started and {end:.1f} "
                     f"as it ended, on {result['cores']} cores: the work of other processes took cores from the "
                     "measurements, and the configurations, taking turns, met it alike only as far as it was "
                     "steady.")
    parts += subsections(threads.tables(result))
    shared = shared_w_text(result)
    if shared:
        parts.append(shared)
    parts.append(image("threads.png", "ticker lateness, eight threads against one, scalar loops against threads"))
    return parts


def shared_w_text(result: dict[str, object]) -> str:
    """What the free-threaded interpreters' shared-`w` rows show."""
    most, first = str(max(result["counts"])), str(min(result["counts"]))
    out = []
    for group in result["scalar"]:
        if not group["interpreter"]["free_threaded_build"]:
            continue
        runs = {run["library"]: run for run in group["runs"]}

        def speedup(name: str, kind: str = PRIVATE) -> float | None:
            rates = runs.get(name, {}).get(kind)
            return rates[most] / rates[first] if rates else None

        text = explain_shared_w(speedup, most)
        if text:
            out.append(f"Free-threaded {group['interpreter']['version']}." + text)
    return "\n\n".join(out)


def plot(results: dict[str, object], plt, save) -> None:
    """The ticker's p99 and max lateness by operation and library; eight
    threads over one by workload; scalar loops' speed-up against threads."""
    result = results[NAME]
    fig, (late, many, scalar) = plt.subplots(1, 3, figsize=(22, 7.5), gridspec_kw={"width_ratios": [1.5, 1.1, 1]})
    ticker = result["ticker"]
    ops = [NORMALIZE, NEAREST, ROTATE, IMPORT]
    libraries = [lib for lib in (SPATIUM, NUMPY, SCIPY)
                 if any(r["library"] == lib for r in ticker["rows"])]
    rows = {(r["operation"], r["library"]): r for r in ticker["rows"]}
    width = 0.8 / len(libraries)
    for i, lib in enumerate(libraries):
        xs = [k + (i - (len(libraries) - 1) / 2) * width for k in range(len(ops))]
        have = [(x, rows[(op, lib)]["lateness_ms"]) for x, op in zip(xs, ops) if (op, lib) in rows]
        late.bar([x for x, _ in have], [q["p99"] for _, q in have], width, color=f"C{i}", label=f"{lib}: p99")
        late.plot([x for x, _ in have], [q["max"] for _, q in have], "_", color="black", markersize=12,
                  label="max" if i == 0 else None)
    goals = [TICKER_FACTOR * rows[(op, NUMPY)]["lateness_ms"]["p99"] + TICKER_SLACK_MS for op in ops]
    late.plot(range(len(ops)), goals, "v", color="red", label="spatium's goal for p99")
    idle = rows[(IDLE, "")]["lateness_ms"]["p99"]
    late.axhline(idle, color="gray", linestyle=":", label=f"p99 beside nothing ({idle:.2f} ms)")
    # The controls, one bar each beside the operations.
    controls = [r for r in ticker["rows"] if r.get("control")]
    names = {AWAY_IDLE: "ticker in its\nown process:\nnothing",
             AWAY: "ticker in its\nown process:\nnormalize()",
             ALL_CORES: "all cores:\n{} threads\nof a.copy()"}
    for k, r in enumerate(controls):
        x = len(ops) + k
        late.bar([x], [r["lateness_ms"]["p99"]], 0.5, color=f"{0.35 + 0.2 * k:.2f}",
                 label="controls: p99" if k == 0 else None)
        late.plot([x], [r["lateness_ms"]["max"]], "_", color="black", markersize=12)
    late.set_xticks(range(len(ops) + len(controls)),
                    [op.split(":")[0] for op in ops]
                    + [names[r["control"]].format(r["workers"]) for r in controls], fontsize=7)
    late.set_yscale("log")
    late.set_ylim(bottom=0.05)
    late.set_ylabel("lateness of a 1 ms sleep, ms (lower is better)")
    late.set_title(f"A ticker beside one operation on n = {ticker['n']:,} in a loop", fontsize=9)
    late.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.11), ncol=3)
    late.grid(axis="y", which="both", alpha=0.3)

    tp = result["throughput"]
    labels = [f"{r['library']}: {r['workload']}" for r in tp["rows"]]
    ratios = [r["many_per_s"] / r["one_per_s"] for r in tp["rows"]]
    colors = [("C0" if r["library"] == SPATIUM else "C1") if r["kind"] == WORK else
              ("0.45" if r["library"] == SPATIUM else "0.7") for r in tp["rows"]]
    many.barh(range(len(labels)), ratios, color=colors)
    many.set_yticks(range(len(labels)), labels, fontsize=7)
    many.invert_yaxis()
    many.axvline(1.0, color="black", linewidth=1)
    many.axvline(THREADS_TARGET, color="red", linestyle=":", label=f"goal for spatium: {THREADS_TARGET:g}×")
    many.set_xlabel(f"{tp['threads']} threads' calls per second / 1 thread's (grey: copies, the memory bound)")
    many.set_title(f"{tp['threads']} threads, each on n = {tp['n']:,} of its own", fontsize=9)
    many.legend(fontsize=7, loc="lower right")
    many.grid(axis="x", alpha=0.3)

    counts = result["counts"]
    # The free-threaded interpreters where there are any: under the lock
    # every loop stays near 1x (the table shows it).
    shown = [g for g in result["scalar"] if g["interpreter"]["free_threaded_build"]] or result["scalar"]
    for group in shown:
        for i, run in enumerate(group["runs"]):
            for kind, style in ((PRIVATE, "o-"), (SHARED, "x--")):
                rates = run[kind]
                if not rates:
                    continue
                scalar.plot(counts, [rates[str(c)] / rates[str(counts[0])] for c in counts], style,
                            color=f"C{i}", label=f"{run['expression']}, {kind} w"
                            + (f" ({describe_interpreter(run['interpreter'])})" if len(shown) > 1 else ""))
    scalar.plot(counts, counts, ":", color="0.7", label="ideal")
    most, goal = free_threaded_goal(counts)
    scalar.plot([most], [goal], "v", color="red", label="goal, free-threaded, private w")
    scalar.set_xticks(counts, [str(c) for c in counts])
    scalar.set_xlabel("threads")
    scalar.set_ylabel("calls per second / 1 thread's")
    scalar.set_title("Scalar loops on many threads, "
                     + ", ".join(describe_interpreter(g["interpreter"]) for g in shown), fontsize=9)
    scalar.legend(fontsize=6.5, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2)
    scalar.grid(alpha=0.3)
    save(fig, "threads.png")
