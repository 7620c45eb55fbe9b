#pragma once
// Buffer<T>: a growable contiguous array of a trivially copyable T, with
// storage that is not initialised before it is written. Memory comes from
// malloc, or for large blocks from mmap, so a failed allocation is a null result
// here (also under sanitizers, which abort on a failed operator new) and is
// reported as AllocationFailure (a std::bad_alloc with the size asked for),
// which the extension's binding frame turns into MemoryError. Every
// operation that grows the buffer leaves it unchanged when it fails. Large
// blocks go through the process's BlockCache, whose policy (which blocks are
// large, which are kept, for how long) block_cache.hpp states: a buffer may
// get a block that a buffer freed before, already mapped, with room for more
// elements than it asked for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

#include "geomcore/failure.hpp"
#include "geomcore/list/block_cache.hpp"

namespace geomcore::list {

template <class T>
    requires std::is_trivially_copyable_v<T>
class Buffer {
public:
    Buffer() = default;

    // The default way buffers copy elements: one memcpy.
    static void copy_serially(T* destination, const T* source, std::size_t count) noexcept {
        std::memcpy(static_cast<void*>(destination), source, count * sizeof(T));
    }

    // `n` elements, not initialised.
    explicit Buffer(std::size_t n) : size_(n) {
        if (n == 0) return;
        if (n > max_elements) throw AllocationFailure(n, sizeof(T));
        const BlockCache::Block block = BlockCache::process().take(n * sizeof(T), sizeof(T));
        if (block.data == nullptr) throw AllocationFailure(n, sizeof(T));
        advise_huge(block.data, block.bytes);
        data_ = static_cast<T*>(block.data);
        capacity_ = block.bytes / sizeof(T);
    }

    // A copy of `items`, written by copy(destination, source, count), which
    // may share the work out.
    template <class Copy = decltype(&copy_serially)>
    static Buffer copy_of(std::span<const T> items, const Copy& copy = &copy_serially) {
        Buffer b(items.size());
        if (!items.empty()) copy(b.data_, items.data(), items.size());
        return b;
    }

    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}

    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    operator std::span<const T>() const { return {data_, size_}; }

    void push_back(const T& value) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = value;
    }

    // `items` may not lie in this buffer; copied as copy_of copies.
    template <class Copy = decltype(&copy_serially)>
    void append(std::span<const T> items, const Copy& copy = &copy_serially) {
        if (items.size() > capacity_ - size_) grow(items.size());
        if (!items.empty()) copy(data_ + size_, items.data(), items.size());
        size_ += items.size();
    }

    // Room for `n` elements in all, if memory allows; false (and nothing
    // changed) otherwise.
    bool try_reserve(std::size_t n) noexcept {
        if (n <= capacity_) return true;
        if (n > max_elements) return false;
        BlockCache& cache = BlockCache::process();
        if (data_ == nullptr) {  // nothing to keep: a kept block may serve
            const BlockCache::Block block = cache.take(n * sizeof(T), sizeof(T));
            if (block.data == nullptr) return false;
            advise_huge(block.data, block.bytes);
            data_ = static_cast<T*>(block.data);
            capacity_ = block.bytes / sizeof(T);
            return true;
        }
        T* grown = static_cast<T*>(cache.resize(data_, capacity_ * sizeof(T), n * sizeof(T)));
        if (grown == nullptr) return false;
        advise_huge(grown, n * sizeof(T));
        data_ = grown;
        capacity_ = n;
        return true;
    }

private:
    static constexpr std::size_t max_elements = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);

    void release() noexcept { BlockCache::process().give(data_, capacity_ * sizeof(T)); }

    // A large buffer that the cache cannot serve comes straight from mmap as
    // fresh pages, each faulted in (and zeroed by the kernel) on first touch;
    // results are written in full right away, by the pool's workers. With
    // 2 MiB pages that is one fault per 2 MiB instead of one per 4 KiB: at
    // 10^7 elements a map takes less than half the time. Only advice: where
    // the kernel declines, nothing changes (and advising a block again, as
    // one from the cache is, changes nothing either).
    static void advise_huge(void* p, std::size_t bytes) noexcept {
        constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
        if (bytes < 2 * huge) return;
        const auto start = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
        if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }

    // Room for `more` further elements, doubling the capacity where possible.
    void grow(std::size_t more) {
        if (more > max_elements - size_) {
            throw AllocationFailure(more > SIZE_MAX - size_ ? SIZE_MAX : size_ + more, sizeof(T));
        }
        const std::size_t needed = size_ + more;
        const std::size_t doubled = capacity_ > max_elements / 2 ? max_elements : capacity_ * 2;
        if (try_reserve(std::max({needed, doubled, std::size_t{8}}))) return;
        if (!try_reserve(needed)) throw AllocationFailure(needed, sizeof(T));
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace geomcore::list
