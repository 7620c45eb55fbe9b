#pragma once
// The failures that unwind out of geomcore: an internal one (a broken
// precondition such as a position outside 0..2), and memory that could not be
// had (AllocationFailure, a std::bad_alloc that says how much was asked for).
// Numeric trouble is never a failure; it yields IEEE infinities and NaN.

#include <cstddef>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>

namespace geomcore {

class InternalFailure : public std::exception {
public:
    InternalFailure(std::string message, std::source_location where)
        : message_(std::move(message)), where_(where) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// No memory for `count` elements of `size` bytes each (a count whose bytes a
// size_t cannot hold among them).
class AllocationFailure : public std::bad_alloc {
public:
    AllocationFailure(std::size_t count, std::size_t size) noexcept : count_(count), size_(size) {}

    std::size_t count() const noexcept { return count_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::size_t count_;
    std::size_t size_;
};

[[noreturn, gnu::cold, gnu::noinline]] void fail(
    std::string_view message, std::source_location where = std::source_location::current());

}  // namespace geomcore
