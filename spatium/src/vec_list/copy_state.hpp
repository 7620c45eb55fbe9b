#pragma once
// The state of a VecList for copy.copy, copy.deepcopy and pickle
// (frame/copies.hpp): its rows, 24 bytes each, as its buffer export shows
// them. What a copy or a pickle holds of a list is touched here, and only
// here.

#include <cstddef>
#include <span>

#include "classes.hpp"
#include "geomcore/list/rows.hpp"
#include "geomcore/vec3d.hpp"

namespace spatium::frame {

// A new list with storage of its own from the rows, read on the pool as an
// array of the list's own layout is.
template <>
struct CopyState<VecList> {
    using Row = geomcore::Vec3d;

    static constexpr std::size_t unit = sizeof(Row);
    static constexpr bool repeated = true;

    static VecList from_bytes(std::span<const std::byte> state) {
        const std::size_t n = state.size() / unit;
        if (n == 0) return VecList{};  // no rows, and no storage to copy into
        constexpr auto row = static_cast<std::ptrdiff_t>(unit);
        return VecList{geomcore::list::read_rows({reinterpret_cast<const char*>(state.data()), n, row, row / 3,
                                                  geomcore::list::Component::float64, false})};
    }
};

}  // namespace spatium::frame
