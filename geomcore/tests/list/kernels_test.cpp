// The kernels of every level this machine has, held to the scalar formulas
// bit for bit (geomcore::exactly, element by element) over values chosen to
// break them: NaNs of both signs with payloads, infinities, signed zeros,
// subnormals, magnitudes whose squares overflow or underflow; over every
// remainder of a run past whole groups and every alignment of the
// destination; and the choice of level.

#include "geomcore/list/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../bits.hpp"
#include "geomcore/elementwise.hpp"
#include "geomcore/ordered.hpp"

namespace {

namespace kernels = geomcore::list::kernels;
namespace ew = geomcore::elementwise;
using geomcore::Quat;
using geomcore::Vec3d;
using kernels::Level;

constexpr double inf = std::numeric_limits<double>::infinity();
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Components that break a careless kernel, and ordinary ones between them.
const std::vector<double> specials = {
    from_bits(0x7ff8000000000000), from_bits(0xfff8000000000000), from_bits(0x7ff800000000beef),
    from_bits(0xfffc00000000dead), from_bits(0x7ff0000000000001), from_bits(0xfff4000000012345),
    inf, -inf, 0.0, -0.0, 5e-324, -2.2250738585072009e-308, 1e-300, 1.5e-160, 1.7e308, -1e200, 1.0, -1.0,
};

// One list with NaNs about once in 40 components (most groups of elements
// compute without one), one with every special value often.
std::vector<Vec3d> elements(std::size_t n, unsigned seed, bool dense) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> value(-9.0, 9.0);
    auto component = [&] {
        const std::uint64_t r = rng() % (dense ? 30 : 240);
        if (r < specials.size()) return specials[r];
        return value(rng);
    };
    std::vector<Vec3d> v(n);
    for (Vec3d& e : v) e = {component(), component(), component()};
    return v;
}

const std::vector<Vec3d> operands = {
    {0.5, -2.0, 3.25}, {0.0, -0.0, 0.0}, {inf, 1.0, -inf}, {from_bits(0xfff800000000abcd), 1.0, 2.0},
    {1e-310, 1e300, -4.0}, {1.0, from_bits(0x7ff4000000000001), 1e-160},
};
const std::vector<double> scalars = {2.0, -0.0, 0.0, inf, from_bits(0x7ff8000000000123), 5e-324, 1e308, 3.7};
const std::vector<Quat> quats = {
    Quat::identity(),
    Quat::from_axis_angle({0.0, 0.0, 1.0}, geomcore::AngleRadians(1.0)),
    {2.0, 0.0, 0.0, 0.0},
    {0.5, 0.5, 0.5, 0.5},
    {inf, 0.0, 0.0, 0.0},
    {1.0, from_bits(0xfff8000000000777), 0.0, 0.0},
    {-0.3, 1e-200, 7.0, -1e150},
};

std::vector<Level> levels_here() {
    std::vector<Level> out;
    for (const Level level : {Level::baseline, Level::avx2, Level::avx512}) {
        if (kernels::table_at(level) != nullptr) out.push_back(level);
    }
    return out;
}

// Lengths: every remainder past whole groups of up to eight elements, and
// longer runs.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n <= 33; ++n) out.push_back(n);
    out.push_back(257);
    out.push_back(1001);
    return out;
}

bool same(double a, double b) { return bits::same(a, b); }
bool same(const Vec3d& a, const Vec3d& b) { return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z); }

std::string show(double d) { return bits::hex(d); }
std::string show(const Vec3d& v) { return bits::hex(v.x, v.y, v.z); }

// The first element where `kernel`, run over in[offset, offset + n) into a
// destination at that offset, differs from exactly(op, element, operand...).
template <class R, class Run, class Op, class... Operand>
std::string first_difference(const std::vector<Vec3d>& in, std::size_t offset, std::size_t n, const Run& run,
                             const Op& op, const Operand&... operand) {
    std::vector<R> out(offset + n + 1);
    run(in.data() + offset, out.data() + offset, n);
    for (std::size_t i = 0; i < n; ++i) {
        const R want = geomcore::exactly(op, in[offset + i], operand...);
        const R got = out[offset + i];
        if (!same(got, want)) {
            return "element " + std::to_string(i) + " of " + std::to_string(n) + " at offset " +
                   std::to_string(offset) + ": in" + show(in[offset + i]) + " got" + show(got) + " want" + show(want);
        }
    }
    return "none";
}

class Kernels : public testing::TestWithParam<Level> {
protected:
    const kernels::Table& table = *kernels::table_at(GetParam());

    // check(run, op, operand...) over both kinds of list, every length, and
    // destinations at every offset of an eight-element group.
    template <class R, class Run, class Op, class... Operand>
    void check(const char* what, const Run& run, const Op& op, const Operand&... operand) {
        for (const bool dense : {false, true}) {
            const std::vector<Vec3d> in = elements(1100, dense ? 7 : 3, dense);
            for (const std::size_t n : lengths()) {
                for (std::size_t offset = 0; offset < 8; ++offset) {
                    ASSERT_EQ(first_difference<R>(in, offset, n, run, op, operand...), "none")
                        << what << (dense ? ", dense" : ", sparse") << " specials";
                }
            }
        }
    }
};

TEST_P(Kernels, VectorResultsHaveTheScalarBitsStreamedOrNot) {
    for (const bool streamed : {false, true}) {
        for (const Vec3d& o : operands) {
            check<Vec3d>("add", [&](auto in, auto out, auto n) { table.add(in, out, n, o, streamed); }, ew::add, o);
            check<Vec3d>(
                "subtract", [&](auto in, auto out, auto n) { table.subtract(in, out, n, o, streamed); },
                ew::subtract, o);
            check<Vec3d>(
                "cross", [&](auto in, auto out, auto n) { table.cross(in, out, n, o, streamed); }, ew::cross, o);
        }
        for (const double s : scalars) {
            check<Vec3d>("scale", [&](auto in, auto out, auto n) { table.scale(in, out, n, s, streamed); }, ew::scale,
                         s);
            check<Vec3d>(
                "divide", [&](auto in, auto out, auto n) { table.divide(in, out, n, s, streamed); }, ew::divide, s);
        }
        check<Vec3d>(
            "normalize", [&](auto in, auto out, auto n) { table.normalize(in, out, n, streamed); }, ew::normalize);
        for (const Quat& q : quats) {
            check<Vec3d>("rotate", [&](auto in, auto out, auto n) { table.rotate(in, out, n, q, streamed); },
                         ew::rotate, q);
        }
    }
}

TEST_P(Kernels, NumberResultsHaveTheScalarBits) {
    for (const Vec3d& o : operands) {
        check<double>("dot", [&](auto in, auto out, auto n) { table.dot(in, out, n, o); }, ew::dot, o);
        check<double>(
            "distance_squared", [&](auto in, auto out, auto n) { table.distance_squared(in, out, n, o); },
            ew::distance_squared, o);
        check<double>(
            "distance_to", [&](auto in, auto out, auto n) { table.distance_to(in, out, n, o); }, ew::distance_to, o);
    }
    check<double>("magnitude", [&](auto in, auto out, auto n) { table.magnitude(in, out, n); }, ew::magnitude);
}

TEST_P(Kernels, UnitTestsAgreeWithTheScalarOne) {
    // Near-unit vectors among the specials: magnitudes 1, 1 - 2^-53 and
    // 1 + 2^-52 sit on either side of the tolerance.
    std::vector<Vec3d> in = elements(1100, 11, true);
    for (std::size_t i = 0; i < in.size(); i += 3) in[i] = {0.0, i % 2 ? 1.0 : 1.0000000000000002, -0.0};
    for (std::size_t i = 1; i < in.size(); i += 7) in[i] = {0.9999999999999999, 0.0, 0.0};
    for (const std::size_t n : lengths()) {
        std::vector<char> out(n + 1, 2);
        table.is_unit(in.data(), reinterpret_cast<bool*>(out.data()), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i] != 0, in[i].is_unit()) << "element " << i << " of " << n << show(in[i]);
        }
    }
}

// The scan in order, one candidate at a time, as the reduction defines it.
kernels::Best nearest_in_order(const std::vector<Vec3d>& e, std::size_t first, std::size_t count, const Vec3d& o,
                               kernels::Best best) {
    auto order = [](double d) {
        const auto b = std::bit_cast<std::int64_t>(d);
        return b < 0 ? b ^ INT64_MAX : b;
    };
    for (std::size_t i = first; i < first + count; ++i) {
        const double k = e[i].distance_squared(o);
        best.met_nan |= k != k;
        if (!best.found || order(k) < order(best.key)) best = {i, k, true, best.met_nan};
    }
    return best;
}

TEST_P(Kernels, NearestIsTheFirstSmallestKeyInOrder) {
    // Lists where keys tie across lanes (every element alike, or a few
    // values repeated) and where they do not; NaN keys, which make the
    // search run again in written order, need only be noticed.
    std::vector<std::vector<Vec3d>> lists = {
        std::vector<Vec3d>(300, Vec3d{1.0, 2.0, 3.0}),
        elements(300, 5, false),
        elements(300, 9, true),
    };
    std::vector<Vec3d> repeated(300);
    for (std::size_t i = 0; i < repeated.size(); ++i) repeated[i] = {double((i * 7) % 5), -0.0, 0.0};
    lists.push_back(repeated);
    const std::vector<kernels::Best> befores = {
        {0, 0.0, false, false}, {0, 0.0, true, false}, {0, 14.0, true, false}, {0, inf, true, true}};
    for (const std::vector<Vec3d>& e : lists) {
        for (const Vec3d& o : {Vec3d{0.0, 0.0, 0.0}, Vec3d{1.0, 2.0, 3.0}, Vec3d{2.0, -1.0, 0.5}}) {
            for (const kernels::Best& before : befores) {
                for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
                    for (const std::size_t count : lengths()) {
                        if (first + count > e.size()) continue;
                        const kernels::Best want = nearest_in_order(e, first, count, o, before);
                        const kernels::Best got = table.nearest(e.data(), first, count, o, before);
                        const std::string where = "first " + std::to_string(first) + " count " + std::to_string(count);
                        ASSERT_EQ(got.met_nan, want.met_nan) << where;
                        if (want.met_nan) continue;
                        ASSERT_EQ(got.found, want.found) << where;
                        ASSERT_EQ(got.index, want.index) << where;
                        ASSERT_TRUE(same(got.key, want.key)) << where << show(got.key) << show(want.key);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLevelHere, Kernels, testing::ValuesIn(levels_here()),
                         [](const testing::TestParamInfo<Level>& p) { return std::string(kernels::name(p.param)); });

TEST(KernelLevel, TheEnvironmentOnlyLowersIt) {
    struct Case {
        Level machine;
        const char* forced;
        Level want;
    };
    const Case cases[] = {
        {Level::avx512, nullptr, Level::avx512},   {Level::avx512, "avx2", Level::avx2},
        {Level::avx512, "baseline", Level::baseline}, {Level::avx2, "avx512", Level::avx2},
        {Level::baseline, "avx2", Level::baseline}, {Level::avx512, "AVX2", Level::avx512},
        {Level::avx512, "", Level::avx512},        {Level::avx512, "sse9", Level::avx512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernels::chosen(c.machine, c.forced), c.want) << (c.forced ? c.forced : "(unset)");
    }
    EXPECT_LE(kernels::level(), kernels::machine_level());
    EXPECT_EQ(&kernels::table(), kernels::table_at(kernels::level()));
}

}  // namespace
