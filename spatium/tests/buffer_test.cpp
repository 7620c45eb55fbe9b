// The cache of large blocks behind Buffer (spatium/src/block_cache.hpp): its
// policy on a cache of its own with small limits, and the buffers' use of
// the process's cache.

#include "block_cache.hpp"
#include "buffer.hpp"
#include "shared_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using spatium::BlockCache;
using spatium::Buffer;
using spatium::SharedBuffer;

// Blocks from 1,000 bytes are kept; 10,000 bytes may always be kept; at
// most 4 blocks.
constexpr BlockCache::Limits small_limits{1000, 10000, 4};

// Gives the cache blocks of the given sizes, oldest first, and returns them.
std::vector<void*> keep(BlockCache& cache, const std::vector<std::size_t>& sizes) {
    // All the blocks are taken before the first is given back. Otherwise a later take could be
    // served by a block just kept, and the caller would get the same address twice. Giving in
    // index order makes blocks[0] the oldest.
    std::vector<void*> blocks;
    for (std::size_t bytes : sizes) blocks.push_back(cache.take(bytes, 1).data);
    for (std::size_t i = 0; i < sizes.size(); ++i) cache.give(blocks[i], sizes[i]);
    return blocks;
}

// One request against a cache that already keeps some blocks. `unit` is the element size the
// usable bytes are rounded down to, and `bytes` is the size the returned block must report.
struct MatchCase {
    const char* what;
    std::vector<std::size_t> kept;
    std::size_t request;
    std::size_t unit;
    int served;  // the index among `kept`, or -1 for a new block
    std::size_t bytes;
};

// A kept block may be up to half as large again as the request: for 4000 the limit is 6000, so
// 6001 is passed over. With units of 24, a block of 4010 holds 167 whole units, reported as 4008
// bytes, while 4007 holds just 166, or 3984 bytes, too few for a request of 4008.
const MatchCase match_cases[] = {
    {"the same size", {4000}, 4000, 1, 0, 4000},
    {"larger, within half as large again", {6000}, 4000, 1, 0, 6000},
    {"more than half as large again", {6001}, 4000, 1, -1, 4000},
    {"too small", {3999}, 4000, 1, -1, 4000},
    {"the smallest that fits", {2500, 2200, 2900}, 2000, 1, 1, 2200},
    {"the newest of equal sizes", {4500, 4500}, 4000, 1, 1, 4500},
    {"a request below the smallest kept size", {1500}, 999, 1, -1, 999},
    {"usable bytes in whole units", {4010}, 3984, 24, 0, 4008},
    {"a block that holds too few whole units", {4007}, 4008, 24, -1, 4008},
};

TEST(BlockCache, RequestsTakeTheSmallestKeptBlockThatFitsClosely) {
    for (const MatchCase& c : match_cases) {
        SCOPED_TRACE(c.what);
        BlockCache cache(small_limits);
        const std::vector<void*> blocks = keep(cache, c.kept);
        const BlockCache::Block got = cache.take(c.request, c.unit);
        ASSERT_NE(got.data, nullptr);
        EXPECT_EQ(got.bytes, c.bytes);
        if (c.served >= 0) {
            EXPECT_EQ(got.data, blocks[static_cast<std::size_t>(c.served)]);
            EXPECT_EQ(cache.stats().blocks, c.kept.size() - 1);
        } else {
            // The kept blocks are still allocated, so a fresh allocation cannot share an address
            // with one of them. A miss must also leave the kept count as it was.
            for (void* b : blocks) EXPECT_NE(got.data, b);
            EXPECT_EQ(cache.stats().blocks, c.kept.size());
        }
        // The size given back is the one take reported, which can differ from both the request and
        // the block's original size.
        cache.give(got.data, got.bytes);
    }
}

struct BoundCase {
    const char* what;
    std::size_t live;               // bytes of a large block that stays taken
    std::vector<std::size_t> kept;  // given back in this order
    std::vector<std::size_t> left;  // the sizes kept afterwards, oldest first
};

// The bound is the larger of 10,000 bytes and the live bytes. 3000 + 4000 + 2000 + 3000 is 12,000,
// so the oldest 3000 goes and 9000 stay. With 15,000 live, 6000 + 5000 + 4000 just fits; another
// 1000 makes 16,000 and pushes out the 6000. The last case holds 6000 bytes in all and is cut by
// the block count alone.
const BoundCase bound_cases[] = {
    {"small blocks are freed at once", 0, {999, 10, 1000}, {1000}},
    {"up to the floor", 0, {3000, 3000, 3000}, {3000, 3000, 3000}},
    {"past the floor, the oldest go", 0, {3000, 4000, 2000, 3000}, {4000, 2000, 3000}},
    {"all that is needed go at once", 0, {2000, 2000, 2000, 9000}, {9000}},
    {"a block past the bound by itself", 0, {3000, 10001}, {}},
    {"live buffers raise the bound", 15000, {6000, 5000, 4000}, {6000, 5000, 4000}},
    {"to what they hold", 15000, {6000, 5000, 4000, 1000}, {5000, 4000, 1000}},
    {"at most 4 blocks", 0, {1000, 1100, 1200, 1300, 1400}, {1100, 1200, 1300, 1400}},
};

TEST(BlockCache, KeepsAtMostTheFloorOrWhatLiveBuffersHoldAndFreesTheOldestFirst) {
    for (const BoundCase& c : bound_cases) {
        SCOPED_TRACE(c.what);
        BlockCache cache(small_limits);
        // Taken before keep() runs and held until the end, so its bytes still count as live when
        // the last block is given back.
        const BlockCache::Block held = c.live > 0 ? cache.take(c.live, 1) : BlockCache::Block{nullptr, 0};
        keep(cache, c.kept);
        std::size_t bytes = 0;
        for (std::size_t b : c.left) bytes += b;
        const BlockCache::Stats stats = cache.stats();
        EXPECT_EQ(stats.blocks, c.left.size());
        EXPECT_EQ(stats.bytes, bytes);
        // The ones left are the newest: each size is there to take back.
        for (std::size_t b : c.left) {
            const BlockCache::Block got = cache.take(b, 1);
            EXPECT_EQ(got.bytes, b);
            // Freed directly, not given back, so this block cannot serve a later size in the loop.
            // It relies on the cache's blocks being plain malloc memory.
            std::free(got.data);
        }
        // When nothing was held this gives back null with zero bytes, which give must accept.
        cache.give(held.data, held.bytes);
    }
}

TEST(BlockCache, CountsTheBytesOfLargeBlocksThatBuffersHold) {
    BlockCache cache(small_limits);
    const BlockCache::Block small = cache.take(999, 1);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
    const BlockCache::Block a = cache.take(2000, 1);
    EXPECT_EQ(cache.stats().live_bytes, 2000u);
    // The 999 bytes were below the limit and never counted, so the full 5000 are added to the 2000
    // already live. Shrinking to 500 later takes the full 5000 off again.
    void* grown = cache.resize(small.data, 999, 5000);  // small to large
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(cache.stats().live_bytes, 7000u);
    grown = cache.resize(grown, 5000, 500);  // and back
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(cache.stats().live_bytes, 2000u);
    cache.give(a.data, a.bytes);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
    // A request for 1800 accepts up to 2700, so the kept 2000 serves it. The whole block counts as
    // live, not the 1800 asked for.
    const BlockCache::Block again = cache.take(1800, 1);  // the kept block
    EXPECT_EQ(again.data, a.data);
    EXPECT_EQ(cache.stats().live_bytes, 2000u);
    cache.give(again.data, again.bytes);
    cache.give(grown, 500);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
}

TEST(BlockCache, AFailedAllocationFirstFreesEveryKeptBlock) {
    // Far more than an address space can supply, so the allocation fails even after the kept
    // blocks have been freed.
    const std::size_t impossible = std::size_t{1} << 62;
    for (bool through_resize : {false, true}) {
        SCOPED_TRACE(through_resize ? "resize" : "take");
        BlockCache cache(small_limits);
        keep(cache, {2000, 3000});
        ASSERT_EQ(cache.stats().blocks, 2u);
        // Below the large limit and allocated outside the cache, so it adds nothing to the live
        // bytes. A failed resize must leave it valid, since it is freed at the end.
        void* held = std::malloc(16);
        if (through_resize) {
            EXPECT_EQ(cache.resize(held, 16, impossible), nullptr);
        } else {
            EXPECT_EQ(cache.take(impossible, 1).data, nullptr);
        }
        EXPECT_EQ(cache.stats().blocks, 0u);
        EXPECT_EQ(cache.stats().bytes, 0u);
        EXPECT_EQ(cache.stats().live_bytes, 0u);
        std::free(held);
    }
}

TEST(BlockCache, ReleaseAllFreesEveryKeptBlock) {
    BlockCache cache(small_limits);
    keep(cache, {2000, 3000, 4000});
    cache.release_all();
    EXPECT_EQ(cache.stats().blocks, 0u);
    EXPECT_EQ(cache.stats().bytes, 0u);
}

// The process's cache: blocks from 4 MiB.
constexpr std::size_t large_doubles = (std::size_t{8} << 20) / sizeof(double);

TEST(BufferCache, AFreedLargeBufferServesTheNextOfASimilarSize) {
    struct Case {
        const char* what;
        std::size_t first;
        std::size_t second;
        bool reused;
    };
    // The fit rule applied to 8 MiB blocks: three quarters of the size accepts up to 1.125 times
    // the first block, so it is reused; three fifths accepts only 0.9 times, so it is not. Both
    // requests stay above 4 MiB.
    const Case cases[] = {
        {"the same size", large_doubles, large_doubles, true},
        {"a little smaller", large_doubles, large_doubles - large_doubles / 4, true},
        {"larger", large_doubles, large_doubles + 1, false},
        {"less than two thirds", large_doubles, large_doubles * 3 / 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cache is shared by the whole process, so blocks left by earlier tests or cases could
        // otherwise serve these requests.
        BlockCache::process().release_all();
        const double* first = nullptr;
        {
            Buffer<double> b(c.first);
            std::fill(b.begin(), b.end(), 1.5);
            first = b.data();
        }
        Buffer<double> again(c.second);
        EXPECT_EQ(again.data() == first, c.reused);
        EXPECT_EQ(again.size(), c.second);
        EXPECT_GE(again.capacity(), c.second);
        // The spare room is usable: growing into it does not move.
        const double* before = again.data();
        // In the smaller case a quarter of the block is spare, and the loop fills it exactly to
        // capacity.
        for (std::size_t i = again.size(); i < again.capacity(); ++i) again.push_back(2.5);
        EXPECT_EQ(again.data(), before);
    }
}

TEST(BufferCache, AnEmptyBufferThatReservesTakesAKeptBlock) {
    BlockCache::process().release_all();
    const double* first = nullptr;
    {
        Buffer<double> b(large_doubles);
        first = b.data();
    }
    Buffer<double> grown;
    // The buffer has no block of its own to grow, so the reserve has to draw on the cache.
    ASSERT_TRUE(grown.try_reserve(large_doubles));
    EXPECT_EQ(grown.data(), first);
    EXPECT_GE(grown.capacity(), large_doubles);
}

TEST(BufferCache, ASharedBlockReturnsOnlyWhenItsLastHolderLetsGo) {
    BlockCache::process().release_all();
    std::vector<double> values(large_doubles);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    SharedBuffer<double> list(Buffer<double>::copy_of(values));
    const double* block = list.data();
    SharedBuffer<double>::Share view = list.share();
    list = SharedBuffer<double>();  // the owner lets go; the view holds on
    {
        // Same size as the shared block, so it would receive that block if the owner's release had
        // already returned it. The fill would then show through the view.
        Buffer<double> other(large_doubles);
        EXPECT_NE(other.data(), block);
        std::fill(other.begin(), other.end(), -1.0);
    }
    ASSERT_EQ(view.data(), block);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), view.data()));
    view = SharedBuffer<double>::Share();
    // Two blocks of equal size are kept by now, the one from `other` and the shared one. The
    // newest is preferred, so the one the view just released comes back.
    Buffer<double> reused(large_doubles);
    EXPECT_EQ(reused.data(), block);
}

TEST(BufferCache, CopiesAndAppendsGoThroughTheGivenCopy) {
    std::vector<int> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 7);
    std::size_t copied = 0;
    auto counting = [&](int* to, const int* from, std::size_t n) {
        copied += n;
        Buffer<int>::copy_serially(to, from, n);
    };
    Buffer<int> b = Buffer<int>::copy_of(values, counting);
    b.append(values, counting);
    SharedBuffer<int> shared(Buffer<int>::copy_of(values));
    const SharedBuffer<int>::Share view = shared.share();  // so growth moves
    shared.append(values, counting);
    // One thousand each for the counted copy_of and b's append, then two thousand for the shared
    // append: the old elements moved to a new block plus the new ones. The copy_of that fills
    // `shared` is given no counter.
    EXPECT_EQ(copied, 4 * values.size());  // a move copies the old elements too
    ASSERT_EQ(b.size(), 2 * values.size());
    ASSERT_EQ(shared.size(), 2 * values.size());
    for (std::size_t i = 0; i < 2 * values.size(); ++i) {
        EXPECT_EQ(b[i], values[i % values.size()]);
        EXPECT_EQ(shared[i], values[i % values.size()]);
    }
}

// A thread that keeps taking and giving back blocks while the main thread
// forks: every child must find the cache usable (a mutex held by the other
// thread across the fork would hang it) and the parent's blocks intact.
TEST(BufferCache, AChildForkedWhileAnotherThreadUsesTheCacheCanUseIt) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) Buffer<double> b(large_doubles);
    });
    Buffer<double> mine(large_doubles);
    std::fill(mine.begin(), mine.end(), 3.25);
    int failures = 0;
    // Each fork lands at an arbitrary point of the other thread's loop, so repeating it raises the
    // chance of catching the cache in use.
    for (int i = 0; i < 20; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = mine[large_doubles - 1] == 3.25;
            // Each pass takes a block and gives it back at the closing brace, so the child
            // exercises both operations.
            for (int k = 0; k < 4; ++k) {
                Buffer<double> b(large_doubles);
                b[0] = 1.0;
                ok = ok && b[0] == 1.0;
            }
            // Leaves without running destructors or exit handlers, and keeps the child from going
            // on into the rest of the test run.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal counts as a failure, as does one that reports a wrong value.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    // The thread's loop ends only on this flag, so it must be set before the join.
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
