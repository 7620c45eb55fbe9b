#pragma once
// SharedBuffer<T>: a Buffer<T> in a block that read-only views of it can
// keep alive (a list's storage, lent to buffer exports).
//
// The owner is the only writer, and it never rewrites an element it holds:
// it writes past the end (push_back, append) or replaces the whole block
// (assignment). So the first n elements of a block stay as they were for as
// long as the block lives, and a view of them is a snapshot. A block that a
// view holds is never moved or freed by growth: the owner moves to a copy
// and the old block lives on until its last view lets go. A block that only
// its owner holds grows in place, as a Buffer does.
//
// Views are taken while the owner is not being written (the extension takes
// them under the list's lock, which every write holds, and not under a use
// of it: frame/lend.hpp), and may be released on any thread, so only the
// count of holders is atomic.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "geomcore/list/buffer.hpp"

namespace geomcore::list {

template <class T>
class SharedBuffer {
    struct Block {
        std::atomic<std::size_t> holders;
        Buffer<T> items;
    };

public:
    // A view's hold on the first size() elements of a block.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept
            : block_(std::exchange(other.block_, nullptr)),
              data_(std::exchange(other.data_, nullptr)),
              size_(std::exchange(other.size_, 0)) {}
        Share& operator=(Share&& other) noexcept {
            if (this != &other) {
                release(std::exchange(block_, std::exchange(other.block_, nullptr)));
                data_ = std::exchange(other.data_, nullptr);
                size_ = std::exchange(other.size_, 0);
            }
            return *this;
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(block_); }

        // Null where there are no elements.
        const T* data() const { return data_; }
        std::size_t size() const { return size_; }

    private:
        friend class SharedBuffer;
        Share(Block* block) : block_(block), data_(block->items.data()), size_(block->items.size()) {}
        Block* block_ = nullptr;
        const T* data_ = nullptr;
        std::size_t size_ = 0;
    };

    SharedBuffer() = default;

    // Takes over `items`; std::bad_alloc (and `items` freed) if there is no
    // memory for the block.
    SharedBuffer(Buffer<T>&& items) : block_(make_block(std::move(items))) {}

    SharedBuffer(SharedBuffer&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedBuffer& operator=(SharedBuffer&& other) noexcept {
        if (this != &other) release(std::exchange(block_, std::exchange(other.block_, nullptr)));
        return *this;
    }
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    ~SharedBuffer() { release(block_); }

    std::size_t size() const { return block_ != nullptr ? block_->items.size() : 0; }
    bool empty() const { return size() == 0; }
    const T* data() const { return block_ != nullptr ? block_->items.data() : nullptr; }
    const T& operator[](std::size_t i) const { return block_->items[i]; }
    operator std::span<const T>() const { return {data(), size()}; }

    void push_back(const T& value) {
        room_for(1, &Buffer<T>::copy_serially);
        block_->items.push_back(value);
    }

    // `items` may not lie in this buffer; copied as Buffer::append copies
    // (and so is a block that growth moves to).
    template <class Copy = decltype(&Buffer<T>::copy_serially)>
    void append(std::span<const T> items, const Copy& copy = &Buffer<T>::copy_serially) {
        if (items.empty()) return;
        room_for(items.size(), copy);
        block_->items.append(items, copy);
    }

    // A view of the elements as they are now.
    Share share() const noexcept {
        if (block_ == nullptr) return {};
        block_->holders.fetch_add(1, std::memory_order_relaxed);
        return Share(block_);
    }

private:
    static Block* make_block(Buffer<T>&& items) {
        void* memory = std::malloc(sizeof(Block));
        if (memory == nullptr) throw AllocationFailure(1, sizeof(Block));
        return new (memory) Block{{1}, std::move(items)};
    }

    static void release(Block* block) noexcept {
        if (block == nullptr || block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::destroy_at(block);
        std::free(block);
    }

    // Makes sure `more` elements can be written past the end without moving
    // a block that a view holds. Nothing changes when it fails.
    template <class Copy>
    void room_for(std::size_t more, const Copy& copy) {
        if (block_ == nullptr) {
            block_ = make_block(Buffer<T>());
            return;
        }
        const Buffer<T>& items = block_->items;
        if (more <= items.capacity() - items.size()) return;
        if (block_->holders.load(std::memory_order_acquire) == 1) return;  // grows in place
        if (more > max_elements - items.size()) {
            throw AllocationFailure(more > SIZE_MAX - items.size() ? SIZE_MAX : items.size() + more, sizeof(T));
        }
        const std::size_t needed = items.size() + more;
        const std::size_t doubled = items.capacity() > max_elements / 2 ? max_elements : items.capacity() * 2;
        Buffer<T> moved;
        if (!moved.try_reserve(std::max({needed, doubled, std::size_t{8}})) && !moved.try_reserve(needed)) {
            throw AllocationFailure(needed, sizeof(T));
        }
        moved.append(items, copy);
        Block* fresh = make_block(std::move(moved));
        release(std::exchange(block_, fresh));
    }

    static constexpr std::size_t max_elements = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T);

    Block* block_ = nullptr;
};

}  // namespace geomcore::list
