#pragma once
// For tests only: named points in the pool's life where a test can hold the
// thread that reaches them, so that it can fork while the pool is in that
// state, and the bound of a fork's wait for the calls in flight.

#include <chrono>

namespace geomcore::list::pool::points {

enum class Point {
    sizing,          // the first call sizing the pool and making its arena (mutex held)
    between_starts,  // starting the threads: one more started, the next not yet (mutex held)
    sending_out,     // the threads being sent out of the arena to rest (mutex held)
    waking,          // a resting thread called back, before it enters the arena (mutex held)
    in_arena,        // a thread of the pool's in the arena, before it waits there (mutex free)
    stopping,        // a stop: the threads told to end, not yet joined (mutex free)
};

// Called at each point, on the thread that reaches it; none by default.
using Hook = void (*)(Point) noexcept;
void set_hook(Hook hook) noexcept;

// Whether the pool has been sized (by its first call); pool::size() sizes it.
bool sized() noexcept;

// Instead of pool::fork_wait.
void set_fork_wait(std::chrono::milliseconds wait) noexcept;

}  // namespace geomcore::list::pool::points
