// The pool: which work runs inline and which on the workers, the caller's
// hooks around pooled work only, the fallback to the calling thread, the
// pool's threads in a process short of address space, and the pool across
// fork().

#include "geomcore/list/pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "../support/pool_work.hpp"
#include "../support/watchdog.hpp"

namespace {

namespace pool = geomcore::list::pool;
using pool::Work;
using geomcore::testing::comes_to_rest;
using geomcore::testing::pooled_size;
using geomcore::testing::sums_right;

// GCC names the sanitizers by macros, clang by __has_feature.
#ifdef __has_feature
#define POOL_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define POOL_TEST_HAS_FEATURE(name) 0
#endif
#if defined(__SANITIZE_THREAD__) || POOL_TEST_HAS_FEATURE(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || POOL_TEST_HAS_FEATURE(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
// The sanitizers reserve their shadow memory up front.
constexpr bool address_space_limits_work = !address_sanitizer && !thread_sanitizer;

// The caller hooks record whether the calling thread is away, and how often
// it left.
std::atomic<int> leaves{0};
std::atomic<int> rejoins{0};
std::atomic<bool> away{false};
std::atomic<std::size_t> done_at_rejoin{0};
std::atomic<std::size_t> done{0};

void leave() noexcept {
    ++leaves;
    away = true;
}
void rejoin() noexcept {
    away = false;
    done_at_rejoin = done.load();
    ++rejoins;
}
constexpr pool::CallerHooks recording{&leave, &rejoin};

class Pool : public testing::Test {
protected:
    void SetUp() override {
        pool::set_caller_hooks(recording);
        leaves = 0;
        rejoins = 0;
        done = 0;
    }
};

struct RangeCase {
    Work work;
    std::ptrdiff_t from_cutoff;  // n = inline_below(work) + from_cutoff, at least 0
};

const char* name(Work w) {
    switch (w) {
        case Work::arithmetic: return "arithmetic";
        case Work::heavy: return "heavy";
        case Work::for_python: return "for_python";
    }
    return "?";
}

// Each kind of work right below its cut-off runs inline: no hooks, every
// piece on the calling thread while it is not away. From the cut-off on it
// runs on the pool, with the caller away from before the first piece until
// after the last.
TEST_F(Pool, WorkRunsInlineBelowItsCutoffAndOnThePoolFromIt) {
    const RangeCase cases[] = {
        {Work::arithmetic, -1}, {Work::arithmetic, 0}, {Work::heavy, -1},
        {Work::heavy, 0},       {Work::for_python, -1}, {Work::for_python, 0},
        {Work::heavy, 5 * static_cast<std::ptrdiff_t>(pool::grain) + 17},
    };
    const std::thread::id caller = std::this_thread::get_id();
    for (const RangeCase& c : cases) {
        const std::size_t n = pool::inline_below(c.work) + c.from_cutoff;
        const bool pooled = c.from_cutoff >= 0;
        SCOPED_TRACE(testing::Message() << name(c.work) << " n=" << n);
        SetUp();
        std::vector<std::atomic<int>> visits(n);
        std::atomic<bool> away_in_every_piece{true};
        std::atomic<bool> caller_not_away_inline{true};
        std::atomic<bool> pieces_off_the_caller{false};
        pool::for_ranges(n, c.work, [&](std::size_t begin, std::size_t end) {
            if (!away) away_in_every_piece = false;
            if (std::this_thread::get_id() != caller) pieces_off_the_caller = true;
            else if (away) caller_not_away_inline = false;
            for (std::size_t i = begin; i < end; ++i) ++visits[i];
            done += end - begin;
        });
        bool each_once = true;
        for (const auto& v : visits) each_once = each_once && v.load() == 1;
        EXPECT_TRUE(each_once);
        EXPECT_EQ(leaves.load(), pooled ? 1 : 0);
        EXPECT_EQ(rejoins.load(), pooled ? 1 : 0);
        EXPECT_FALSE(away.load());
        if (pooled) {
            EXPECT_TRUE(away_in_every_piece.load());
            EXPECT_EQ(done_at_rejoin.load(), n);  // rejoined after the last piece
        } else {
            EXPECT_TRUE(caller_not_away_inline.load());
            EXPECT_FALSE(pieces_off_the_caller.load());
        }
    }
}

TEST_F(Pool, MapGivesEachResultInItsInputsPlace) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{100}, pool::inline_below(Work::arithmetic) + 4099}) {
        SCOPED_TRACE(n);
        std::vector<std::size_t> in(n);
        for (std::size_t i = 0; i < n; ++i) in[i] = i * 2654435761u % 1000003;
        const auto out = pool::map<std::size_t>(std::span<const std::size_t>(in), Work::arithmetic,
                                                [](std::size_t x) { return x * 3 + 1; });
        ASSERT_EQ(out.size(), n);
        bool same = true;
        for (std::size_t i = 0; i < n; ++i) same = same && out[i] == in[i] * 3 + 1;
        EXPECT_TRUE(same);
    }
}

// The process's threads while and after the pool works: the calling thread
// and the pool's own (its residents and their keeper), all of them started;
// oneTBB starts none.
TEST_F(Pool, ThePoolWorksOnItsOwnThreadsAlone) {
    struct Threads {
        std::size_t pool = 0;
        std::size_t keeper = 0;
        std::size_t other = 0;  // the calling thread, and a sanitizer's own
    };
    const auto threads_in_process = [] {
        Threads t;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            if (!std::getline(comm, name)) continue;  // ended meanwhile
            ++(name == "spatium-pool" ? t.pool : name == "spatium-keeper" ? t.keeper : t.other);
        }
        return t;
    };
    const std::size_t others = threads_in_process().other;
    std::mutex m;
    std::set<std::thread::id> workers;
    std::size_t most_others = 0;
    const auto note = [&] {
        const std::lock_guard lock(m);
        workers.insert(std::this_thread::get_id());
        most_others = std::max(most_others, threads_in_process().other);
    };
    constexpr std::size_t n = std::size_t{1} << 16;
    pool::for_ranges(n, Work::heavy, [&](std::size_t, std::size_t) { note(); });
    const auto found = pool::nearest(
        n, [](std::size_t c) { return c; },
        [&](std::size_t i) {
            if (i % pool::grain == 0) note();
            return static_cast<double>(i ^ 5);
        });
    EXPECT_EQ(found.index, 5u);
    const pool::Size size = pool::size();
    EXPECT_EQ(size.running, size.wanted);
    EXPECT_LE(workers.size(), size.running + 1);
    const Threads after = threads_in_process();
    EXPECT_EQ(after.pool, size.running);
    EXPECT_EQ(after.keeper, size.wanted > 0 ? 1u : 0u);
    // ThreadSanitizer starts a thread of its own beside the first thread a
    // process starts.
    if (!thread_sanitizer) {
        EXPECT_EQ(most_others, others);
        EXPECT_EQ(after.other, others);
    }
}

// run(): work the pool cannot finish is done again on the calling thread,
// but running out of memory is reported; either way the caller rejoins. On
// one core the pool has no threads and all of it runs on the calling thread.
TEST_F(Pool, RunFallsBackToTheCallerButReportsRunningOutOfMemory) {
    const bool has_threads = pool::size().wanted > 0;
    struct Case {
        const char* what;
        int (*parallel)();
        int expected;  // -1: std::bad_alloc
    };
    const Case cases[] = {
        {"done on the pool", [] { return 1; }, has_threads ? 1 : 2},
        {"the pool fails", []() -> int { throw std::runtime_error("no threads"); }, 2},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, has_threads ? -1 : 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        int got = 0;
        try {
            got = pool::run(c.parallel, [] { return 2; });
        } catch (const std::bad_alloc&) {
            got = -1;
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(leaves.load(), 1);
        EXPECT_EQ(rejoins.load(), 1);
        EXPECT_FALSE(away.load());
    }
}



// The child's exit status: 0 when its pooled work was right and ran as
// `expect_pool` says (on the pool: the hooks were called), 1 when the work was
// wrong, 2 when it ran elsewhere than expected. A child that hangs is ended
// by the watchdog, which prints its stacks first.
int child_outcome(bool expect_pool) {
    const pid_t child = fork();
    if (child == 0) {
        const int before = leaves.load();
        if (!sums_right(pooled_size)) _exit(1);
        _exit((leaves.load() > before) == expect_pool ? 0 : 2);
    }
    if (child < 0) return -2;
    return geomcore::testing::wait_for_child(child, std::chrono::seconds(30));
}


// Once the pool is idle its threads leave the arena to sleep; the next call
// brings them back, and a fork while they rest gives a child with the pool.
TEST_F(Pool, IdleThreadsRestAndTheNextCallBringsThemBack) {
    if (pool::size().wanted == 0) GTEST_SKIP() << "one core: the pool has no threads";
    ASSERT_TRUE(sums_right(pooled_size));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(comes_to_rest());
        std::mutex m;
        std::set<std::thread::id> threads;
        pool::for_ranges(pooled_size, Work::heavy, [&](std::size_t, std::size_t) {
            EXPECT_FALSE(pool::size().resting);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_GT(threads.size(), 1u);  // 16 pieces of 2 ms: the pool's threads took some
        EXPECT_TRUE(sums_right(pooled_size));
    }
    ASSERT_TRUE(comes_to_rest());
    EXPECT_EQ(child_outcome(true), 0);
    EXPECT_TRUE(sums_right(pooled_size));
    EXPECT_EQ(pool::size().running, pool::size().wanted);
}

// Callers on many threads, with pauses that let the pool come to rest or not
// (and more callers than there are cores, so some run on their own thread):
// every result right, none waits for ever.
TEST_F(Pool, CallersComeAndGoWhileThePoolRestsAndWakes) {
    const std::size_t callers = pool::size().wanted + 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t call = 0; call < 60; ++call) {
                if (!sums_right(pooled_size + 977 * t)) ++wrong;
                std::this_thread::sleep_for(std::chrono::microseconds((call * 7 + t * 13) % 4 * 600));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(comes_to_rest() || pool::size().wanted == 0);
}

// The parent's workers are shut down before the fork; the child starts its
// own on its first parallel work, and the parent its again.
TEST_F(Pool, AForkedChildUsesThePoolAgain) {
    ASSERT_TRUE(sums_right(pooled_size));
    ASSERT_EQ(leaves.load(), 1);
    EXPECT_EQ(child_outcome(true), 0);
    EXPECT_TRUE(sums_right(pooled_size));
    EXPECT_EQ(leaves.load(), 2);
}

// A fork waits for the work in flight on other threads to finish and then
// stops the pool's threads; a call that arrives meanwhile waits for the fork.
// The child has the pool, and so has the parent, whose other threads go on
// with it. A child that hangs is ended by the watchdog.
TEST_F(Pool, AForkWaitsForTheWorkInFlightAndTheChildHasThePool) {
    if (pool::size().wanted == 0) GTEST_SKIP() << "one core: the pool has no threads";
    constexpr std::size_t n = 48 * pool::grain;
    std::atomic<std::size_t> done_elements{0};
    std::atomic<bool> started{false};
    std::atomic<bool> forked{false};
    std::thread in_flight([&] {
        pool::for_ranges(n, Work::heavy, [&](std::size_t begin, std::size_t end) {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            done_elements += end - begin;
        });
        // Not ended before the fork is: a thread that has ended and is not
        // joined yet would be the child's copy of an unjoined thread, which
        // ThreadSanitizer reports as leaked when the child exits.
        while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!started) std::this_thread::yield();
    std::atomic<bool> late_right{false};
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        late_right = sums_right(pooled_size);
    });
    const pid_t child = fork();
    if (child == 0) {
        // All of the other thread's work was done before the fork.
        if (done_elements.load() != n) _exit(3);
        const int before = leaves.load();
        if (!sums_right(pooled_size) || !sums_right(pooled_size)) _exit(1);
        _exit(leaves.load() == before + 2 && pool::size().running == pool::size().wanted ? 0 : 2);
    }
    forked = true;
    ASSERT_GT(child, 0);
    EXPECT_EQ(geomcore::testing::wait_for_child(child, std::chrono::seconds(30)), 0);
    in_flight.join();
    late.join();
    EXPECT_EQ(done_elements.load(), n);
    EXPECT_TRUE(late_right.load());
    EXPECT_TRUE(sums_right(pooled_size));
}

// The address space in use, from /proc/self/statm.
std::size_t address_space_used() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    if (f != nullptr) std::fclose(f);
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Threads that take the stacks the C library keeps from threads that have
// ended (the pool's, stopped before a fork, among them), so that a thread
// started afterwards maps a stack of its own.
class StackCacheEmptied {
public:
    StackCacheEmptied(std::size_t stack, std::size_t threads) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, stack);
        for (std::size_t i = 0; i < threads; ++i) {
            pthread_t t;
            if (pthread_create(&t, &attributes, &wait_for_release, this) == 0) threads_.push_back(t);
        }
        pthread_attr_destroy(&attributes);
    }
    StackCacheEmptied(const StackCacheEmptied&) = delete;
    StackCacheEmptied& operator=(const StackCacheEmptied&) = delete;
    ~StackCacheEmptied() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        for (pthread_t t : threads_) pthread_join(t, nullptr);
    }

private:
    static void* wait_for_release(void* p) {
        auto& self = *static_cast<StackCacheEmptied*>(p);
        std::unique_lock lock(self.m_);
        self.cv_.wait(lock, [&] { return self.released_; });
        return nullptr;
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<pthread_t> threads_;
};

// A process with address space for no more than `stacks` of the pool's
// threads' stacks starts that many (none: its work runs on the calling
// thread), ends nothing, gets every result right, and starts the rest once it
// can. Each case runs in a child, where the pool starts afresh.
TEST_F(Pool, AProcessShortOfAddressSpaceStartsTheThreadsItCan) {
    if (!address_space_limits_work) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    const std::size_t wanted = pool::size().wanted;
    ASSERT_TRUE(sums_right(pooled_size));  // oneTBB's state made, outside the limit
    for (const std::size_t stacks : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(testing::Message() << stacks << " stacks");
        const pid_t child = fork();
        if (child == 0) {
            // glibc keeps up to 40 MiB of stacks; the pool's threads had some.
            const StackCacheEmptied emptied(stack, (std::size_t{40} << 20) / stack + wanted + 1);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            const rlim_t unlimited = limit.rlim_max;
            limit.rlim_cur = address_space_used() + stacks * stack + stack / 2;
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            const bool right = sums_right(pooled_size);
            const std::size_t running = pool::size().running;
            limit.rlim_cur = unlimited;
            setrlimit(RLIMIT_AS, &limit);
            if (!right || !sums_right(pooled_size)) _exit(1);
            if (running != std::min(stacks, wanted)) _exit(static_cast<int>(10 + running));
            _exit(pool::size().running == wanted ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(geomcore::testing::wait_for_child(child, std::chrono::seconds(60)), 0);
    }
}

}  // namespace
