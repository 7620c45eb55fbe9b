// Row import: rows of three float64 or float32 components, in either byte
// order, with any strides, read into vectors bit for bit; and row copies.

#include "geomcore/list/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "geomcore/list/pool.hpp"

namespace {

namespace list = geomcore::list;
using geomcore::Vec3d;
using list::Component;

constexpr double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
bool same_bits(const Vec3d& a, const Vec3d& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A source laid out as a case says, holding `rows`: each component written
// at base + i * row + k * column, swapped where the case says so.
struct Layout {
    const char* what;
    Component component;
    bool swapped;
    std::ptrdiff_t row;     // in components
    std::ptrdiff_t column;  // in components; 0: as many as there are rows
    std::size_t misalign;   // bytes the source starts past an aligned address
};

template <class Float>
void put(unsigned char* at, double value, bool swapped) {
    using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;
    Bits bits = std::bit_cast<Bits>(static_cast<Float>(value));
    if (swapped) bits = std::byteswap(bits);
    std::memcpy(at, &bits, sizeof bits);
}

// The bytes of the source (with room for the strides either way) and the
// address of row 0 in them.
struct Source {
    std::vector<unsigned char> bytes;
    const char* base;
};

std::ptrdiff_t component_bytes(const Layout& l) { return l.component == Component::float64 ? 8 : 4; }
std::ptrdiff_t row_bytes(const Layout& l) { return l.row * component_bytes(l); }
std::ptrdiff_t column_bytes(const Layout& l, std::size_t n) {
    return (l.column != 0 ? l.column : static_cast<std::ptrdiff_t>(n)) * component_bytes(l);
}

Source lay_out(const Layout& l, const std::vector<Vec3d>& rows) {
    const std::ptrdiff_t size = component_bytes(l);
    const auto n = static_cast<std::ptrdiff_t>(rows.size());
    const std::ptrdiff_t row = row_bytes(l);
    const std::ptrdiff_t column = column_bytes(l, rows.size());
    // The lowest and highest byte offsets any component reaches.
    const std::ptrdiff_t low = std::min<std::ptrdiff_t>(0, (n - 1) * row) + std::min<std::ptrdiff_t>(0, 2 * column);
    const std::ptrdiff_t high = std::max<std::ptrdiff_t>(0, (n - 1) * row) + std::max<std::ptrdiff_t>(0, 2 * column);
    Source s{std::vector<unsigned char>(static_cast<std::size_t>(high - low + size) + 16 + l.misalign), nullptr};
    auto* start = s.bytes.data();
    start += (16 - reinterpret_cast<std::uintptr_t>(start) % 16) % 16 + l.misalign;
    unsigned char* base = start - low;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double c[3] = {rows[i].x, rows[i].y, rows[i].z};
        for (std::ptrdiff_t k = 0; k < 3; ++k) {
            unsigned char* at = base + i * row + k * column;
            if (l.component == Component::float64) put<double>(at, c[k], l.swapped);
            else put<float>(at, c[k], l.swapped);
        }
    }
    s.base = reinterpret_cast<const char*>(base);
    return s;
}

// Values a float32 holds exactly, so both widths give the same rows.
std::vector<Vec3d> rows(std::size_t n) {
    std::vector<Vec3d> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = static_cast<double>(i);
        v[i] = {f + 0.5, -f * 0.25, (i % 3 == 0 ? -0.0 : 1.0 / 1024) * f};
    }
    return v;
}

const std::ptrdiff_t big = static_cast<std::ptrdiff_t>(list::pool::inline_below(list::pool::Work::arithmetic));

const Layout layouts[] = {
    {"float64, the list's own layout", Component::float64, false, 3, 1, 0},
    {"float64, own layout, unaligned", Component::float64, false, 3, 1, 3},
    {"float64, padded rows", Component::float64, false, 5, 1, 0},
    {"float64, columns apart (Fortran order)", Component::float64, false, 1, 0, 0},
    {"float64, rows backwards", Component::float64, false, -3, 1, 0},
    {"float64, columns backwards", Component::float64, false, 3, -1, 0},
    {"float64, byte-swapped", Component::float64, true, 3, 1, 0},
    {"float64, byte-swapped, strided, unaligned", Component::float64, true, -7, 2, 5},
    {"float32, packed", Component::float32, false, 3, 1, 0},
    {"float32, unaligned", Component::float32, false, 3, 1, 1},
    {"float32, byte-swapped", Component::float32, true, 3, 1, 0},
    {"float32, byte-swapped, both backwards", Component::float32, true, -4, -1, 2},
};

TEST(ReadRows, ReadsEveryLayoutBitForBit) {
    for (const Layout& l : layouts) {
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, static_cast<std::size_t>(big) + 1001}) {
            SCOPED_TRACE(testing::Message() << l.what << ", " << n << " rows");
            const std::vector<Vec3d> expected = rows(n);
            const Source s = lay_out(l, expected);
            const list::Buffer<Vec3d> got =
                list::read_rows({s.base, n, row_bytes(l), column_bytes(l, n), l.component, l.swapped});
            ASSERT_EQ(got.size(), n);
            std::size_t first_wrong = n;
            for (std::size_t i = 0; i < n && first_wrong == n; ++i) {
                if (!same_bits(got[i], expected[i])) first_wrong = i;
            }
            EXPECT_EQ(first_wrong, n) << "the first row that differs";
        }
    }
}

// A float32 NaN widens with its sign and payload (shifted into the wider
// fraction) and made quiet, as every other float32 widens exactly.
TEST(ReadRows, Float32WidensExactlyNaNsIncluded) {
    struct Case {
        std::uint32_t single;
        std::uint64_t wide;
    };
    const Case cases[] = {
        {0x7fc00123, 0x7ff8002460000000},  // quiet, with a payload
        {0xffc00000, 0xfff8000000000000},  // negative
        {0x7f800001, 0x7ff8000020000000},  // signalling: made quiet
        {0x00000001, 0x36a0000000000000},  // the smallest subnormal
        {0x80000000, 0x8000000000000000},  // -0
        {0xff800000, 0xfff0000000000000},  // -inf
    };
    for (const bool swapped : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.single << (swapped ? " swapped" : ""));
            std::uint32_t bits[3] = {c.single, 0x3f800000, c.single};  // x, 1.0f, z
            if (swapped) {
                for (std::uint32_t& b : bits) b = std::byteswap(b);
            }
            const list::Buffer<Vec3d> got =
                list::read_rows({reinterpret_cast<const char*>(bits), 1, 12, 4, Component::float32, swapped});
            EXPECT_TRUE(same_bits(got[0], Vec3d{from_bits(c.wide), 1.0, from_bits(c.wide)}));
        }
    }
}

TEST(CopyRows, CopiesEveryRowBitForBit) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, static_cast<std::size_t>(3 * big) + 7}) {
        SCOPED_TRACE(n);
        std::vector<Vec3d> source = rows(n);
        if (n > 0) source[n - 1].y = from_bits(0xfff400000000beef);  // no float arithmetic on the way
        std::vector<Vec3d> destination(n + 1, Vec3d{9, 9, 9});
        list::copy_rows(destination.data(), source.data(), n);
        EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin(),
                               [](const Vec3d& a, const Vec3d& b) { return same_bits(a, b); }));
        EXPECT_TRUE(same_bits(destination[n], Vec3d{9, 9, 9}));
    }
}

}  // namespace
