/* The memory bandwidth a whole-list operation could reach on this machine:
 * a copy and a read pass in C, on threads that persist between calls and
 * take chunks of 512 KiB one after another from a shared counter (so a
 * slow core does less, not the last), the copy's stores non-temporal as
 * a large memcpy's are. Built by benchmarks/reference.py for the machine it
 * runs on (-march=native) and called through ctypes, which releases the
 * interpreter.
 *
 *   reference_start(threads)            the threads (the caller is one of them)
 *   reference_copy(dst, src, bytes)     dst = src
 *   reference_touch(dst, bytes)         zeros written over dst, in parallel
 *   reference_read(src, bytes)          reads every byte; returns a sum of them
 */

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifndef CHUNK
#define CHUNK (512u * 1024u)
#endif
#define MAX_THREADS 1024

enum job { COPY, READ, TOUCH };

/* A call's chunks are numbered in `ticket` below its generation: a thread
 * that wakes late, after its call is done, meets another generation there
 * and takes nothing, so a call waits for its chunks, not for every thread
 * (a thread the system has not run for a while delays nobody). */
#define GENERATION_SHIFT 40
#define CHUNK_MASK ((1ull << GENERATION_SHIFT) - 1)

static struct {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    int threads;
    _Atomic unsigned long long generation;
    _Alignas(64) _Atomic unsigned long long ticket; /* generation << 40 | next chunk */
    _Alignas(64) _Atomic size_t done;               /* chunks finished this call */
    enum job job;
    char *dst;
    const char *src;
    size_t bytes;
    double *sums; /* one per chunk, for the read pass */
} pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void copy_chunk(char *d, const char *s, size_t n) {
    /* Non-temporal stores of whole registers need aligned addresses; the
     * bytes before the first are copied as they are. */
    size_t head = (64 - (uintptr_t)d % 64) % 64;
    if (head > n) head = n;
    memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
#if defined(__AVX512F__)
    size_t i = 0;
    for (; i + 256 <= n; i += 256) {
        __m512i a = _mm512_loadu_si512(s + i), b = _mm512_loadu_si512(s + i + 64);
        __m512i c = _mm512_loadu_si512(s + i + 128), e = _mm512_loadu_si512(s + i + 192);
        _mm512_stream_si512((void *)(d + i), a);
        _mm512_stream_si512((void *)(d + i + 64), b);
        _mm512_stream_si512((void *)(d + i + 128), c);
        _mm512_stream_si512((void *)(d + i + 192), e);
    }
    memcpy(d + i, s + i, n - i);
#elif defined(__AVX2__)
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m256i a = _mm256_loadu_si256((const __m256i *)(s + i)), b = _mm256_loadu_si256((const __m256i *)(s + i + 32));
        __m256i c = _mm256_loadu_si256((const __m256i *)(s + i + 64)), e = _mm256_loadu_si256((const __m256i *)(s + i + 96));
        _mm256_stream_si256((__m256i *)(d + i), a);
        _mm256_stream_si256((__m256i *)(d + i + 32), b);
        _mm256_stream_si256((__m256i *)(d + i + 64), c);
        _mm256_stream_si256((__m256i *)(d + i + 96), e);
    }
    memcpy(d + i, s + i, n - i);
#else
    memcpy(d, s, n);
#endif
}

static double read_chunk(const char *s, size_t n) {
    const double *p = (const double *)s;
    size_t count = n / sizeof(double), i = 0;
    double rest = 0;
    /* Four independent sums of whole registers: the loads, not the
     * additions, bound it. */
#if defined(__AVX512F__)
    __m512d a = _mm512_setzero_pd(), b = a, c = a, e = a;
    for (; i + 32 <= count; i += 32) {
        a = _mm512_add_pd(a, _mm512_loadu_pd(p + i));
        b = _mm512_add_pd(b, _mm512_loadu_pd(p + i + 8));
        c = _mm512_add_pd(c, _mm512_loadu_pd(p + i + 16));
        e = _mm512_add_pd(e, _mm512_loadu_pd(p + i + 24));
    }
    rest = _mm512_reduce_add_pd(_mm512_add_pd(_mm512_add_pd(a, b), _mm512_add_pd(c, e)));
#elif defined(__AVX2__)
    __m256d a = _mm256_setzero_pd(), b = a, c = a, e = a;
    for (; i + 16 <= count; i += 16) {
        a = _mm256_add_pd(a, _mm256_loadu_pd(p + i));
        b = _mm256_add_pd(b, _mm256_loadu_pd(p + i + 4));
        c = _mm256_add_pd(c, _mm256_loadu_pd(p + i + 8));
        e = _mm256_add_pd(e, _mm256_loadu_pd(p + i + 12));
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, _mm256_add_pd(_mm256_add_pd(a, b), _mm256_add_pd(c, e)));
    rest = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
    for (; i < count; ++i) rest += p[i];
    return rest;
}

/* Chunks of generation `g` until none is left. */
static void work(unsigned long long g) {
    const size_t chunks = (pool.bytes + CHUNK - 1) / CHUNK;
    for (;;) {
        unsigned long long t = atomic_load_explicit(&pool.ticket, memory_order_relaxed);
        if ((t >> GENERATION_SHIFT) != (g & ((1ull << (64 - GENERATION_SHIFT)) - 1))) return;
        size_t c = (size_t)(t & CHUNK_MASK);
        if (c >= chunks) return;
        if (!atomic_compare_exchange_weak_explicit(&pool.ticket, &t, t + 1, memory_order_relaxed,
                                                   memory_order_relaxed)) {
            continue;
        }
        size_t begin = c * CHUNK, n = pool.bytes - begin < CHUNK ? pool.bytes - begin : CHUNK;
        if (pool.job == COPY) {
            copy_chunk(pool.dst + begin, pool.src + begin, n);
            _mm_sfence();
        } else if (pool.job == TOUCH) {
            memset(pool.dst + begin, 0, n);
        } else {
            pool.sums[c] = read_chunk(pool.src + begin, n);
        }
        atomic_fetch_add_explicit(&pool.done, 1, memory_order_release);
    }
}

/* A thread spins for a millisecond after its work (the next call of a timed
 * loop comes at once), then sleeps until the next. */
static void *thread_main(void *arg) {
    (void)arg;
    unsigned long long seen = 0;
    for (;;) {
        double until = now() + 1e-3;
        unsigned long long g;
        while ((g = atomic_load_explicit(&pool.generation, memory_order_acquire)) == seen && now() < until) {
            _mm_pause();
        }
        if (g == seen) {
            pthread_mutex_lock(&pool.lock);
            while ((g = atomic_load_explicit(&pool.generation, memory_order_acquire)) == seen) {
                pthread_cond_wait(&pool.wake, &pool.lock);
            }
            pthread_mutex_unlock(&pool.lock);
        }
        seen = g;
        work(g);
    }
    return NULL;
}

int reference_start(int threads) {
    if (threads < 1) threads = 1;
    if (threads > MAX_THREADS) threads = MAX_THREADS;
    if (pool.threads != 0) return pool.threads;
    for (int i = 1; i < threads; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, thread_main, (void *)(intptr_t)i) != 0) break;
        pthread_detach(t);
        pool.threads = i;
    }
    pool.threads += 1; /* the caller */
    return pool.threads;
}

static void run(enum job job, char *dst, const char *src, size_t bytes) {
    const size_t chunks = (bytes + CHUNK - 1) / CHUNK;
    pool.job = job;
    pool.dst = dst;
    pool.src = src;
    pool.bytes = bytes;
    atomic_store_explicit(&pool.done, 0, memory_order_relaxed);
    unsigned long long g = atomic_load_explicit(&pool.generation, memory_order_relaxed) + 1;
    atomic_store_explicit(&pool.ticket, (g & ((1ull << (64 - GENERATION_SHIFT)) - 1)) << GENERATION_SHIFT,
                          memory_order_relaxed);
    pthread_mutex_lock(&pool.lock);
    atomic_store_explicit(&pool.generation, g, memory_order_release);
    pthread_cond_broadcast(&pool.wake);
    pthread_mutex_unlock(&pool.lock);
    work(g);
    while (atomic_load_explicit(&pool.done, memory_order_acquire) < chunks) _mm_pause();
}

void reference_copy(void *dst, const void *src, size_t bytes) { run(COPY, dst, src, bytes); }

/* Writes zeros over dst, each chunk by the thread that takes it: the pages
 * first touched in parallel, as the module's pool touches a new list's. */
void reference_touch(void *dst, size_t bytes) { run(TOUCH, dst, NULL, bytes); }

double reference_read(const void *src, size_t bytes) {
    const size_t chunks = (bytes + CHUNK - 1) / CHUNK;
    double *sums = malloc(chunks * sizeof *sums);
    if (sums == NULL) return 0;
    pool.sums = sums;
    run(READ, NULL, src, bytes);
    double sum = 0;
    for (size_t i = 0; i < chunks; ++i) sum += sums[i];
    free(sums);
    return sum;
}
