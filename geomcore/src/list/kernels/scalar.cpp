// The kernels in plain C++: each formula of elementwise.hpp over a block of
// elements at a time, then again in written order (geomcore::exactly) for
// the rare element whose result holds a NaN.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "geomcore/elementwise.hpp"
#include "geomcore/ordered.hpp"
#include "levels.hpp"

namespace geomcore::list::kernels {
namespace {

namespace ew = geomcore::elementwise;

template <class R, class Op, class... Operands>
void run(const Vec3d* in, R* out, std::size_t n, const Op& op, const Operands&... operands) {
    constexpr std::size_t block = 256;
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t count = n - first < block ? n - first : block;
        exactly_each(in + first, out + first, count, op, operands...);
    }
}

// The scalar kernels write with ordinary stores: their destinations are
// small, or the other levels' business.
void add(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool) { run(in, out, n, ew::add, o); }
void subtract(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool) { run(in, out, n, ew::subtract, o); }
void scale(const Vec3d* in, Vec3d* out, std::size_t n, double s, bool) { run(in, out, n, ew::scale, s); }
void divide(const Vec3d* in, Vec3d* out, std::size_t n, double s, bool) { run(in, out, n, ew::divide, s); }
void cross(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool) { run(in, out, n, ew::cross, o); }
void normalize(const Vec3d* in, Vec3d* out, std::size_t n, bool) { run(in, out, n, ew::normalize); }
void rotate(const Vec3d* in, Vec3d* out, std::size_t n, const Quat& q, bool) { run(in, out, n, ew::rotate, q); }
void dot(const Vec3d* in, double* out, std::size_t n, const Vec3d& o) { run(in, out, n, ew::dot, o); }
void distance_squared(const Vec3d* in, double* out, std::size_t n, const Vec3d& o) {
    run(in, out, n, ew::distance_squared, o);
}
void distance_to(const Vec3d* in, double* out, std::size_t n, const Vec3d& o) { run(in, out, n, ew::distance_to, o); }
void magnitude(const Vec3d* in, double* out, std::size_t n) { run(in, out, n, ew::magnitude); }

// A bool has no NaN bits to keep.
void is_unit(const Vec3d* in, bool* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i].is_unit();
}

constexpr std::int64_t total_order_key(double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

Best nearest(const Vec3d* e, std::size_t first, std::size_t count, const Vec3d& o, Best best) {
    std::int64_t order = best.found ? total_order_key(best.key) : 0;
    for (std::size_t i = first; i < first + count; ++i) {
        const double k = e[i].distance_squared(o);
        const std::int64_t key = total_order_key(k);
        best.met_nan |= k != k;
        if (!best.found || key < order) {
            best.index = i;
            best.key = k;
            best.found = true;
            order = key;
        }
    }
    return best;
}

}  // namespace

const Table scalar_table = {
    add, subtract, scale, divide, cross, normalize, rotate, dot, distance_squared, distance_to, magnitude, is_unit,
    nearest,
};

}  // namespace geomcore::list::kernels
