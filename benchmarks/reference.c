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
#include <string.h>
#include <time.h>

#define CHUNK (512u * 1024u)
#define MAX_THREADS 1024

enum job { COPY, READ, TOUCH };

static struct {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    int threads;
    _Atomic unsigned long generation;
    _Atomic size_t next;    /* the next chunk to take */
    _Atomic int finished;   /* threads done with this generation's job */
    enum job job;
    char *dst;
    const char *src;
    size_t bytes;
    double sums[MAX_THREADS];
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

/* This generation's chunks until none is left, then counted as finished. */
static void work(int self) {
    const size_t chunks = (pool.bytes + CHUNK - 1) / CHUNK;
    double sum = 0;
    for (;;) {
        size_t c = atomic_fetch_add_explicit(&pool.next, 1, memory_order_relaxed);
        if (c >= chunks) break;
        size_t begin = c * CHUNK, n = pool.bytes - begin < CHUNK ? pool.bytes - begin : CHUNK;
        if (pool.job == COPY) {
            copy_chunk(pool.dst + begin, pool.src + begin, n);
        } else if (pool.job == TOUCH) {
            memset(pool.dst + begin, 0, n);
        } else {
            sum += read_chunk(pool.src + begin, n);
        }
    }
    if (pool.job == COPY) _mm_sfence();
    pool.sums[self] = sum;
    atomic_fetch_add_explicit(&pool.finished, 1, memory_order_release);
}

/* A thread spins for a millisecond after its work (the next call of a timed
 * loop comes at once), then sleeps until the next. */
static void *thread_main(void *arg) {
    int self = (int)(intptr_t)arg;
    unsigned long seen = 0;
    for (;;) {
        double until = now() + 1e-3;
        unsigned long g;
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
        work(self);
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
    pool.job = job;
    pool.dst = dst;
    pool.src = src;
    pool.bytes = bytes;
    atomic_store_explicit(&pool.next, 0, memory_order_relaxed);
    atomic_store_explicit(&pool.finished, 0, memory_order_relaxed);
    pthread_mutex_lock(&pool.lock);
    atomic_fetch_add_explicit(&pool.generation, 1, memory_order_release);
    pthread_cond_broadcast(&pool.wake);
    pthread_mutex_unlock(&pool.lock);
    work(0);
    while (atomic_load_explicit(&pool.finished, memory_order_acquire) < pool.threads) _mm_pause();
}

void reference_copy(void *dst, const void *src, size_t bytes) { run(COPY, dst, src, bytes); }

/* Writes zeros over dst, each chunk by the thread that takes it: the pages
 * first touched in parallel, as the module's pool touches a new list's. */
void reference_touch(void *dst, size_t bytes) { run(TOUCH, dst, NULL, bytes); }

double reference_read(const void *src, size_t bytes) {
    run(READ, NULL, src, bytes);
    double sum = 0;
    for (int i = 0; i < pool.threads; ++i) sum += pool.sums[i];
    return sum;
}
