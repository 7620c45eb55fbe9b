#pragma once
// BlockCache: large blocks that buffers have let go, kept mapped for the next
// buffer of a similar size instead of going back to the kernel.
//
// Why. glibc serves blocks above its mmap threshold (at most 32 MiB) with a
// fresh mapping and unmaps them on free, and under the threshold it trims
// the top of the heap once enough is free there. A whole-list result of 10^6
// elements or more then lands in pages the kernel must fault in and zero
// afresh, on every call: measured at 10^7 elements, 41% of the CPU time went
// to the kernel zeroing pages, and a map at 2 * 10^6 elements cost 2.6 ns per
// element against 0.97 at 10^6. A block from this cache is already mapped
// and faulted in.
//
// The policy (the module has no settings; these are fixed):
// - Only blocks of at least `smallest` bytes (4 MiB: 174,763 vectors) are
//   kept. Below that glibc's heap reuses freed memory anyway, and the time a
//   fault costs is small beside the call's own.
// - A request takes the smallest kept block that holds it and is at most half
//   as large again (so at most a third of a block is ever idle), the newest
//   among equals; otherwise a new block is mapped.
// - At most `most_blocks` (16) blocks are kept, and at most as many bytes as
//   live buffers' large blocks hold together, or `floor` (256 MiB) where
//   that is more. A block given back past either bound is kept and the
//   oldest blocks are freed at once until both hold again. So after a burst
//   of work a process keeps at most max(256 MiB, what its large buffers hold)
//   beyond what it uses, and once its lists are gone at most 256 MiB.
// - When an allocation fails, every kept block is unmapped and the request
//   tried once more before it is reported as a failure: kept memory never
//   turns into an error that would not have happened without it.
// - A block shared by views (SharedBuffer) comes here only when its last
//   holder lets it go, since only then is its Buffer destroyed.
// - Every operation takes one mutex, which is touched only for large blocks,
//   so rarely; blocks are freed outside it. Across fork() the thread that
//   forks holds the mutex (pthread_atfork, registered when the library is
//   loaded), so the child never inherits it held; the child keeps the
//   blocks, which are its own copy-on-write pages.
//
// Large blocks are mapped here, straight from the kernel, and unmapped when
// they leave the cache: malloc's heap would keep a freed block of less than
// its mmap threshold (which rises to 32 MiB as it sees large blocks freed)
// mapped, so neither resident memory nor the address space would fall when
// the cache lets go. Smaller blocks come from malloc. Leak
// checkers therefore see the small blocks and the lists' own records, not
// the large blocks themselves.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace geomcore::list {

class BlockCache {
public:
    // The bounds of the policy above, by its names.
    struct Limits {
        std::size_t smallest;
        std::size_t floor;
        std::size_t most_blocks;  // at most capacity_limit
    };
    static constexpr std::size_t capacity_limit = 16;
    static constexpr Limits process_limits{std::size_t{4} << 20, std::size_t{256} << 20, 16};

    struct Stats {
        std::size_t blocks;      // kept
        std::size_t bytes;       // kept
        std::size_t live_bytes;  // in large blocks that buffers hold
    };

    explicit constexpr BlockCache(Limits limits) noexcept : limits_(limits) {
        if (limits_.most_blocks > capacity_limit) limits_.most_blocks = capacity_limit;
    }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() { release_all(); }

    // The one the buffers of this process use (block_cache.cpp): made, and
    // its fork handlers registered, when the library is loaded. Never
    // destroyed: a buffer may be freed after static destructors have run.
    static BlockCache& process() noexcept;

    bool large(std::size_t bytes) const noexcept { return bytes >= limits_.smallest; }

    struct Block {
        void* data;
        std::size_t bytes;  // a multiple of the unit asked for, at least as many as asked for
    };

    // Memory for `bytes` bytes in units of `unit` bytes (a multiple of
    // `unit`, and `unit` less than a page): a kept block where one fits,
    // else a new one; {nullptr, 0} if there is none.
    Block take(std::size_t bytes, std::size_t unit) noexcept {
        if (large(bytes)) {
            std::lock_guard lock(mutex_);
            std::size_t best = count_;
            for (std::size_t i = 0; i < count_; ++i) {
                const std::size_t usable = kept_[i].bytes - kept_[i].bytes % unit;
                if (!fits(usable, bytes)) continue;
                if (best == count_ || kept_[i].bytes <= kept_[best].bytes) best = i;
            }
            if (best != count_) {
                Block b = kept_[best];
                for (std::size_t i = best + 1; i < count_; ++i) kept_[i - 1] = kept_[i];
                --count_;
                kept_bytes_ -= b.bytes;
                live_bytes_ += b.bytes;
                b.bytes -= b.bytes % unit;
                return b;
            }
        }
        if (!large(bytes)) return {retrying([&] { return std::malloc(bytes); }), bytes};
        void* p = retrying([&] { return map(bytes); });
        if (p == nullptr) return {nullptr, 0};
        const std::size_t mapped = pages(bytes);
        const std::size_t usable = mapped - mapped % unit;
        std::lock_guard lock(mutex_);
        live_bytes_ += mapped;
        return {p, usable};
    }

    // `data`, of `bytes` bytes, resized to `bytes_now` as realloc does;
    // null (and `data` untouched) if there is no memory.
    // (A block of `bytes` bytes that take() gave in units holds all of the
    // pages that `bytes` reaches into: less than a page short of them.)
    void* resize(void* data, std::size_t bytes, std::size_t bytes_now) noexcept {
        if (!(large(bytes) || large(bytes_now))) return retrying([&] { return std::realloc(data, bytes_now); });
        void* p = nullptr;
        if (large(bytes) && large(bytes_now)) {
            // mremap moves or extends one mapping whose pages all have the
            // same advice; where they do not (advice given to part of it),
            // the block is copied to a new mapping.
            p = retrying([&] {
                void* q = mremap(data, pages(bytes), pages(bytes_now), MREMAP_MAYMOVE);
                if (q != MAP_FAILED) return q;
                q = map(bytes_now);
                if (q == nullptr) return q;
                std::memcpy(q, data, bytes < bytes_now ? bytes : bytes_now);
                unmap(data, bytes);
                return q;
            });
        } else if (large(bytes_now)) {  // from malloc's
            p = retrying([&] { return map(bytes_now); });
            if (p != nullptr && data != nullptr) {
                std::memcpy(p, data, bytes);
                std::free(data);
            }
        } else {  // to malloc's
            p = retrying([&] { return std::malloc(bytes_now); });
            if (p != nullptr) {
                std::memcpy(p, data, bytes_now);
                unmap(data, bytes);
            }
        }
        if (p == nullptr) return nullptr;
        std::lock_guard lock(mutex_);
        if (large(bytes)) live_bytes_ -= pages(bytes);
        if (large(bytes_now)) live_bytes_ += pages(bytes_now);
        return p;
    }

    // Lets go of a block that take() or resize() gave, of `bytes` bytes (as
    // take() gave them, or as asked of resize()).
    void give(void* data, std::size_t bytes) noexcept {
        if (data == nullptr) return;
        if (!large(bytes)) {
            std::free(data);
            return;
        }
        bytes = pages(bytes);  // the whole mapping
        Freed freed;
        {
            std::lock_guard lock(mutex_);
            live_bytes_ -= bytes;
            if (count_ == capacity_limit) freed.add(evict_oldest());
            kept_[count_++] = {data, bytes};
            kept_bytes_ += bytes;
            const std::size_t bound = live_bytes_ > limits_.floor ? live_bytes_ : limits_.floor;
            while (count_ > limits_.most_blocks || kept_bytes_ > bound) freed.add(evict_oldest());
        }
    }

    // Frees every kept block.
    void release_all() noexcept {
        Freed freed;
        std::lock_guard lock(mutex_);
        while (count_ > 0) freed.add(evict_oldest());
    }

    Stats stats() const noexcept {
        std::lock_guard lock(mutex_);
        return {count_, kept_bytes_, live_bytes_};
    }

private:
    // A kept block of `usable` bytes serves a request of `bytes` if it holds
    // them and is at most half as large again.
    static bool fits(std::size_t usable, std::size_t bytes) noexcept {
        return usable >= bytes && usable - bytes <= bytes / 2;
    }

    // Blocks to free once the mutex is let go (the declaration order frees
    // them after a lock_guard declared later is destroyed).
    struct Freed {
        std::array<Block, capacity_limit + 1> blocks{};
        std::size_t count = 0;
        void add(Block b) noexcept { blocks[count++] = b; }
        ~Freed() {
            for (std::size_t i = 0; i < count; ++i) unmap(blocks[i].data, blocks[i].bytes);
        }
    };

    // The mutex held.
    Block evict_oldest() noexcept {
        const Block b = kept_[0];
        kept_bytes_ -= b.bytes;
        for (std::size_t i = 1; i < count_; ++i) kept_[i - 1] = kept_[i];
        --count_;
        return b;
    }

    static std::size_t pages(std::size_t bytes) noexcept {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
    // Advised for 2 MiB pages as a whole, so that advice a buffer gives to
    // its aligned part (Buffer::advise_huge) changes nothing and the block
    // stays one mapping that mremap can grow.
    static void* map(std::size_t bytes) noexcept {
        void* p = mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        madvise(p, pages(bytes), MADV_HUGEPAGE);
        return p;
    }
    static void unmap(void* data, std::size_t bytes) noexcept { munmap(data, pages(bytes)); }

    template <class Allocate>
    void* retrying(const Allocate& allocate) noexcept {
        void* p = allocate();
        if (p != nullptr) return p;
        {
            std::lock_guard lock(mutex_);
            if (count_ == 0) return nullptr;
        }
        release_all();
        return allocate();
    }

    friend struct ProcessCache;
    void before_fork() noexcept { mutex_.lock(); }
    void after_fork() noexcept { mutex_.unlock(); }

    Limits limits_;
    mutable std::mutex mutex_;
    std::array<Block, capacity_limit> kept_{};  // oldest first
    std::size_t count_ = 0;
    std::size_t kept_bytes_ = 0;
    std::size_t live_bytes_ = 0;
};

}  // namespace geomcore::list
