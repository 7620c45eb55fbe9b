#pragma once
// Stores that go around the caches, for results too large to stay in them.
//
// An ordinary store to a line that is not in the cache first reads the line
// in (to own it), so writing a large result moves its bytes twice: a map
// over n vectors reads 24 bytes, reads 24 more and writes 24 per element.
// A non-temporal store writes whole lines straight to memory, as memcpy does
// for large copies. Worth it only where the result could not stay in the
// last-level cache anyway: a smaller result is usually read again soon (by
// numpy, by the next operation) and is best left there.
//
// The bytes are copied, never computed, so the results are the same bits
// either way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace geomcore::list::stream {

// Results of at least this many bytes are streamed: the size of the
// last-level cache, or 32 MiB where the system does not say.
inline std::size_t from_bytes() noexcept {
    static const std::size_t bytes = [] {
        for (const int level : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
            const long size = sysconf(level);
            if (size > 0) return static_cast<std::size_t>(size);
        }
        return std::size_t{32} << 20;
    }();
    return bytes;
}

#if defined(__SSE2__)

// destination[0, bytes) = source[0, bytes): whole 64-byte lines of the
// destination with non-temporal stores, the partial lines at either end with
// ordinary ones (they may be shared with a neighbouring piece of work).
// Call fence() before the result is handed on.
inline void copy(void* destination, const void* source, std::size_t bytes) noexcept {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    const std::size_t head = std::min(bytes, (64 - reinterpret_cast<std::uintptr_t>(d) % 64) % 64);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 64; bytes -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    std::memcpy(d, s, bytes);
}

// Orders the streamed stores before every later store of this thread (the
// pool's own completion signals among them), so whoever sees the work done
// sees its results.
inline void fence() noexcept { _mm_sfence(); }

inline constexpr bool available = true;

#else

inline void copy(void* destination, const void* source, std::size_t bytes) noexcept {
    std::memcpy(destination, source, bytes);
}
inline void fence() noexcept {}
inline constexpr bool available = false;

#endif

// Whether a result of `bytes` bytes is written with streaming stores.
inline bool worth_it(std::size_t bytes) noexcept { return available && bytes >= from_bytes(); }

}  // namespace geomcore::list::stream
