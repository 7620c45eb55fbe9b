/*
 * Finds the element nearest to a point: an ordered search receives a plain key, an exactly
 * evaluated key and a kernel scan that takes whole runs.
 */
#include "geomcore/list/nearest.hpp"

#include <cmath>

#include "geomcore/elementwise.hpp"
#include "geomcore/list/kernels.hpp"
#include "geomcore/ordered.hpp"

namespace geomcore::list {

std::pair<std::size_t, double> nearest_to(std::span<const Vec3d> elements, const Vec3d& other, std::size_t stride) {
    const Vec3d* e = elements.data();
    const kernels::Table::Nearest scan = kernels::table().nearest;
    const pool::Nearest nearest = nearest_in_order(
        elements.size(), stride, [e, other](std::size_t i) { return e[i].distance_squared(other); },
        [e, other](std::size_t i) { return exactly(elementwise::distance_squared, e[i], other); },
        [e, other, scan](std::size_t first, std::size_t count) {
            return pool::nearest_by_runs(count, [&](std::size_t begin, std::size_t end, pool::Nearest best) {
                // `begin` counts from `first`, but the kernel's indices count from the list's
                // start: with first 100 and begin 8 it reports 108 upwards, so `b.index` needs no
                // shift.
                const kernels::Best b =
                    scan(e, first + begin, end - begin, other, {best.index, best.key, best.found, best.met_nan});
                return pool::Nearest{b.index, b.key, b.found, b.met_nan};
            });
        });
    // Keys are squared distances; only the winner's needs a root: 9.0 gives 3.0.
    return {nearest.index, std::sqrt(nearest.key)};
}

}  // namespace geomcore::list
