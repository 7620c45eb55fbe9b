// The kernels written once over a vector width: included by each x86-64
// level's translation unit after it defines `Lanes`, its registers and the
// few instructions the kernels need (load, store, square root, the
// separation of a group of elements into their components and back).
//
// Everything here has internal linkage, and nothing in it calls an inline
// function of another header: a translation unit compiled for AVX2 or
// AVX-512 must give the linker no function that other translation units
// share (a template instantiated, an inline function not inlined), or the
// linker could keep its wide copy for every caller and run it on a machine
// without those instructions. What a kernel does not compute itself (the
// elements before an aligned destination, the last elements of a run, a
// group whose results hold a NaN) it hands to scalar_table, compiled for
// the baseline.
//
// Each element's formula is evaluated as elementwise.hpp writes it, every
// operation on its own lane: the registers hold one component of `width`
// elements each (x of them all, y of them all, z of them all), so each
// lane computes one element in the written order. IEEE operations are
// correctly rounded at every width, so every number comes out as the scalar
// formula gives it. A NaN's bits may not (x86 gives a NaN operand's bits by
// the order of the operands in the instruction, which the compiler may
// swap), so a group with a NaN in its results is computed again in written
// order, where geomcore::exactly would have done so too.

#include <cstddef>
#include <cstdint>

#include "levels.hpp"

namespace geomcore::list::kernels {
namespace {

using V = Lanes::V;
constexpr std::size_t width = Lanes::width;

const double* flat(const Vec3d* p) { return reinterpret_cast<const double*>(p); }
double* flat(Vec3d* p) { return reinterpret_cast<double*>(p); }

// Asks for the input 4 KiB ahead of a group, the group's size of it (one
// line per register). The hardware's prefetchers alone leave the heavier
// kernels waiting for their loads when every core streams: measured at 10^7
// elements on 15 cores, rotate at AVX-512 took 1.35-1.45 ms with it and
// 1.8-2.0 ms without (a copy takes 1.3). A prefetch never faults, past the
// end of the input either; the address is computed as a number, since a
// pointer may not point there.
void ahead(const Vec3d* p) {
    constexpr std::uintptr_t distance = 4096;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) + distance;
    __builtin_prefetch(reinterpret_cast<const void*>(at));
    __builtin_prefetch(reinterpret_cast<const void*>(at + sizeof(V)));
    __builtin_prefetch(reinterpret_cast<const void*>(at + 2 * sizeof(V)));
}

// The elements of out[0, n) before the first whose address allows a
// non-temporal store of a whole register (all of them if none does).
std::size_t unaligned_head(const Vec3d* out, std::size_t n) {
    std::size_t head = 0;
    while (head < n && reinterpret_cast<std::uintptr_t>(out + head) % sizeof(V) != 0) ++head;
    return head;
}

// out[i] = formula(in[i]) for vector results, `width` elements at a time.
// `step(x, y, z, rx, ry, rz)` computes the group's components;
// `rest(in, out, count)` computes elements the group loop leaves.
template <class Step, class Rest>
void map_groups(const Vec3d* in, Vec3d* out, std::size_t n, bool streamed, const Step& step, const Rest& rest) {
    std::size_t i = streamed ? unaligned_head(out, n) : 0;
    rest(in, out, i);
    for (; n - i >= width; i += width) {
        V x, y, z, rx, ry, rz;
        ahead(in + i);
        Lanes::split(flat(in + i), x, y, z);
        step(x, y, z, rx, ry, rz);
        if (Lanes::any_nan(rx, ry, rz)) [[unlikely]] {
            rest(in + i, out + i, width);
            continue;
        }
        Lanes::merge(flat(out + i), rx, ry, rz, streamed);
    }
    rest(in + i, out + i, n - i);
    if (streamed) Lanes::fence();
}

// The same for formulas that treat every component alike, so the
// components need not be separated: `step(r, v)` maps the r-th register
// (0, 1, 2) of a group as it lies in memory.
template <class Step, class Rest>
void map_flat(const Vec3d* in, Vec3d* out, std::size_t n, bool streamed, const Step& step, const Rest& rest) {
    std::size_t i = streamed ? unaligned_head(out, n) : 0;
    rest(in, out, i);
    for (; n - i >= width; i += width) {
        ahead(in + i);
        const double* s = flat(in + i);
        const V r0 = step(0, Lanes::load(s));
        const V r1 = step(1, Lanes::load(s + width));
        const V r2 = step(2, Lanes::load(s + 2 * width));
        if (Lanes::any_nan(r0, r1, r2)) [[unlikely]] {
            rest(in + i, out + i, width);
            continue;
        }
        double* d = flat(out + i);
        Lanes::put(d, r0, streamed);
        Lanes::put(d + width, r1, streamed);
        Lanes::put(d + 2 * width, r2, streamed);
    }
    rest(in + i, out + i, n - i);
    if (streamed) Lanes::fence();
}

// out[i] = formula(in[i]) for one number per element.
template <class Step, class Rest>
void measure_groups(const Vec3d* in, double* out, std::size_t n, const Step& step, const Rest& rest) {
    std::size_t i = 0;
    for (; n - i >= width; i += width) {
        V x, y, z;
        ahead(in + i);
        Lanes::split(flat(in + i), x, y, z);
        const V r = step(x, y, z);
        if (Lanes::any_nan(r, r, r)) [[unlikely]] {
            rest(in + i, out + i, width);
            continue;
        }
        Lanes::store(out + i, r);
    }
    rest(in + i, out + i, n - i);
}

// The component pattern of `o` as the r-th register of a group holds it.
V pattern(const Vec3d& o, int r) {
    alignas(64) double p[3 * width];
    const double c[3] = {o.x, o.y, o.z};
    for (std::size_t j = 0; j < 3 * width; ++j) p[j] = c[j % 3];
    return Lanes::load(p + static_cast<std::size_t>(r) * width);
}

void add(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool streamed) {
    const V p[3] = {pattern(o, 0), pattern(o, 1), pattern(o, 2)};
    map_flat(in, out, n, streamed, [&](int r, V v) { return v + p[r]; },
             [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.add(a, b, c, o, false); });
}

void subtract(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool streamed) {
    const V p[3] = {pattern(o, 0), pattern(o, 1), pattern(o, 2)};
    map_flat(in, out, n, streamed, [&](int r, V v) { return v - p[r]; },
             [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.subtract(a, b, c, o, false); });
}

void scale(const Vec3d* in, Vec3d* out, std::size_t n, double s, bool streamed) {
    const V sv = Lanes::broadcast(s);
    map_flat(in, out, n, streamed, [&](int, V v) { return v * sv; },
             [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.scale(a, b, c, s, false); });
}

// A true division per component, never a multiplication by 1 / s.
void divide(const Vec3d* in, Vec3d* out, std::size_t n, double s, bool streamed) {
    const V sv = Lanes::broadcast(s);
    map_flat(in, out, n, streamed, [&](int, V v) { return v / sv; },
             [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.divide(a, b, c, s, false); });
}

void cross(const Vec3d* in, Vec3d* out, std::size_t n, const Vec3d& o, bool streamed) {
    const V ox = Lanes::broadcast(o.x), oy = Lanes::broadcast(o.y), oz = Lanes::broadcast(o.z);
    map_groups(
        in, out, n, streamed,
        [&](V x, V y, V z, V& rx, V& ry, V& rz) {
            rx = y * oz - z * oy;
            ry = z * ox - x * oz;
            rz = x * oy - y * ox;
        },
        [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.cross(a, b, c, o, false); });
}

// The magnitude once per element, each component divided by it.
void normalize(const Vec3d* in, Vec3d* out, std::size_t n, bool streamed) {
    map_groups(
        in, out, n, streamed,
        [&](V x, V y, V z, V& rx, V& ry, V& rz) {
            const V m = Lanes::sqrt((x * x + y * y) + z * z);
            rx = x / m;
            ry = y / m;
            rz = z / m;
        },
        [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.normalize(a, b, c, false); });
}

// t = conj(q) (0, v), then r = t q, every term of both Hamilton products in
// written order. The terms that meet the pure quaternion's zero scalar part
// and the conjugate's negated components depend on q alone: computed once
// per run, they are the same numbers every element's formula would compute.
void rotate(const Vec3d* in, Vec3d* out, std::size_t n, const Quat& q, bool streamed) {
    const double ni = -q.i, nj = -q.j, nk = -q.k;
    const V qw = Lanes::broadcast(q.w), qi = Lanes::broadcast(q.i), qj = Lanes::broadcast(q.j),
            qk = Lanes::broadcast(q.k);
    const V vi = Lanes::broadcast(ni), vj = Lanes::broadcast(nj), vk = Lanes::broadcast(nk);
    const V w0 = Lanes::broadcast(q.w * 0.0), i0 = Lanes::broadcast(ni * 0.0), j0 = Lanes::broadcast(nj * 0.0),
            k0 = Lanes::broadcast(nk * 0.0);
    map_groups(
        in, out, n, streamed,
        [&](V x, V y, V z, V& rx, V& ry, V& rz) {
            const V tw = ((w0 - vi * x) - vj * y) - vk * z;
            const V ti = ((qw * x + i0) + vj * z) - vk * y;
            const V tj = ((qw * y + j0) + vk * x) - vi * z;
            const V tk = ((qw * z + k0) + vi * y) - vj * x;
            rx = ((tw * qi + ti * qw) + tj * qk) - tk * qj;
            ry = ((tw * qj + tj * qw) + tk * qi) - ti * qk;
            rz = ((tw * qk + tk * qw) + ti * qj) - tj * qi;
        },
        [&](const Vec3d* a, Vec3d* b, std::size_t c) { scalar_table.rotate(a, b, c, q, false); });
}

void dot(const Vec3d* in, double* out, std::size_t n, const Vec3d& o) {
    const V ox = Lanes::broadcast(o.x), oy = Lanes::broadcast(o.y), oz = Lanes::broadcast(o.z);
    measure_groups(
        in, out, n, [&](V x, V y, V z) { return (x * ox + y * oy) + z * oz; },
        [&](const Vec3d* a, double* b, std::size_t c) { scalar_table.dot(a, b, c, o); });
}

V squared_distance(V x, V y, V z, V ox, V oy, V oz) {
    const V dx = x - ox, dy = y - oy, dz = z - oz;
    return (dx * dx + dy * dy) + dz * dz;
}

void distance_squared(const Vec3d* in, double* out, std::size_t n, const Vec3d& o) {
    const V ox = Lanes::broadcast(o.x), oy = Lanes::broadcast(o.y), oz = Lanes::broadcast(o.z);
    measure_groups(
        in, out, n, [&](V x, V y, V z) { return squared_distance(x, y, z, ox, oy, oz); },
        [&](const Vec3d* a, double* b, std::size_t c) { scalar_table.distance_squared(a, b, c, o); });
}

void distance_to(const Vec3d* in, double* out, std::size_t n, const Vec3d& o) {
    const V ox = Lanes::broadcast(o.x), oy = Lanes::broadcast(o.y), oz = Lanes::broadcast(o.z);
    measure_groups(
        in, out, n, [&](V x, V y, V z) { return Lanes::sqrt(squared_distance(x, y, z, ox, oy, oz)); },
        [&](const Vec3d* a, double* b, std::size_t c) { scalar_table.distance_to(a, b, c, o); });
}

void magnitude(const Vec3d* in, double* out, std::size_t n) {
    measure_groups(
        in, out, n, [&](V x, V y, V z) { return Lanes::sqrt((x * x + y * y) + z * z); },
        [&](const Vec3d* a, double* b, std::size_t c) { scalar_table.magnitude(a, b, c); });
}

// |magnitude + (-1)| < epsilon, false for a NaN magnitude as the scalar test
// is: a comparison has no NaN bits to keep.
void is_unit(const Vec3d* in, bool* out, std::size_t n) {
    const V minus_one = Lanes::broadcast(-1.0), eps = Lanes::broadcast(epsilon);
    std::size_t i = 0;
    for (; n - i >= width; i += width) {
        V x, y, z;
        Lanes::split(flat(in + i), x, y, z);
        const V m = Lanes::sqrt((x * x + y * y) + z * z);
        const unsigned below = Lanes::less(Lanes::abs(m + minus_one), eps);
        for (std::size_t l = 0; l < width; ++l) out[i + l] = ((below >> l) & 1U) != 0;
    }
    scalar_table.is_unit(in + i, out + i, n - i);
}

// Each lane keeps the best of the elements it sees, which come to it in
// increasing index order, replacing it only by a strictly smaller key; the
// lanes' bests then meet with the lower index winning among equal keys, and
// the run's best meets `best` (the candidates before the run) by the same
// rule: the result of scanning the run in order, one candidate at a time.
Best nearest(const Vec3d* e, std::size_t first, std::size_t count, const Vec3d& o, Best best) {
    if constexpr (!Lanes::ordered_keys) {
        return scalar_table.nearest(e, first, count, o, best);
    } else {
        if (count < 2 * width) return scalar_table.nearest(e, first, count, o, best);
        const V ox = Lanes::broadcast(o.x), oy = Lanes::broadcast(o.y), oz = Lanes::broadcast(o.z);
        auto keys = [&](std::size_t i) {
            V x, y, z;
            ahead(e + i);
            Lanes::split(flat(e + i), x, y, z);
            return squared_distance(x, y, z, ox, oy, oz);
        };
        V k = keys(first);
        unsigned nan = Lanes::nan_lanes(k);
        Lanes::I order = Lanes::order(k);
        Lanes::I index = Lanes::indices(first);
        Lanes::I at = index;
        const std::size_t end = first + count;
        std::size_t i = first + width;
        for (; end - i >= width; i += width) {
            k = keys(i);
            nan |= Lanes::nan_lanes(k);
            at = Lanes::advance(at);
            Lanes::keep_smaller(order, index, Lanes::order(k), at);
        }
        alignas(64) std::int64_t orders[width];
        alignas(64) std::int64_t indices[width];
        Lanes::store_integers(orders, order);
        Lanes::store_integers(indices, index);
        std::size_t lane = 0;
        for (std::size_t l = 1; l < width; ++l) {
            if (orders[l] < orders[lane] || (orders[l] == orders[lane] && indices[l] < indices[lane])) lane = l;
        }
        // totalOrder's key is its own inverse: the key's bits again.
        const std::int64_t o_bits = orders[lane] < 0 ? orders[lane] ^ INT64_MAX : orders[lane];
        double run_key;
        __builtin_memcpy(&run_key, &o_bits, sizeof run_key);
        std::int64_t best_order = 0;
        if (best.found) {
            std::int64_t b;
            __builtin_memcpy(&b, &best.key, sizeof b);
            best_order = b < 0 ? b ^ INT64_MAX : b;
        }
        const bool met_nan = best.met_nan || nan != 0;
        if (!best.found || orders[lane] < best_order) {
            best = Best{static_cast<std::size_t>(indices[lane]), run_key, true, met_nan};
        } else {
            best.met_nan = met_nan;
        }
        return scalar_table.nearest(e, i, end - i, o, best);
    }
}

constexpr Table wide_table = {
    add, subtract, scale, divide, cross, normalize, rotate, dot, distance_squared, distance_to, magnitude, is_unit,
    nearest,
};

}  // namespace
}  // namespace geomcore::list::kernels
