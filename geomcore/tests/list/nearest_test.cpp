// The ordered reduction (pool::nearest) and the coarse-to-fine nearest
// search built on it: keys in IEEE totalOrder, the lowest index winning among
// equal keys however the work is split, and NaN keys as they order there.

#include "geomcore/list/nearest.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "geomcore/failure.hpp"
#include "geomcore/vec3d.hpp"

namespace {

namespace list = geomcore::list;
namespace pool = list::pool;
using geomcore::Vec3d;

constexpr double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
constexpr std::uint64_t to_bits(double d) { return std::bit_cast<std::uint64_t>(d); }
const double plus_nan = from_bits(0x7ff8000000000000);
const double minus_nan = from_bits(0xfff8000000000000);
const double big_payload_nan = from_bits(0x7ff80000000000ff);
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(TotalOrderKey, OrdersAsIeeeTotalOrder) {
    const double ascending[] = {minus_nan, -inf, -1.0, -0.0, 0.0, 5e-324, 1.0, inf, plus_nan, big_payload_nan};
    for (std::size_t i = 1; i < std::size(ascending); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(pool::total_order_key(ascending[i - 1]), pool::total_order_key(ascending[i]));
    }
}

// Keys given at a few indices, `fill` everywhere else.
struct ReduceCase {
    const char* what;
    std::size_t count;
    double fill;
    std::vector<std::pair<std::size_t, double>> keys;
    std::size_t index;  // the nearest
    bool met_nan;
};

constexpr std::size_t pooled = 40 * pool::grain + 77;

const ReduceCase reduce_cases[] = {
    {"one candidate", 1, 2.0, {}, 0, false},
    {"the smallest key", 100, 2.0, {{40, 1.0}, {70, 0.5}}, 70, false},
    {"the lowest of equal keys", 100, 2.0, {{70, 1.0}, {40, 1.0}, {90, 1.0}}, 40, false},
    {"equal keys far apart, on the pool", pooled, 2.0, {{pooled - 5, 1.0}, {3 * 4096 + 1, 1.0}, {pooled / 2, 1.0}},
     3 * 4096 + 1, false},
    {"all keys equal, on the pool", pooled, 3.0, {}, 0, false},
    {"the smallest in the last piece", pooled, 2.0, {{pooled - 1, 1.0}}, pooled - 1, false},
    {"-0 before +0", 100, 0.0, {{60, -0.0}}, 60, false},
    {"-0 before +0, on the pool", pooled, 0.0, {{pooled - 3, -0.0}}, pooled - 3, false},
    {"a positive NaN after every number", 100, 2.0, {{0, plus_nan}, {50, inf}}, 1, true},
    {"a negative NaN before every number", 100, 2.0, {{50, -inf}, {80, minus_nan}}, 80, true},
    {"a NaN met on the pool", pooled, 2.0, {{pooled / 3, plus_nan}, {17, 1.0}}, 17, true},
    {"NaNs alone: by payload", 100, big_payload_nan, {{30, plus_nan}, {60, plus_nan}}, 30, true},
};

TEST(PoolNearest, TheSmallestKeyWinsAndTheLowestIndexAmongEquals) {
    for (const ReduceCase& c : reduce_cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> keys(c.count, c.fill);
        for (const auto& [i, k] : c.keys) keys[i] = k;
        // Candidate c is element 2c + 1, so index_of is applied.
        const pool::Nearest got = pool::nearest(
            c.count, [](std::size_t k) { return 2 * k + 1; }, [&](std::size_t i) { return keys[(i - 1) / 2]; });
        ASSERT_TRUE(got.found);
        EXPECT_EQ(got.index, 2 * c.index + 1);
        EXPECT_EQ(to_bits(got.key), to_bits(keys[c.index]));
        EXPECT_EQ(got.met_nan, c.met_nan);
    }
}

TEST(PoolNearest, NothingIsFoundAmongNoCandidates) {
    const pool::Nearest got = pool::nearest(0, [](std::size_t k) { return k; }, [](std::size_t) { return 1.0; });
    EXPECT_FALSE(got.found);
    EXPECT_FALSE(got.met_nan);
}

// The coarse-to-fine search: the nearest of every stride-th element, then of
// the elements less than a stride away from it.
struct SearchCase {
    const char* what;
    std::vector<double> keys;
    std::size_t stride;
    std::size_t index;
};

const SearchCase search_cases[] = {
    {"stride 1: the smallest of all", {3, 1, 2, 1, 5}, 1, 1},
    {"the fine search reaches a stride back", {9, 9, 0.5, 1, 9, 9, 9}, 3, 2},
    {"and less than a stride on", {9, 9, 9, 1, 9, 0.5, 9, 9}, 3, 5},
    {"a smaller key farther away is not seen", {9, 9, 9, 1, 9, 9, 9, 9, 0}, 3, 3},
    {"the last coarse candidate, window cut at the end", {9, 9, 9, 9, 9, 9, 2, 1.5}, 3, 7},
    // The later coarse candidate would find 0.5 beside it.
    {"equal coarse keys: the lowest index", {5, 9, 1, 9, 9, 9, 1, 0.5}, 2, 2},
    {"a stride beyond the list", {4, 3, 2}, 10, 2},
    {"a positive NaN loses", {plus_nan, 9, 9, 7}, 3, 3},
    {"a negative NaN wins", {1, 9, 9, minus_nan, 0}, 3, 3},
};

TEST(NearestInOrder, SearchesCoarseThenFine) {
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE(c.what);
        auto key = [&](std::size_t i) { return c.keys[i]; };
        const pool::Nearest got = list::nearest_in_order(c.keys.size(), c.stride, key, key);
        EXPECT_EQ(got.index, c.index);
    }
}

// Long lists on the pool: equal keys in several pieces of the work, the
// lowest of them a little less than a stride before the nearest coarse
// candidate.
TEST(NearestInOrder, OnThePoolTheLowestIndexWinsAmongEquals) {
    const std::size_t n = 40 * pool::grain + 11;
    for (const std::size_t stride : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(stride);
        std::vector<double> keys(n);
        for (std::size_t i = 0; i < n; ++i) keys[i] = 10.0 + static_cast<double>(i % 13);
        const std::size_t near = 14 * pool::grain;  // a coarse candidate for every stride here
        const std::size_t tie = near - (stride > 1 ? stride - 1 : 0);
        for (const std::size_t i : {near, tie, near + stride / 2}) keys[i] = 1.0;
        keys[n - 1] = 1.0;  // as small, but outside the window of `near`
        auto key = [&](std::size_t i) { return keys[i]; };
        EXPECT_EQ(list::nearest_in_order(n, stride, key, key).index, tie);
    }
}

// Plain keys decide unless one of them is NaN; then the exact keys do, for
// the whole search.
TEST(NearestInOrder, ANanKeyRunsTheSearchAgainWithExactKeys) {
    struct Case {
        const char* what;
        std::vector<double> plain;
        std::vector<double> exact;
        std::size_t index;
        bool met_nan;
    };
    const Case cases[] = {
        {"no NaN: the plain keys", {3, 2, 1, 4}, {1, 2, 3, 4}, 2, false},
        {"a negative plain NaN that is positive in order", {3, minus_nan, 1, 4}, {3, plus_nan, 1, 4}, 2, true},
        {"a positive plain NaN that is negative in order", {3, plus_nan, 1, 4}, {3, minus_nan, 1, 4}, 1, true},
        {"the exact keys decide everywhere", {5, plus_nan, 1, 4}, {0, plus_nan, 1, 4}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pool::Nearest got = list::nearest_in_order(
            c.plain.size(), 1, [&](std::size_t i) { return c.plain[i]; }, [&](std::size_t i) { return c.exact[i]; });
        EXPECT_EQ(got.index, c.index);
        EXPECT_EQ(got.met_nan, c.met_nan);
    }
}

TEST(NearestInOrder, AZeroStrideAndAnEmptyListAreInternalFailures) {
    struct Case {
        std::size_t n;
        std::size_t stride;
        const char* message;
    };
    const Case cases[] = {
        {5, 0, "assertion failed: stride != 0"},
        {0, 0, "assertion failed: stride != 0"},
        {0, 3, "minimum_distance_to: expected a nearest element, but the list is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto key = [](std::size_t) { return 1.0; };
        try {
            list::nearest_in_order(c.n, c.stride, key, key);
            ADD_FAILURE() << "no failure";
        } catch (const geomcore::InternalFailure& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// nearest_to orders squared distances as the single-vector distance_squared
// computes them, NaNs included, and gives the distance of the nearest.
TEST(NearestTo, OrdersTheSingleVectorSquaredDistances) {
    struct Case {
        const char* what;
        std::vector<Vec3d> elements;
        Vec3d other;
        std::size_t stride;
        std::size_t index;
        double distance;
    };
    const Case cases[] = {
        {"the nearest, and its distance", {{3, 4, 0}, {1, 1, 1}, {0, 3, 4}}, {0, 0, 0}, 1, 1, std::sqrt(3.0)},
        {"equal distances: the lowest index", {{5, 0, 0}, {0, 3, 4}, {0, 0, 5}}, {0, 0, 0}, 1, 0, 5.0},
        // ((+NaN * +NaN) + (-NaN * -NaN)) + 0 * 0 is +NaN in the written
        // order: it orders after every number.
        {"a NaN distance that is positive in order", {{plus_nan, minus_nan, 0}, {9, 9, 9}}, {0, 0, 0}, 1, 1,
         std::sqrt(243.0)},
        // (-NaN)^2 is -NaN in the written order: before every number.
        {"a NaN distance that is negative in order", {{1, 1, 1}, {minus_nan, 0, 0}}, {0, 0, 0}, 1, 1, minus_nan},
        {"coarse then fine", {{9, 0, 0}, {8, 0, 0}, {1, 0, 0}, {7, 0, 0}, {0.5, 0, 0}}, {0, 0, 0}, 2, 4, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [index, distance] = list::nearest_to(c.elements, c.other, c.stride);
        EXPECT_EQ(index, c.index);
        if (c.distance != c.distance) {
            EXPECT_TRUE(distance != distance) << distance;
        } else {
            EXPECT_EQ(to_bits(distance), to_bits(c.distance));
        }
    }
}

}  // namespace
