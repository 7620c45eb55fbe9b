#pragma once
// The nearest-element search of whole lists: coarse to fine over the pool's
// ordered reduction (pool::nearest), keys in IEEE totalOrder, the lowest
// index winning among equal keys.

#include <cstddef>
#include <span>
#include <utility>

#include "geomcore/failure.hpp"
#include "geomcore/list/pool.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore::list {

// The element of 0..n-1 with the smallest key: the nearest of every
// stride-th element, then the nearest within one stride on either side of
// it. key(i) is the key of element i.
//
// Plain keys first, which keep the scan loops tight. The bits of a NaN key
// decide where it orders, and a plain one may differ from what the exact
// formula gives (geomcore::exactly), so a search that met one runs again with
// exact_key. A stride of 0 and an empty range are internal failures.
//
// run(first, count), where given, searches the consecutive elements first..
// first+count-1 with plain keys as pool::nearest would with `key`, the
// same result by a faster route (a kernel of the machine's width).
template <class Key, class ExactKey, class Run>
pool::Nearest nearest_in_order(std::size_t n, std::size_t stride, const Key& key, const ExactKey& exact_key,
                               const Run& run) {
    if (stride == 0) fail("assertion failed: stride != 0");
    auto search = [&](const auto& key_of, const auto& run_of) {
        const std::size_t coarse_count = n == 0 ? 0 : (n - 1) / stride + 1;
        const pool::Nearest coarse = stride == 1
                                         ? run_of(0, coarse_count)
                                         : pool::nearest(coarse_count, [stride](std::size_t c) { return c * stride; }, key_of);
        if (!coarse.found) fail("minimum_distance_to: expected a nearest element, but the list is empty");
        const std::size_t c = coarse.index;
        const std::size_t start = c >= stride ? c - stride : 0;
        const std::size_t end = stride <= n - c ? c + stride : n;
        pool::Nearest fine = run_of(start, end - start);
        fine.met_nan |= coarse.met_nan;
        return fine;
    };
    auto runs_of = [](const auto& key_of) {
        return [&key_of](std::size_t first, std::size_t count) {
            return pool::nearest(count, [first](std::size_t k) { return first + k; }, key_of);
        };
    };
    pool::Nearest fine = search(key, run);
    if (fine.met_nan) fine = search(exact_key, runs_of(exact_key));
    return fine;
}

template <class Key, class ExactKey>
pool::Nearest nearest_in_order(std::size_t n, std::size_t stride, const Key& key, const ExactKey& exact_key) {
    return nearest_in_order(n, stride, key, exact_key, [&key](std::size_t first, std::size_t count) {
        return pool::nearest(count, [first](std::size_t k) { return first + k; }, key);
    });
}

// The element nearest to `other` by squared distance as the single-vector
// distance_squared computes it, and its distance.
std::pair<std::size_t, double> nearest_to(std::span<const Vec3d> elements, const Vec3d& other, std::size_t stride);

}  // namespace geomcore::list
