/*
 * Converts strided rows of three float or double components, in native or swapped byte order, into
 * packed Vec3d, and copies packed Vec3d. read_rows allocates the result, then picks one
 * instantiation of read, so the element loop never tests type or byte order. Both jobs go through
 * pool::for_ranges, and a range writes only its own elements.
 */
#include "geomcore/list/rows.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "geomcore/list/pool.hpp"

namespace geomcore::list {
namespace {

// One component at `p`, which need not be aligned.
template <class Float, bool Swapped>
double component(const char* p) {
    using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    // Swapped while still an integer: bytes in the wrong order can form a signalling NaN, which
    // handling as a float may alter.
    if constexpr (Swapped) bits = std::byteswap(bits);
    return static_cast<double>(std::bit_cast<Float>(bits));
}

template <class Float, bool Swapped>
void read(const StridedRows& from, Vec3d* out) {
    const char* base = from.base;
    const std::ptrdiff_t row = from.row;
    const std::ptrdiff_t column = from.column;
    pool::for_ranges(from.count, rows_work, [=](std::size_t begin, std::size_t end) {
        if constexpr (sizeof(Float) == 8 && !Swapped) {
            constexpr std::size_t size = sizeof(Vec3d);
            if (row == std::ptrdiff_t{size} && column == std::ptrdiff_t{size / 3}) {  // the list's own layout
                std::memcpy(static_cast<void*>(out + begin), base + begin * size, (end - begin) * size);
                return;
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            // The index is made signed so that a negative row steps backwards: with row -24, i = 2
            // reads at base - 48.
            const char* p = base + static_cast<std::ptrdiff_t>(i) * row;
            out[i] = {component<Float, Swapped>(p), component<Float, Swapped>(p + column),
                      component<Float, Swapped>(p + 2 * column)};
        }
    });
}

}  // namespace

Buffer<Vec3d> read_rows(const StridedRows& from) {
    Buffer<Vec3d> rows(from.count);
    if (from.count == 0) return rows;  // no storage to write to
    Vec3d* out = rows.data();
    if (from.component == Component::float64) {
        if (from.swapped) read<double, true>(from, out);
        else read<double, false>(from, out);
    } else {
        if (from.swapped) read<float, true>(from, out);
        else read<float, false>(from, out);
    }
    return rows;
}

// The two arrays must not overlap, as memcpy requires.
void copy_rows(Vec3d* destination, const Vec3d* source, std::size_t count) {
    pool::for_ranges(count, rows_work, [=](std::size_t begin, std::size_t end) {
        // memcpy may not be given null pointers even for zero bytes, so an empty range skips it.
        if (end > begin) {
            std::memcpy(static_cast<void*>(destination + begin), source + begin, (end - begin) * sizeof(Vec3d));
        }
    });
}

}  // namespace geomcore::list
