// The pool across fork() in each of its states. A thread is held at a named
// point of the pool's life (pool_points.hpp) while the process forks, from
// the thread that made the calls and from another: every child, and a
// grandchild of it, finishes pool work on the pool's threads, and the parent
// goes on. A fork that cannot wait for the calls in flight goes on without
// them, and that child works on its calling thread. Every wait for a child,
// and each test as a whole, runs under a watchdog that prints the stacks of
// a hung process before it ends it.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "../support/pool_work.hpp"
#include "../support/watchdog.hpp"
#include "geomcore/list/pool.hpp"
#include "geomcore/list/pool_points.hpp"

namespace {

namespace pool = geomcore::list::pool;
using geomcore::testing::HangWatch;
using geomcore::testing::wait_for_child;
using pool::Work;
using geomcore::testing::comes_to_rest;
using geomcore::testing::pooled_size;
using geomcore::testing::sums_right;
using pool::points::Point;
using namespace std::chrono_literals;



// A call long enough (pieces of 2 ms) for a resting thread of the pool to
// wake and join it, however loaded the machine: a short one may end, and the
// pool rest again, before the thread was given a processor.
bool long_call_right() {
    std::atomic<std::size_t> done{0};
    constexpr std::size_t n = 48 * pool::grain;
    pool::for_ranges(n, Work::heavy, [&](std::size_t begin, std::size_t end) {
        std::this_thread::sleep_for(2ms);
        done += end - begin;
    });
    return done.load() == n;
}

bool has_the_pool() {
    const pool::Size size = pool::size();
    return size.running == size.wanted;
}

// Holds the first thread that reaches the armed point until it is released.
class Holder {
public:
    void arm(Point point) {
        const std::lock_guard lock(m_);
        armed_ = point;
        reached_ = false;
        released_ = false;
    }

    bool reached_within(std::chrono::seconds timeout) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return reached_; });
    }

    void release() {
        const std::lock_guard lock(m_);
        released_ = true;
        armed_.reset();
        cv_.notify_all();
    }

    void reach(Point point) noexcept {
        std::unique_lock lock(m_);
        if (armed_ != point || reached_) return;
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }

    // In a child: the held thread is not there, and the mutex may have been
    // copied held.
    void forget() noexcept { new (this) Holder; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<Point> armed_;
    bool reached_ = false;
    bool released_ = false;
};

Holder holder;

void at_point(Point point) noexcept { holder.reach(point); }

// What a child of the fork is to find.
struct Expected {
    bool caller_only = false;  // the fork went on unsettled: no pool in the child
    bool calls_left = false;   // ... with calls in flight
};

// A child's work: pool work right, twice, on the pool's threads (or, where
// the fork went on unsettled, on the calling thread alone), and the same in a
// grandchild. 0 when all is right.
int child_work(Expected expected = {}) {
    holder.forget();
    const auto works = [caller_only = expected.caller_only] {
        if (!sums_right() || !sums_right()) return false;
        return caller_only ? pool::size().running == 0 : has_the_pool();
    };
    if (!works()) return 1;
    if (pool::forked_with_calls_in_flight() != expected.calls_left) return 2;
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(works() ? 0 : 1);
    return wait_for_child(grandchild, 30s) == 0 ? 0 : 3;
}

enum class Forker { calling_thread, other_thread };

// Forks from the calling thread or from another, and waits for the child.
int fork_and_wait(Forker forker, Expected expected = {}) {
    pid_t child = -1;
    const auto fork_here = [&] {
        child = fork();
        if (child == 0) _exit(child_work(expected));
    };
    if (forker == Forker::calling_thread) {
        fork_here();
    } else {
        std::thread(fork_here).join();
    }
    if (child < 0) return -2;
    return wait_for_child(child, 30s);
}


enum class State { not_sized, sizing, starting, in_flight, sending_out, resting, waking, stopping };

struct Case {
    State state;
    Forker forker;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    static constexpr const char* states[] = {"NotSized", "Sizing", "Starting", "CallsInFlight",
                                             "SendingOut", "Resting", "Waking", "Stopping"};
    return std::string(states[static_cast<int>(info.param.state)]) +
           (info.param.forker == Forker::calling_thread ? "FromTheCallingThread" : "FromAnotherThread");
}

class ForkInEveryState : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { pool::points::set_hook(&at_point); }
    void TearDown() override {
        holder.release();
        pool::points::set_hook(nullptr);
    }
};

// The pool at `state` while the process forks: the fork waits where it must
// (for the mutex, or for the calls in flight), the child and the grandchild
// have the pool, and so has the parent afterwards.
TEST_P(ForkInEveryState, EveryChildAndTheParentGoOn) {
    const HangWatch watch(240s);
    const Case c = GetParam();
    const bool fresh = !pool::points::sized();
    if ((c.state == State::not_sized || c.state == State::sizing) && !fresh) {
        GTEST_SKIP() << "needs a process whose pool has not been used (ctest runs each test in its own)";
    }
    if (c.state != State::not_sized && c.state != State::sizing) {
        ASSERT_TRUE(sums_right());
        if (pool::size().wanted == 0) GTEST_SKIP() << "one core: the pool has no threads";
    }
    if (c.state == State::starting) {
        if (pool::size().wanted < 2) GTEST_SKIP() << "the pool starts one thread only";
        // A fork stops the threads: the next call starts them again.
        ASSERT_EQ(fork_and_wait(Forker::calling_thread), 0);
    }

    // The thread that is held (or, for the states that a pool thread reaches,
    // the call that brings it there), and the one that releases it once the
    // fork is under way.
    std::optional<std::thread> held;
    // Joined on every way out, a failed assertion's too.
    const struct Joined {
        std::optional<std::thread>& t;
        ~Joined() {
            holder.release();
            if (t && t->joinable()) t->join();
        }
    } joined{held};
    std::atomic<bool> held_right{true};
    std::atomic<std::size_t> in_flight_done{0};
    std::atomic<bool> in_flight_started{false};
    constexpr std::size_t in_flight_n = 48 * pool::grain;
    pid_t first_child = -1;
    const auto call = [&] { held_right = sums_right(); };
    switch (c.state) {
        case State::not_sized:
            break;
        case State::sizing:
        case State::starting:
            holder.arm(c.state == State::sizing ? Point::sizing : Point::between_starts);
            held.emplace(call);
            break;
        case State::in_flight:
            held.emplace([&] {
                pool::for_ranges(in_flight_n, Work::heavy, [&](std::size_t begin, std::size_t end) {
                    in_flight_started = true;
                    std::this_thread::sleep_for(5ms);
                    in_flight_done += end - begin;
                });
            });
            while (!in_flight_started) std::this_thread::yield();
            break;
        case State::sending_out:
            // The keeper, a millisecond after that call.
            holder.arm(Point::sending_out);
            held.emplace(call);
            break;
        case State::resting:
            ASSERT_TRUE(comes_to_rest());
            break;
        case State::waking:
            ASSERT_TRUE(comes_to_rest());
            holder.arm(Point::waking);
            held.emplace([&] { held_right = long_call_right(); });
            break;
        case State::stopping:
            // Another thread's fork, held while it stops the threads.
            holder.arm(Point::stopping);
            held.emplace([&] {
                first_child = fork();
                if (first_child == 0) _exit(child_work());
            });
            break;
    }
    const bool holds = c.state == State::sizing || c.state == State::starting || c.state == State::sending_out ||
                       c.state == State::waking || c.state == State::stopping;
    if (holds) {
        ASSERT_TRUE(holder.reached_within(30s)) << "the point was never reached";
    }
    std::thread releaser([holds] {
        if (!holds) return;
        std::this_thread::sleep_for(50ms);
        holder.release();
    });

    EXPECT_EQ(fork_and_wait(c.forker), 0);
    releaser.join();
    if (held) held->join();
    if (c.state == State::stopping) {
        EXPECT_EQ(wait_for_child(first_child, 30s), 0);
    }
    if (c.state == State::in_flight) {
        EXPECT_EQ(in_flight_done.load(), in_flight_n);
    }
    EXPECT_TRUE(held_right.load());
    EXPECT_TRUE(sums_right());
    EXPECT_TRUE(has_the_pool());
}

INSTANTIATE_TEST_SUITE_P(
    Pool, ForkInEveryState,
    testing::Values(Case{State::not_sized, Forker::calling_thread}, Case{State::not_sized, Forker::other_thread},
                    Case{State::sizing, Forker::calling_thread}, Case{State::sizing, Forker::other_thread},
                    Case{State::starting, Forker::calling_thread}, Case{State::starting, Forker::other_thread},
                    Case{State::in_flight, Forker::calling_thread}, Case{State::in_flight, Forker::other_thread},
                    Case{State::sending_out, Forker::calling_thread},
                    Case{State::sending_out, Forker::other_thread}, Case{State::resting, Forker::calling_thread},
                    Case{State::resting, Forker::other_thread}, Case{State::waking, Forker::calling_thread},
                    Case{State::waking, Forker::other_thread}, Case{State::stopping, Forker::calling_thread},
                    Case{State::stopping, Forker::other_thread}),
    case_name);

// A fork whose wait for a call in flight runs out goes on without it: the
// parent's call ends with the right result and the parent keeps its pool;
// the child, which has neither that call's thread nor an arena it can use,
// runs its work on its calling thread, and so does its own child.
TEST(PoolFork, AForkThatCannotWaitGoesOnAndTheChildWorksAlone) {
    const HangWatch watch(240s);
    if (pool::size().wanted == 0) GTEST_SKIP() << "one core: the pool has no threads";
    ASSERT_TRUE(sums_right());
    pool::points::set_fork_wait(100ms);
    std::atomic<bool> started{false};
    std::atomic<bool> finish{false};
    std::atomic<std::size_t> done{0};
    constexpr std::size_t n = 4 * pool::grain;
    std::thread in_flight([&] {
        pool::for_ranges(n, Work::heavy, [&](std::size_t begin, std::size_t end) {
            started = true;
            while (!finish) std::this_thread::sleep_for(1ms);
            done += end - begin;
        });
    });
    while (!started) std::this_thread::yield();
    std::thread finisher([&] {
        std::this_thread::sleep_for(500ms);
        finish = true;
    });
    EXPECT_EQ(fork_and_wait(Forker::calling_thread, {.caller_only = true, .calls_left = true}), 0);
    finisher.join();
    in_flight.join();
    pool::points::set_fork_wait(pool::fork_wait);
    EXPECT_EQ(done.load(), n);
    EXPECT_FALSE(pool::forked_with_calls_in_flight());
    EXPECT_TRUE(sums_right());
    EXPECT_TRUE(has_the_pool());
    EXPECT_EQ(fork_and_wait(Forker::other_thread), 0);
}

// A fork whose pool threads have not ended by the deadline (one is held in
// the arena) goes on too: the parent lets them go and starts new ones on its
// next call, and the child works on its calling thread.
TEST(PoolFork, AForkWhoseThreadsDoNotEndGoesOnAndTheParentStartsNewOnes) {
    const HangWatch watch(240s);
    if (pool::size().wanted == 0) GTEST_SKIP() << "one core: the pool has no threads";
    pool::points::set_hook(&at_point);
    ASSERT_TRUE(sums_right());
    ASSERT_TRUE(comes_to_rest());
    // The call brings the threads back; one of them is held in the arena.
    holder.arm(Point::in_arena);
    ASSERT_TRUE(long_call_right());
    ASSERT_TRUE(holder.reached_within(30s));
    pool::points::set_fork_wait(200ms);
    EXPECT_EQ(fork_and_wait(Forker::calling_thread, {.caller_only = true}), 0);
    holder.release();
    pool::points::set_fork_wait(pool::fork_wait);
    EXPECT_TRUE(sums_right());
    EXPECT_TRUE(has_the_pool());
    EXPECT_EQ(fork_and_wait(Forker::other_thread), 0);
    pool::points::set_hook(nullptr);
}

}  // namespace
