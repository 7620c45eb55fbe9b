// The kernels for x86-64-v3: AVX2, four doubles to a register. Compiled with
// -march=x86-64-v3, which offers FMA: -ffp-contract=off keeps the compiler
// from using it (tests read the object for any fused instruction).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace geomcore::list::kernels {
namespace {

struct Lanes {
    using V = __m256d;
    static constexpr std::size_t width = 4;

    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static void put(double* p, V v, bool streamed) {
        if (streamed) {
            _mm256_stream_pd(p, v);
        } else {
            _mm256_storeu_pd(p, v);
        }
    }
    static void fence() { _mm_sfence(); }
    static V broadcast(double d) { return _mm256_set1_pd(d); }
    static V sqrt(V v) { return _mm256_sqrt_pd(v); }
    static V abs(V v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
    static bool any_nan(V a, V b, V c) {
        return _mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(a, b, _CMP_UNORD_Q), _mm256_cmp_pd(c, c, _CMP_UNORD_Q))) != 0;
    }
    static unsigned less(V a, V b) { return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ))); }

    // Four elements, [x0 y0 | z0 x1] [y1 z1 | x2 y2] [z2 x3 | y3 z3] in
    // memory: the 128-bit halves regrouped into [x0 y0 | x2 y2]
    // [z0 x1 | z2 x3] [y1 z1 | y3 z3], each half then two elements as the
    // SSE2 level has them, shuffled within halves; and back.
    static void split(const double* p, V& x, V& y, V& z) {
        const V a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4), c = _mm256_loadu_pd(p + 8);
        const V t0 = _mm256_permute2f128_pd(a, b, 0x30);
        const V t1 = _mm256_permute2f128_pd(a, c, 0x21);
        const V t2 = _mm256_permute2f128_pd(b, c, 0x30);
        x = _mm256_shuffle_pd(t0, t1, 0b1010);
        y = _mm256_shuffle_pd(t0, t2, 0b0101);
        z = _mm256_shuffle_pd(t1, t2, 0b1010);
    }
    static void merge(double* p, V x, V y, V z, bool streamed) {
        const V t0 = _mm256_shuffle_pd(x, y, 0b0000);
        const V t1 = _mm256_shuffle_pd(z, x, 0b1010);
        const V t2 = _mm256_shuffle_pd(y, z, 0b1111);
        put(p, _mm256_permute2f128_pd(t0, t1, 0x20), streamed);
        put(p + 4, _mm256_permute2f128_pd(t2, t0, 0x30), streamed);
        put(p + 8, _mm256_permute2f128_pd(t1, t2, 0x31), streamed);
    }

    // totalOrder keys as signed integers, with indices beside them.
    static constexpr bool ordered_keys = true;
    using I = __m256i;
    static I order(V k) {
        const I bits = _mm256_castpd_si256(k);
        const I negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
        return _mm256_xor_si256(bits, _mm256_srli_epi64(negative, 1));
    }
    static I indices(std::size_t first) {
        const auto f = static_cast<long long>(first);
        return _mm256_set_epi64x(f + 3, f + 2, f + 1, f);
    }
    static I advance(I i) { return _mm256_add_epi64(i, _mm256_set1_epi64x(4)); }
    static unsigned nan_lanes(V k) { return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(k, k, _CMP_UNORD_Q))); }
    static void keep_smaller(I& order, I& index, I candidate, I at) {
        const I smaller = _mm256_cmpgt_epi64(order, candidate);
        order = _mm256_blendv_epi8(order, candidate, smaller);
        index = _mm256_blendv_epi8(index, at, smaller);
    }
    static void store_integers(std::int64_t* p, I v) { _mm256_store_si256(reinterpret_cast<I*>(p), v); }
};

}  // namespace
}  // namespace geomcore::list::kernels

#include "wide.hpp"

namespace geomcore::list::kernels {

const Table x86_64_v3_table = wide_table;

}  // namespace geomcore::list::kernels
