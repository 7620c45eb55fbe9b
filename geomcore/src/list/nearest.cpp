/*
 * Finds the element nearest to a point by comparing squared distances, which have the same order
 * as the distances, so that one square root, of the winning key, is enough.
 */
#include "geomcore/list/nearest.hpp"

#include <cmath>

#include "geomcore/elementwise.hpp"
#include "geomcore/ordered.hpp"

namespace geomcore::list {

std::pair<std::size_t, double> nearest_to(std::span<const Vec3d> elements, const Vec3d& other, std::size_t stride) {
    const Vec3d* e = elements.data();
    const pool::Nearest nearest = nearest_in_order(
        elements.size(), stride, [e, other](std::size_t i) { return e[i].distance_squared(other); },
        [e, other](std::size_t i) { return exactly(elementwise::distance_squared, e[i], other); });
    return {nearest.index, std::sqrt(nearest.key)};
}

}  // namespace geomcore::list
