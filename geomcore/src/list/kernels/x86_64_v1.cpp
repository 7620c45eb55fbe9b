// The kernels for baseline x86-64: SSE2, two doubles to a register.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace geomcore::list::kernels {
namespace {

struct Lanes {
    using V = __m128d;
    static constexpr std::size_t width = 2;

    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static void put(double* p, V v, bool streamed) {
        if (streamed) {
            _mm_stream_pd(p, v);
        } else {
            _mm_storeu_pd(p, v);
        }
    }
    static void fence() { _mm_sfence(); }
    static V broadcast(double d) { return _mm_set1_pd(d); }
    static V sqrt(V v) { return _mm_sqrt_pd(v); }
    static V abs(V v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
    static bool any_nan(V a, V b, V c) { return _mm_movemask_pd(_mm_or_pd(_mm_cmpunord_pd(a, b), _mm_cmpunord_pd(c, c))) != 0; }
    static unsigned less(V a, V b) { return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(a, b))); }

    // Two elements, (x0 y0) (z0 x1) (y1 z1) in memory, as (x0 x1) (y0 y1)
    // (z0 z1), and back.
    static void split(const double* p, V& x, V& y, V& z) {
        const V a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2), c = _mm_loadu_pd(p + 4);
        x = _mm_shuffle_pd(a, b, 0b10);
        y = _mm_shuffle_pd(a, c, 0b01);
        z = _mm_shuffle_pd(b, c, 0b10);
    }
    static void merge(double* p, V x, V y, V z, bool streamed) {
        put(p, _mm_shuffle_pd(x, y, 0b00), streamed);
        put(p + 2, _mm_shuffle_pd(z, x, 0b10), streamed);
        put(p + 4, _mm_shuffle_pd(y, z, 0b11), streamed);
    }

    // SSE2 has no 64-bit integer comparison: the nearest search stays
    // scalar at this level.
    static constexpr bool ordered_keys = false;
    using I = __m128i;
    static I order(V) { return I{}; }
    static I indices(std::size_t) { return I{}; }
    static I advance(I i) { return i; }
    static unsigned nan_lanes(V) { return 0; }
    static void keep_smaller(I&, I&, I, I) {}
    static void store_integers(std::int64_t*, I) {}
};

}  // namespace
}  // namespace geomcore::list::kernels

#include "wide.hpp"

namespace geomcore::list::kernels {

const Table x86_64_v1_table = wide_table;

}  // namespace geomcore::list::kernels
