// The cache of large blocks behind Buffer: its reuse policy and its bounds,
// on a cache of its own with small limits.

#include "geomcore/list/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using geomcore::list::BlockCache;

// Sizes in pages: large blocks are whole mappings.
constexpr std::size_t P = 4096;

// Blocks from 10 pages are kept; 100 pages may always be kept; at most 4
// blocks.
constexpr BlockCache::Limits small_limits{10 * P, 100 * P, 4};

// Gives the cache blocks of the given sizes, oldest first, and returns them.
std::vector<void*> keep(BlockCache& cache, const std::vector<std::size_t>& sizes) {
    // All blocks are taken before the first is given back. Otherwise a later take could be served
    // by an earlier block, and {45 * P, 45 * P} would leave one block in the cache instead of two.
    std::vector<void*> blocks;
    for (std::size_t bytes : sizes) blocks.push_back(cache.take(bytes, 1).data);
    for (std::size_t i = 0; i < sizes.size(); ++i) cache.give(blocks[i], sizes[i]);
    // Some of these blocks may already have been evicted and freed, so callers may compare the
    // addresses but not read through them.
    return blocks;
}

// `kept` lists sizes in bytes in the order they are given back, so a higher index means a newer
// block. `bytes` is the usable size expected from take, which can differ from the request.
struct MatchCase {
    const char* what;
    std::vector<std::size_t> kept;
    std::size_t request;
    std::size_t unit;
    int served;  // the index among `kept`, or -1 for a new block
    std::size_t bytes;
};

// A kept block may be at most half as large again: 60 pages serve a request for 40, 61 do not.
// With units of 24 bytes, 50 pages are 204800 bytes and hold 8533 units, or 204792 bytes, hence 50
// * P - 8. A request for 8534 units needs 204816 bytes, so it gets a new block of 51 pages.
// Requests under 10 pages are not rounded up to pages.
const MatchCase match_cases[] = {
    {"the same size", {40 * P}, 40 * P, 1, 0, 40 * P},
    {"larger, within half as large again", {60 * P}, 40 * P, 1, 0, 60 * P},
    {"more than half as large again", {61 * P}, 40 * P, 1, -1, 40 * P},
    {"too small", {39 * P}, 40 * P, 1, -1, 40 * P},
    {"the smallest that fits", {25 * P, 22 * P, 29 * P}, 20 * P, 1, 1, 22 * P},
    {"the newest of equal sizes", {45 * P, 45 * P}, 40 * P, 1, 1, 45 * P},
    {"a request below the smallest kept size", {15 * P}, 10 * P - 1, 1, -1, 10 * P - 1},
    {"a new block: whole pages", {}, 40 * P + 1, 1, -1, 41 * P},
    {"usable bytes in whole units", {50 * P}, 24 * 8000, 24, 0, 50 * P - 8},
    {"a block that holds too few whole units", {50 * P}, 24 * 8534, 24, -1, 51 * P},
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
            // The kept blocks are still allocated, so a new block cannot share an address with one
            // of them.
            for (void* b : blocks) EXPECT_NE(got.data, b);
            EXPECT_EQ(cache.stats().blocks, c.kept.size());
        }
        static_cast<char*>(got.data)[got.bytes - 1] = 1;  // all of it is there
        // The size passed back is the usable one that take reported, which need not be whole
        // pages, as 50 * P - 8 shows.
        cache.give(got.data, got.bytes);
    }
}

// All sizes here are in pages, unlike those of MatchCase. The bound under test is the larger of
// 100 pages and what live buffers hold.
struct BoundCase {
    const char* what;
    std::size_t live;               // pages of a large block that stays taken
    std::vector<std::size_t> kept;  // pages, given back in this order
    std::vector<std::size_t> left;  // the sizes kept afterwards
};

// Giving back 30, 40, 20 and 30 pages reaches 120, so the oldest 30 goes and 90 stay. A block
// stops counting as live before the bound is applied: 101 pages exceed the floor of 100 and are
// freed too, after the older 30. With 150 pages live, 160 kept are too many and the oldest 60 go.
const BoundCase bound_cases[] = {
    {"small blocks are freed at once", 0, {9, 1, 10}, {10}},
    {"up to the floor", 0, {30, 30, 30}, {30, 30, 30}},
    {"past the floor, the oldest go", 0, {30, 40, 20, 30}, {40, 20, 30}},
    {"all that is needed go at once", 0, {20, 20, 20, 90}, {90}},
    {"a block past the bound by itself", 0, {30, 101}, {}},
    {"live buffers raise the bound", 150, {60, 50, 40}, {60, 50, 40}},
    {"to what they hold", 150, {60, 50, 40, 10}, {50, 40, 10}},
    {"at most 4 blocks", 0, {10, 11, 12, 13, 14}, {11, 12, 13, 14}},
};

std::vector<std::size_t> in_bytes(const std::vector<std::size_t>& pages) {
    std::vector<std::size_t> bytes;
    for (std::size_t p : pages) bytes.push_back(p * P);
    return bytes;
}

TEST(BlockCache, KeepsAtMostTheFloorOrWhatLiveBuffersHoldAndFreesTheOldestFirst) {
    for (const BoundCase& c : bound_cases) {
        SCOPED_TRACE(c.what);
        BlockCache cache(small_limits);
        // The live block must be taken before the others are given back, since it raises the bound
        // that decides which of them stay. Without one, a null block of zero bytes takes its
        // place.
        const BlockCache::Block held = c.live > 0 ? cache.take(c.live * P, 1) : BlockCache::Block{nullptr, 0};
        keep(cache, in_bytes(c.kept));
        std::size_t pages = 0;
        for (std::size_t p : c.left) pages += p;
        // The counts are read before the blocks are taken back, because each take removes one from
        // the cache.
        const BlockCache::Stats stats = cache.stats();
        EXPECT_EQ(stats.blocks, c.left.size());
        EXPECT_EQ(stats.bytes, pages * P);
        EXPECT_EQ(stats.live_bytes, c.live * P);
        // The ones left are the newest: each size is there to take back.
        std::vector<BlockCache::Block> taken;
        for (std::size_t p : c.left) {
            taken.push_back(cache.take(p * P, 1));
            EXPECT_EQ(taken.back().bytes, p * P);
        }
        // A newly allocated block would have the same size, so the empty cache is what proves that
        // each take was served by a kept block. They are all held until here, so none can serve
        // twice.
        EXPECT_EQ(cache.stats().blocks, 0u);
        for (const BlockCache::Block& b : taken) cache.give(b.data, b.bytes);
        cache.give(held.data, held.bytes);
    }
}

TEST(BlockCache, CountsTheBytesOfLargeBlocksThatBuffersHold) {
    BlockCache cache(small_limits);
    const BlockCache::Block small = cache.take(10 * P - 1, 1);
    std::memset(small.data, 7, small.bytes);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
    const BlockCache::Block a = cache.take(20 * P, 1);
    EXPECT_EQ(cache.stats().live_bytes, 20 * P);
    // The caller supplies the old size, and the live count follows the change: 20 pages from the
    // other block plus 50 make 70. Index 10 * P - 2 is the last byte of the old block, so the
    // whole content has moved.
    void* grown = cache.resize(small.data, 10 * P - 1, 50 * P);  // small to large
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[10 * P - 2], 7);
    EXPECT_EQ(cache.stats().live_bytes, 70 * P);
    grown = cache.resize(grown, 50 * P, 60 * P);  // large to large
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[10 * P - 2], 7);
    EXPECT_EQ(cache.stats().live_bytes, 80 * P);
    // Below 10 pages the block leaves the live count altogether, so only the other 20 pages
    // remain. The content is kept up to the new size.
    grown = cache.resize(grown, 60 * P, 5 * P);  // and back to small
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[5 * P - 1], 7);
    EXPECT_EQ(cache.stats().live_bytes, 20 * P);
    cache.give(a.data, a.bytes);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
    const BlockCache::Block again = cache.take(18 * P, 1);  // the kept block
    EXPECT_EQ(again.data, a.data);
    // The count grows by the size of the block, 20 pages, not by the 18 requested.
    EXPECT_EQ(cache.stats().live_bytes, 20 * P);
    cache.give(again.data, again.bytes);
    cache.give(grown, 5 * P);
    EXPECT_EQ(cache.stats().live_bytes, 0u);
}

// Both paths that allocate must empty the cache when memory runs out, and must not count the
// failed request as live.
TEST(BlockCache, AFailedAllocationFirstFreesEveryKeptBlock) {
    const std::size_t impossible = std::size_t{1} << 62;
    for (bool through_resize : {false, true}) {
        SCOPED_TRACE(through_resize ? "resize" : "take");
        BlockCache cache(small_limits);
        keep(cache, {20 * P, 30 * P});
        ASSERT_EQ(cache.stats().blocks, 2u);
        void* held = std::malloc(16);
        if (through_resize) {
            // A failed resize returns null and leaves the old block with the caller, which is why
            // `held` is still freed at the end.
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
    // 90 pages in three blocks are within both limits, so all three are still kept when
    // release_all runs.
    keep(cache, {20 * P, 30 * P, 40 * P});
    cache.release_all();
    EXPECT_EQ(cache.stats().blocks, 0u);
    EXPECT_EQ(cache.stats().bytes, 0u);
}

}  // namespace
