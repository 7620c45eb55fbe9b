// The pool: which work runs inline and which on the workers, the caller's
// hooks around parallel work only, the fallback to the calling thread, and
// the pool across fork().

#include "geomcore/list/pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace pool = geomcore::list::pool;
using pool::Work;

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

// run(): work the pool cannot finish is done again on the calling thread,
// but running out of memory is reported; either way the caller rejoins.
TEST_F(Pool, RunFallsBackToTheCallerButReportsRunningOutOfMemory) {
    struct Case {
        const char* what;
        int (*parallel)();
        int expected;  // -1: std::bad_alloc
    };
    const Case cases[] = {
        {"done on the pool", [] { return 1; }, 1},
        {"the pool fails", []() -> int { throw std::runtime_error("no threads"); }, 2},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, -1},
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

// Sums i over [0, n) on the pool; true if it is right.
bool sums_right(std::size_t n) {
    std::atomic<std::size_t> sum{0};
    pool::for_ranges(n, Work::heavy, [&](std::size_t begin, std::size_t end) {
        std::size_t s = 0;
        for (std::size_t i = begin; i < end; ++i) s += i;
        sum += s;
    });
    return sum.load() == n * (n - 1) / 2;
}

constexpr std::size_t pooled_size = std::size_t{1} << 16;

// The child's exit status: 0 when its pooled work was right and ran as
// `expect_pool` says (on the pool: the hooks were called), 1 when the work was
// wrong, 2 when it ran elsewhere than expected. A child that hangs is ended
// by SIGALRM.
int child_outcome(bool expect_pool) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        const int before = leaves.load();
        if (!sums_right(pooled_size)) _exit(1);
        _exit((leaves.load() > before) == expect_pool ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// A thread that has run parallel work belongs to the scheduler until it
// exits, and the workers cannot be shut down while it does: the child then
// runs all its work on its calling thread, with the same results, and the
// parent goes on with the pool.
TEST_F(Pool, AChildForkedWhileAnotherThreadBelongsToTheSchedulerRunsOnTheCaller) {
    std::mutex m;
    std::condition_variable cv;
    bool worked = false;
    bool right = false;
    bool release = false;
    std::thread member([&] {
        const bool r = sums_right(pooled_size);
        std::unique_lock lock(m);
        worked = true;
        right = r;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return worked; });
        EXPECT_TRUE(right);
    }
    EXPECT_EQ(child_outcome(false), 0);
    EXPECT_TRUE(sums_right(pooled_size));
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    member.join();
    // With that thread gone, a child has the pool again.
    EXPECT_EQ(child_outcome(true), 0);
}

}  // namespace
