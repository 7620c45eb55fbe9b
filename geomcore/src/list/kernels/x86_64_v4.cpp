// The kernels for x86-64-v4: AVX-512, eight doubles to a register. Compiled
// with -march=x86-64-v4, which offers FMA: -ffp-contract=off keeps the
// compiler from using it (tests read the object for any fused instruction).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace geomcore::list::kernels {
namespace {

struct Lanes {
    using V = __m512d;
    static constexpr std::size_t width = 8;

    static V load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static void put(double* p, V v, bool streamed) {
        if (streamed) {
            _mm512_stream_pd(p, v);
        } else {
            _mm512_storeu_pd(p, v);
        }
    }
    static void fence() { _mm_sfence(); }
    static V broadcast(double d) { return _mm512_set1_pd(d); }
    static V sqrt(V v) { return _mm512_sqrt_pd(v); }
    static V abs(V v) { return _mm512_abs_pd(v); }
    static bool any_nan(V a, V b, V c) {
        return (_mm512_cmp_pd_mask(a, b, _CMP_UNORD_Q) | _mm512_cmp_pd_mask(c, c, _CMP_UNORD_Q)) != 0;
    }
    static unsigned less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }

    // Lanes 0-7 of a permutation's index: 0-7 pick from the first source,
    // 8-15 from the second.
    static __m512i take(int a, int b, int c, int d, int e, int f, int g, int h) {
        return _mm512_set_epi64(h, g, f, e, d, c, b, a);
    }

    // Eight elements, flat positions 0-7, 8-15 and 16-23 in the three
    // registers: each component gathered from the first two registers, then
    // completed from the third, with two-source permutations; and back.
    static void split(const double* p, V& x, V& y, V& z) {
        const V a = _mm512_loadu_pd(p), b = _mm512_loadu_pd(p + 8), c = _mm512_loadu_pd(p + 16);
        x = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, take(0, 3, 6, 9, 12, 15, 0, 0), b),
                                   take(0, 1, 2, 3, 4, 5, 10, 13), c);
        y = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, take(1, 4, 7, 10, 13, 0, 0, 0), b),
                                   take(0, 1, 2, 3, 4, 8, 11, 14), c);
        z = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, take(2, 5, 8, 11, 14, 0, 0, 0), b),
                                   take(0, 1, 2, 3, 4, 9, 12, 15), c);
    }
    static void merge(double* p, V x, V y, V z, bool streamed) {
        const V a = _mm512_permutex2var_pd(_mm512_permutex2var_pd(x, take(0, 8, 0, 1, 9, 0, 2, 10), y),
                                           take(0, 1, 8, 3, 4, 9, 6, 7), z);
        const V b = _mm512_permutex2var_pd(_mm512_permutex2var_pd(x, take(0, 3, 11, 0, 4, 12, 0, 5), y),
                                           take(10, 1, 2, 11, 4, 5, 12, 7), z);
        const V c = _mm512_permutex2var_pd(_mm512_permutex2var_pd(x, take(13, 0, 6, 14, 0, 7, 15, 0), y),
                                           take(0, 13, 2, 3, 14, 5, 6, 15), z);
        put(p, a, streamed);
        put(p + 8, b, streamed);
        put(p + 16, c, streamed);
    }

    // totalOrder keys as signed integers, with indices beside them.
    static constexpr bool ordered_keys = true;
    using I = __m512i;
    static I order(V k) {
        const I bits = _mm512_castpd_si512(k);
        return _mm512_xor_si512(bits, _mm512_srli_epi64(_mm512_srai_epi64(bits, 63), 1));
    }
    static I indices(std::size_t first) {
        const auto f = static_cast<long long>(first);
        return _mm512_add_epi64(_mm512_set1_epi64(f), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    }
    static I advance(I i) { return _mm512_add_epi64(i, _mm512_set1_epi64(8)); }
    static unsigned nan_lanes(V k) { return _mm512_cmp_pd_mask(k, k, _CMP_UNORD_Q); }
    static void keep_smaller(I& order, I& index, I candidate, I at) {
        const __mmask8 smaller = _mm512_cmplt_epi64_mask(candidate, order);
        order = _mm512_mask_blend_epi64(smaller, order, candidate);
        index = _mm512_mask_blend_epi64(smaller, index, at);
    }
    static void store_integers(std::int64_t* p, I v) { _mm512_store_si512(p, v); }
};

}  // namespace
}  // namespace geomcore::list::kernels

#include "wide.hpp"

namespace geomcore::list::kernels {

const Table x86_64_v4_table = wide_table;

}  // namespace geomcore::list::kernels
