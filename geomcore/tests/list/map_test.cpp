// The ordered map: every element bit for bit what geomcore::exactly gives
// for it alone, NaN signs and payloads included, inline, on the pool and
// with streamed stores; and the streamed copy itself.

#include "geomcore/list/map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "geomcore/elementwise.hpp"
#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"

namespace {

namespace list = geomcore::list;
namespace ew = geomcore::elementwise;
using geomcore::Ordered;
using geomcore::Quat;
using geomcore::Vec3d;
using list::pool::Work;

constexpr double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// NaNs of both signs with assorted payloads, a signalling one among them.
constexpr std::uint64_t nan_bits[] = {0x7ff8000000000000, 0xfff8000000000000, 0x7ff8000000000abc,
                                      0xfffc00000000dead, 0x7ff0000000000001, 0xfff4000000012345};

// Mostly finite components, about one in 40 a NaN, with infinities and
// signed zeros among them.
std::vector<Vec3d> elements(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-9.0, 9.0);
    auto component = [&] {
        const std::uint64_t r = rng() % 200;
        if (r < std::size(nan_bits)) return from_bits(nan_bits[r]);
        if (r == 10) return std::numeric_limits<double>::infinity();
        if (r == 11) return -0.0;
        if (r == 12) return 0.0;
        return value(rng);
    };
    std::vector<Vec3d> v(n);
    for (Vec3d& e : v) e = {component(), component(), component()};
    return v;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_bits(const Vec3d& a, const Vec3d& b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z); }

// The first element of map_exactly's result that differs in any bit from
// exactly(op, element, operands...), or "none".
template <class R, class Op, class... Operands>
std::string first_difference(std::span<const Vec3d> in, Work work, const Op& op, const Operands&... operands) {
    const list::Buffer<R> out = list::map_exactly<R>(in, work, op, operands...);
    if (out.size() != in.size()) return "size " + std::to_string(out.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (!same_bits(out[i], geomcore::exactly(op, in[i], operands...))) return "element " + std::to_string(i);
    }
    return "none";
}

// Element counts: inline, on the pool, and (for arithmetic with vector
// results) from the size the stores are streamed at, just below it and well
// above it. None a multiple of the map's block of 256 elements.
std::vector<std::size_t> sizes(Work work, std::size_t result_bytes) {
    std::vector<std::size_t> s{1, 1000, 3 * list::pool::inline_below(work) + 123};
    if (work == Work::arithmetic) {
        const std::size_t streamed = (list::stream::from_bytes() + result_bytes - 1) / result_bytes;
        s.push_back(streamed - 1);
        s.push_back(streamed);
        s.push_back(streamed + 100003);
    }
    return s;
}

using In = std::span<const Vec3d>;

struct OpCase {
    const char* what;
    Work work;
    std::size_t result_bytes;
    std::string (*check)(In, Work);
};

const Vec3d o{0.5, -1.25, from_bits(0x7ff8000000000077)};
const Vec3d finite{0.5, -1.25, 3.0};
const Quat q{0.5, -0.5, 0.5, 0.5};

// As the whole-list operations call the map.
const OpCase op_cases[] = {
    {"add", Work::arithmetic, 24, [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::add, finite); }},
    {"add a NaN operand", Work::arithmetic, 24,
     [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::add, o); }},
    {"subtract", Work::arithmetic, 24,
     [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::subtract, finite); }},
    {"scale", Work::arithmetic, 24, [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::scale, -3.0); }},
    {"divide", Work::arithmetic, 24, [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::divide, 0.0); }},
    {"cross", Work::arithmetic, 24, [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::cross, o); }},
    {"normalize", Work::heavy, 24, [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::normalize); }},
    {"rotate", Work::heavy, 24, [](In in, Work w) { return first_difference<Vec3d>(in, w, ew::rotate, q); }},
    {"dot", Work::for_python, 8, [](In in, Work w) { return first_difference<double>(in, w, ew::dot, o); }},
    {"distance_to", Work::for_python, 8,
     [](In in, Work w) { return first_difference<double>(in, w, ew::distance_to, finite); }},
    {"distance_squared", Work::for_python, 8,
     [](In in, Work w) { return first_difference<double>(in, w, ew::distance_squared, o); }},
    {"magnitude", Work::for_python, 8, [](In in, Work w) { return first_difference<double>(in, w, ew::magnitude); }},
};

TEST(MapExactly, EveryElementIsTheSingleElementOperationsBits) {
    for (const OpCase& c : op_cases) {
        for (const std::size_t n : sizes(c.work, c.result_bytes)) {
            SCOPED_TRACE(testing::Message() << c.what << ", n=" << n);
            const std::vector<Vec3d> in = elements(n, static_cast<unsigned>(n));
            EXPECT_EQ(c.check(in, c.work), "none");
        }
    }
}

// A formula whose plain and ordered forms differ in every result, NaN or
// not: exactly takes the plain result where it holds no NaN and the ordered
// one for the whole element where it does. So must the map, element by
// element, whichever elements share a block with a NaN.
struct Marked {
    static constexpr std::uint64_t plain_nan = 0x7ff80000000bad00;
    Vec3d operator()(const Vec3d& e, double s) const {
        const Vec3d r = e * s;
        auto mark = [](double d) { return d != d ? from_bits(plain_nan) : d; };
        return {mark(r.x), mark(r.y), mark(r.z)};
    }
    geomcore::BasicVec3<Ordered> operator()(const geomcore::BasicVec3<Ordered>& e, Ordered s) const {
        return -(e * s);
    }
};

TEST(MapExactly, RerunsInOrderExactlyTheElementsWhosePlainResultHoldsANan) {
    for (const Work work : {Work::arithmetic, Work::heavy}) {
        for (const std::size_t n : sizes(work, sizeof(Vec3d))) {
            SCOPED_TRACE(testing::Message() << "work " << static_cast<int>(work) << ", n=" << n);
            const std::vector<Vec3d> in = elements(n, 7);
            // Both kinds of elements are there (but in the smallest list).
            const auto with_nan = std::count_if(in.begin(), in.end(), [](const Vec3d& e) { return geomcore::has_nan(e); });
            ASSERT_TRUE(n == 1 || (with_nan > 0 && static_cast<std::size_t>(with_nan) < n));
            EXPECT_EQ(first_difference<Vec3d>(in, work, Marked{}, 2.0), "none");
        }
    }
}

TEST(MapExactly, AnEmptyListMapsToNothing) {
    const list::Buffer<double> out = list::map_exactly<double>(std::span<const Vec3d>(), Work::arithmetic, ew::magnitude);
    EXPECT_EQ(out.size(), 0u);
}

// stream::copy writes exactly the bytes it is given, wherever the
// destination starts within a cache line and however many there are.
TEST(StreamCopy, CopiesEveryByteAndNoOther) {
    const std::size_t lengths[] = {0, 1, 7, 63, 64, 65, 127, 128, 200, 4097};
    std::vector<unsigned char> source(4097 + 64);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 131 + 7);
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", " << length << " bytes");
            alignas(64) static unsigned char destination[4097 + 3 * 64];
            std::memset(destination, 0xee, sizeof destination);
            list::stream::copy(destination + 64 + offset, source.data() + offset, length);
            list::stream::fence();
            EXPECT_EQ(std::memcmp(destination + 64 + offset, source.data() + offset, length), 0);
            bool untouched = true;
            for (std::size_t i = 0; i < sizeof destination; ++i) {
                if (i >= 64 + offset && i < 64 + offset + length) continue;
                untouched = untouched && destination[i] == 0xee;
            }
            EXPECT_TRUE(untouched);
        }
    }
}

}  // namespace
