#pragma once
// The one failure that unwinds out of geomcore: an internal one (a broken
// precondition such as a position outside 0..2). Numeric trouble is never a
// failure; it yields IEEE infinities and NaN.

#include <exception>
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

[[noreturn, gnu::cold, gnu::noinline]] void fail(
    std::string_view message, std::source_location where = std::source_location::current());

}  // namespace geomcore
