#pragma once
// The element formulas of whole-list operations over runs of elements, one
// table of them for each width of vector the machine may have: baseline
// x86-64 (SSE2, two doubles), AVX2 (x86-64-v3, four) and AVX-512
// (x86-64-v4, eight); other architectures have their baseline only. The
// table is chosen once, when the library is loaded, by what the processor
// and the operating system (the register state it saves) offer, and
// SPATIUM_SIMD=baseline|avx2|avx512 in the environment forces a lower one.
//
// Every table gives the bits of geomcore::exactly(formula, element,
// operand) for each element, NaN signs and payloads included: IEEE addition,
// subtraction, multiplication, division and square root are correctly
// rounded at every width, the kernels keep each element's order of
// operations, nothing is contracted into a fused multiply-add, and a group
// of elements whose results hold a NaN is computed again in written order.
//
// A kernel reads in[0, n) and writes out[0, n). `streamed` asks for
// non-temporal stores (stream.hpp) where the destination allows them; the
// kernel then orders them before it returns.

#include <cstddef>
#include <optional>
#include <string_view>

#include "geomcore/quat.hpp"
#include "geomcore/vec3d.hpp"

namespace geomcore::list::kernels {

enum class Level { baseline, avx2, avx512 };

// The name SPATIUM_SIMD takes for each level.
constexpr std::string_view name(Level level) {
    switch (level) {
        case Level::baseline: return "baseline";
        case Level::avx2: return "avx2";
        case Level::avx512: return "avx512";
    }
    return "baseline";
}

// The best element and its key over a run of candidates, as
// pool::Nearest::join combines them: totalOrder keys, the lowest index among
// equals; met_nan when any key was NaN.
struct Best {
    std::size_t index;
    double key;
    bool found;
    bool met_nan;
};

struct Table {
    using WithVector = void (*)(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool streamed);
    using WithScalar = void (*)(const Vec3d* in, Vec3d* out, std::size_t n, double s, bool streamed);
    using Alone = void (*)(const Vec3d* in, Vec3d* out, std::size_t n, bool streamed);
    using WithQuat = void (*)(const Vec3d* in, Vec3d* out, std::size_t n, const Quat& q, bool streamed);
    using MeasureWith = void (*)(const Vec3d* in, double* out, std::size_t n, const Vec3d& o);
    using Measure = void (*)(const Vec3d* in, double* out, std::size_t n);
    using Test = void (*)(const Vec3d* in, bool* out, std::size_t n);
    // Over elements first, first + 1, ... , first + count - 1, joined onto
    // `best` (the candidates before them) with plain distance_squared keys.
    using Nearest = Best (*)(const Vec3d* elements, std::size_t first, std::size_t count, const Vec3d& o, Best best);

    WithVector add;
    WithVector subtract;
    WithScalar scale;
    WithScalar divide;
    WithVector cross;
    Alone normalize;
    WithQuat rotate;
    MeasureWith dot;
    MeasureWith distance_squared;
    MeasureWith distance_to;
    Measure magnitude;
    Test is_unit;
    Nearest nearest;
};

// The table in use, chosen at load.
const Table& table() noexcept;
Level level() noexcept;

// The best level this processor and operating system support.
Level machine_level() noexcept;

// The table of `level`, or null where the machine lacks it (tests run every
// level the machine has).
const Table* table_at(Level level) noexcept;

// The level used on a machine whose best is `machine`, with SPATIUM_SIMD
// set to `forced` (null when unset): a known name at or below the machine's
// best is taken, anything else leaves the machine's best.
Level chosen(Level machine, const char* forced) noexcept;

}  // namespace geomcore::list::kernels
