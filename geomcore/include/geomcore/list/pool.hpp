#pragma once
// The process-wide data-parallel pool (oneTBB's work stealing, on threads of
// the pool's own), started on first use: an ordered parallel map into a
// preallocated array, and an ordered reduction for the nearest-element
// search. Small work (see inline_below) runs on the calling thread, where it
// finishes before the workers could wake up.
// The work reads and writes only the storage it is given and never fails;
// the caller waits for it, and may step away meanwhile (CallerHooks).

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include "geomcore/list/buffer.hpp"

namespace geomcore::list::pool {

// What the work on one element is like decides below how many elements it
// stays on the calling thread. Waking the workers costs some microseconds,
// and while they spin down afterwards they slow the calling thread; measured
// with `benchmarks/batch.py --cores-check` on 1, 2 and 16 cores:
enum class Work {
    // A few additions, multiplications or divisions, bound by memory: on 16
    // cores the pool breaks even with one thread at about 20,000 elements.
    arithmetic,
    // Square roots, rotations, formatting: the pool wins from 8,192 elements.
    heavy,
    // Results the calling thread then turns into one Python object each,
    // which costs ten times the arithmetic and cannot be shared out: the pool
    // saves little, and below about 10^5 elements loses more than that to
    // the workers spinning down beside the calling thread.
    for_python,
};

constexpr std::size_t inline_below(Work work) {
    switch (work) {
        case Work::arithmetic: return std::size_t{1} << 15;
        case Work::heavy: return std::size_t{1} << 13;
        case Work::for_python: return std::size_t{1} << 17;
    }
    return std::size_t{1} << 13;
}

// The smallest piece of work handed to one worker.
inline constexpr std::size_t grain = 1 << 12;

// The pool's threads are its own: started by the pool on the calling thread,
// they work in an arena of their own whose every slot is reserved for them and
// for the callers, so that oneTBB starts no worker of its own. oneTBB ends the
// process when one of its workers cannot start another (short of threads or
// of address space); a process that cannot start the pool's threads instead
// gets fewer of them, or none, and its work runs on the calling thread.
//
// The pool exists, with its fork handlers, from the moment the library is
// loaded; the first call sizes it (by the cores the process may use then) and
// starts its threads.
//
// A fork() waits until the calls in flight have ended (those whose work runs
// on the calling thread too), stops the threads, and they start again,
// lazily, in parent and child: oneTBB's threads do not survive a fork. The
// wait is bounded (fork_wait): a fork whose calls or threads have not ended by
// then goes on; the parent keeps the calls and lets the threads end on their
// own, and the child, which cannot use the arena they were in, runs all its
// work on the calling thread, as do its own children. pool.cpp lists every
// state of the pool and what a fork does in it.

// How long a fork waits for the calls in flight, and then the threads, to end.
inline constexpr std::chrono::milliseconds fork_wait{5000};

// In the child of a fork: whether that fork went on while calls were still in
// flight (see above); their threads are not in the child, and what they were
// writing may be half written there.
bool forked_with_calls_in_flight() noexcept;

// One call into the pool, from entering to leaving, whether its work runs on
// the pool or, where it cannot, on the calling thread.
class Entry {
public:
    Entry() noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // Null where the work stays on the calling thread: no thread of the pool
    // could be started, there is one core, more calls are in the arena than
    // there are cores, or the process is the child of a fork that went on
    // with calls in flight.
    tbb::task_arena* arena() const noexcept { return arena_; }

private:
    tbb::task_arena* arena_;
};

// The threads the pool has now, how many it starts when it can, and whether
// they are resting: out of the arena, asleep until the next call (once the pool has
// been idle for a millisecond: a thread waiting in an arena with no work
// spins for longer before it sleeps). Sizes the pool if it was not yet.
struct Size {
    std::size_t running;
    std::size_t wanted;
    bool resting;
};
Size size();

// What the calling thread does around work handed to the pool (never around
// work below the cut-offs): `leave` before it enters the pool, `rejoin` once
// the work has finished, on the pool or, where the pool could not run it, on
// the calling thread. The extension lets other Python threads run meanwhile.
// Set once, before the pool is first used; none by default.
struct CallerHooks {
    void (*leave)() noexcept;
    void (*rejoin)() noexcept;
};
void set_caller_hooks(const CallerHooks& hooks) noexcept;
const CallerHooks* caller_hooks() noexcept;

// The calling thread away for the duration of parallel work.
class Away {
public:
    Away() noexcept : hooks_(caller_hooks()) {
        if (hooks_ != nullptr) hooks_->leave();
    }
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;
    ~Away() {
        if (hooks_ != nullptr) hooks_->rejoin();
    }

private:
    const CallerHooks* hooks_;
};

// Runs `parallel` on the pool; if the pool cannot run it (no thread of the
// pool could be started, or the pool failed to set up), runs `on_caller` on
// the calling thread instead. The work is pure, so running it again from the
// start gives the same result. Running out of memory in the work itself is
// reported as such. The caller is away throughout, so that a fork() on
// another thread, which waits for this call to end, never waits for it; the
// call counts as in flight until the work has ended on either path.
template <class Parallel, class OnCaller>
auto run(const Parallel& parallel, const OnCaller& on_caller) {
    const Away away;
    const Entry entry;
    try {
        if (entry.arena() != nullptr) return entry.arena()->execute(parallel);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
    }
    return on_caller();
}

// body(begin, end) over pieces of [0, n), each index exactly once.
template <class Body>
void for_ranges(std::size_t n, Work work, const Body& body) {
    if (n < inline_below(work)) {
        body(std::size_t{0}, n);
        return;
    }
    run(
        [&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                              [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
        },
        [&] { body(std::size_t{0}, n); });
}

// out[i] = f(in[i]), in input order.
template <class R, class In, class F>
Buffer<R> map(std::span<const In> in, Work work, const F& f) {
    Buffer<R> out(in.size());
    R* o = out.data();
    const In* p = in.data();
    for_ranges(in.size(), work, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) o[i] = f(p[i]);
    });
    return out;
}

// IEEE 754 totalOrder as a signed integer: -NaN < -inf < ... < -0 < +0 < ...
// < +inf < +NaN.
constexpr std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

struct Nearest {
    std::size_t index = 0;
    double key = 0.0;
    bool found = false;
    // Whether any candidate's key was NaN.
    bool met_nan = false;

    // Keeps this (the lower indices) unless `right` is strictly smaller.
    Nearest join(const Nearest& right) const {
        Nearest best = !found || (right.found && total_order_key(right.key) < total_order_key(key)) ? right : *this;
        best.met_nan = met_nan || right.met_nan;
        return best;
    }
};

// The kind of work of one candidate of the search: a key from a distance.
inline constexpr Work nearest_work = Work::heavy;

template <class Scan>
Nearest nearest_by_runs(std::size_t count, const Scan& scan);

// The candidate with the smallest key among candidates 0..count-1, where
// candidate c is element index_of(c) with key key_of(index); the lowest
// index wins among equal keys, however the candidates are split.
template <class IndexOf, class KeyOf>
Nearest nearest(std::size_t count, const IndexOf& index_of, const KeyOf& key_of) {
    // best.join(candidate) for each candidate in turn, with the best kept in
    // scalars and its order key computed once: a Nearest carried through the
    // loop goes through memory on every step.
    auto scan = [&](std::size_t begin, std::size_t end, Nearest best) {
        std::size_t index = best.index;
        double key = best.key;
        bool found = best.found;
        bool met_nan = best.met_nan;
        std::int64_t order = found ? total_order_key(key) : 0;
        for (std::size_t c = begin; c < end; ++c) {
            const std::size_t i = index_of(c);
            const double k = key_of(i);
            const std::int64_t o = total_order_key(k);
            met_nan |= k != k;
            if (!found || o < order) {
                index = i;
                key = k;
                order = o;
                found = true;
            }
        }
        return Nearest{index, key, found, met_nan};
    };
    return nearest_by_runs(count, scan);
}

// The same over runs of candidates: scan(begin, end, best) joins candidates
// begin..end-1, in order, onto `best`, the result of those before them.
template <class Scan>
Nearest nearest_by_runs(std::size_t count, const Scan& scan) {
    if (count < inline_below(nearest_work)) return scan(0, count, Nearest{});
    return run(
        [&] {
            return tbb::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, count, grain), Nearest{},
                [&](const tbb::blocked_range<std::size_t>& r, Nearest best) { return scan(r.begin(), r.end(), best); },
                [](const Nearest& left, const Nearest& right) { return left.join(right); });
        },
        [&] { return scan(0, count, Nearest{}); });
}

}  // namespace geomcore::list::pool
