#pragma once
// Pool work the pool tests share: a sum whose pieces reach the pool, and a
// wait for the pool to come to rest.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "geomcore/list/pool.hpp"

namespace geomcore::testing {

// Large enough for the pool, whatever kind of work.
inline constexpr std::size_t pooled_size = std::size_t{1} << 16;

// Sums i over [0, n) on the pool; true if it is right.
inline bool sums_right(std::size_t n = pooled_size) {
    std::atomic<std::size_t> sum{0};
    list::pool::for_ranges(n, list::pool::Work::heavy, [&](std::size_t begin, std::size_t end) {
        std::size_t s = 0;
        for (std::size_t i = begin; i < end; ++i) s += i;
        sum += s;
    });
    return sum.load() == n * (n - 1) / 2;
}

// Whether the pool's threads come to rest (out of the arena, asleep) within
// 10 s.
inline bool comes_to_rest() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!list::pool::size().resting) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace geomcore::testing
