// Buffer and SharedBuffer: their use of the process's cache of large blocks,
// views that keep a block alive as a snapshot, and the count of a block's
// holders.

#include "geomcore/list/block_cache.hpp"
#include "geomcore/list/buffer.hpp"
#include "geomcore/list/shared_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace {

using geomcore::list::BlockCache;
using geomcore::list::Buffer;
using geomcore::list::SharedBuffer;

// The process's cache: blocks from 4 MiB.
constexpr std::size_t large_doubles = (std::size_t{8} << 20) / sizeof(double);

TEST(BufferCache, AFreedLargeBufferServesTheNextOfASimilarSize) {
    struct Case {
        const char* what;
        std::size_t first;
        std::size_t second;
        bool reused;
    };
    const Case cases[] = {
        {"the same size", large_doubles, large_doubles, true},
        {"a little smaller", large_doubles, large_doubles - large_doubles / 4, true},
        {"larger", large_doubles, large_doubles + 1, false},
        {"less than two thirds", large_doubles, large_doubles * 3 / 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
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
        for (std::size_t i = again.size(); i < again.capacity(); ++i) again.push_back(2.5);
        EXPECT_EQ(again.data(), before);
    }
}

TEST(BufferCache, LargeBuffersGrowAndKeepTheirElements) {
    struct Case {
        const char* what;
        std::size_t first;
        std::size_t grown;
    };
    // Not whole 2 MiB pages: advice for them covers part of a block.
    const std::size_t odd = large_doubles + 12345;
    const Case cases[] = {
        {"small to large", 1000, odd},
        {"large to larger", odd, 3 * odd},
        {"large by one element", odd, odd + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockCache::process().release_all();
        Buffer<double> b(c.first);
        for (std::size_t i = 0; i < c.first; ++i) b[i] = static_cast<double>(i);
        std::vector<double> more(c.grown - c.first, -2.0);
        b.append(more);
        ASSERT_EQ(b.size(), c.grown);
        bool same = true;
        for (std::size_t i = 0; i < c.first; ++i) same = same && b[i] == static_cast<double>(i);
        EXPECT_TRUE(same);
        EXPECT_EQ(b[c.grown - 1], -2.0);
        // And again, now that a buffer of that size has been advised.
        b.push_back(1.0);
        b.append(more);
        EXPECT_EQ(b.size(), c.grown + 1 + more.size());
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
    ASSERT_TRUE(grown.try_reserve(large_doubles));
    EXPECT_EQ(grown.data(), first);
    EXPECT_GE(grown.capacity(), large_doubles);
}

// Whether the process's cache holds the block at `data`: taking a block of
// its size back gives it.
bool kept_in_cache(const double* data, std::size_t doubles) {
    Buffer<double> probe(doubles);
    return probe.data() == data;
}

// The owner and two views of one large block let go in every order: the
// block returns to the cache when the last of them does, and not before.
TEST(SharedBuffer, TheBlockReturnsWhenItsLastHolderLetsGo) {
    enum Holder { owner, first_view, second_view };
    const std::array<Holder, 3> orders[] = {
        {owner, first_view, second_view}, {owner, second_view, first_view}, {first_view, owner, second_view},
        {first_view, second_view, owner}, {second_view, owner, first_view}, {second_view, first_view, owner},
    };
    std::vector<double> values(large_doubles);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        BlockCache::process().release_all();
        std::optional<SharedBuffer<double>> list(Buffer<double>::copy_of(values));
        const double* block = list->data();
        std::array<SharedBuffer<double>::Share, 2> views{list->share(), list->share()};
        for (std::size_t step = 0; step < 3; ++step) {
            if (order[step] == owner) list.reset();
            else views[order[step] == first_view ? 0 : 1] = SharedBuffer<double>::Share();
            if (step < 2) {
                // Whoever still holds it sees the elements, though a
                // buffer of the same size came and went meanwhile.
                EXPECT_FALSE(kept_in_cache(block, large_doubles)) << "after step " << step;
                const double* seen = list ? list->data() : (views[0].data() ? views[0].data() : views[1].data());
                ASSERT_EQ(seen, block);
                EXPECT_TRUE(std::equal(values.begin(), values.end(), seen));
            }
        }
        EXPECT_TRUE(kept_in_cache(block, large_doubles));
    }
}

// A moved view takes the hold with it; assigning over a view lets go of the
// block it held.
TEST(SharedBuffer, MovingAViewMovesItsHold) {
    BlockCache::process().release_all();
    std::vector<double> values(large_doubles, 0.5);
    const double* first_block = nullptr;
    SharedBuffer<double>::Share moved;
    {
        SharedBuffer<double> list(Buffer<double>::copy_of(values));
        first_block = list.data();
        SharedBuffer<double>::Share view = list.share();
        moved = std::move(view);
        EXPECT_EQ(view.data(), nullptr);
        EXPECT_EQ(view.size(), 0u);
    }
    // The moved-to view alone holds the first block.
    EXPECT_EQ(moved.data(), first_block);
    EXPECT_EQ(moved.size(), large_doubles);
    EXPECT_FALSE(kept_in_cache(first_block, large_doubles));
    SharedBuffer<double> other(Buffer<double>::copy_of(std::vector<double>(large_doubles / 2, 1.5)));
    moved = other.share();  // lets go of the first block, its last holder
    EXPECT_TRUE(kept_in_cache(first_block, large_doubles));
    SharedBuffer<double>::Share constructed(std::move(moved));
    EXPECT_EQ(moved.data(), nullptr);
    EXPECT_EQ(constructed.data(), other.data());
}

// What the owner does after a view was taken never shows in the view: it
// keeps the elements and the size it was taken with.
TEST(SharedBuffer, AViewIsASnapshot) {
    struct Case {
        const char* what;
        std::size_t initial;
        void (*change)(SharedBuffer<double>&);
        bool moves;  // the owner goes on in another block
    };
    const Case cases[] = {
        {"push_back into spare room", 5, [](SharedBuffer<double>& b) { b.push_back(-1.0); }, false},
        {"push_back past the capacity", 8, [](SharedBuffer<double>& b) { b.push_back(-1.0); }, true},
        {"append past the capacity", 1000,
         [](SharedBuffer<double>& b) { b.append(std::vector<double>(3000, -1.0)); }, true},
        {"a large append", large_doubles,
         [](SharedBuffer<double>& b) { b.append(std::vector<double>(large_doubles, -1.0)); }, true},
        {"replaced", 1000, [](SharedBuffer<double>& b) { b = SharedBuffer<double>(Buffer<double>(7)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> values(c.initial);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.25;
        // Grown from empty, so that the capacity is a doubling (8 for 5).
        SharedBuffer<double> list;
        list.append(values);
        const SharedBuffer<double>::Share view = list.share();
        const double* block = list.data();
        c.change(list);
        ASSERT_EQ(view.data(), block);
        ASSERT_EQ(view.size(), c.initial);
        EXPECT_TRUE(std::equal(values.begin(), values.end(), view.data()));
        EXPECT_EQ(list.data() != block, c.moves);
        if (list.size() > c.initial) {  // grown: the old elements, then the new
            EXPECT_TRUE(std::equal(values.begin(), values.end(), list.data()));
            EXPECT_EQ(list[list.size() - 1], -1.0);
        }
    }
}

TEST(SharedBuffer, AnEmptyOneLendsNothingAndGrowsFromNothing) {
    SharedBuffer<double> list;
    const SharedBuffer<double>::Share view = list.share();
    EXPECT_EQ(view.data(), nullptr);
    EXPECT_EQ(view.size(), 0u);
    list.append(std::span<const double>());
    EXPECT_EQ(list.data(), nullptr);
    list.push_back(2.5);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], 2.5);
    EXPECT_EQ(view.data(), nullptr);
}

// Views taken on one thread and let go on many others, with the owner gone
// meanwhile: the block returns to the cache once, after the last of them.
TEST(SharedBuffer, ViewsLetGoOnOtherThreadsReturnTheBlockOnce) {
    BlockCache::process().release_all();
    std::vector<SharedBuffer<double>::Share> views;
    std::optional<SharedBuffer<double>> list(Buffer<double>::copy_of(std::vector<double>(large_doubles, 4.0)));
    const double* block = list->data();
    for (int i = 0; i < 64; ++i) views.push_back(list->share());
    list.reset();
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    std::atomic<bool> all_saw_it{true};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = t; i < 64; i += 8) {
                if (views[static_cast<std::size_t>(i)].data()[large_doubles - 1] != 4.0) all_saw_it = false;
                views[static_cast<std::size_t>(i)] = SharedBuffer<double>::Share();
            }
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(all_saw_it.load());
    EXPECT_EQ(BlockCache::process().stats().blocks, 1u);
    EXPECT_TRUE(kept_in_cache(block, large_doubles));
}

TEST(Buffer, AFailedGrowthLeavesTheBufferAsItWas) {
    Buffer<double> b = Buffer<double>::copy_of(std::vector<double>{1.0, 2.0, 3.0});
    const double* data = b.data();
    const std::size_t capacity = b.capacity();
    EXPECT_FALSE(b.try_reserve(std::size_t{1} << 59));  // 4 EiB: no machine has it
    EXPECT_FALSE(b.try_reserve(std::size_t{1} << 62));  // more than an array may hold
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b.capacity(), capacity);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2], 3.0);
    EXPECT_THROW(Buffer<double>(std::size_t{1} << 62), std::bad_alloc);
    EXPECT_THROW(Buffer<double>(std::size_t{1} << 59), std::bad_alloc);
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
    for (int i = 0; i < 20; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool ok = mine[large_doubles - 1] == 3.25;
            for (int k = 0; k < 4; ++k) {
                Buffer<double> b(large_doubles);
                b[0] = 1.0;
                ok = ok && b[0] == 1.0;
            }
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
