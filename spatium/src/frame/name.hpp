#pragma once
// Compile-time names and the text-signature docstrings built from them.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace spatium::frame {

// A string literal usable as a template argument: frame::method<"dot", ...>.
template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
    constexpr const char* c_str() const { return text; }
};

namespace detail {

// A std::string of a view, built one character at a time: constructing it
// from the view's pointer is not a constant expression under GCC's null
// sanitizers when the view points into a template parameter object.
constexpr std::string text(std::string_view v) {
    std::string s;
    for (const char c : v) s.push_back(c);
    return s;
}

template <auto Make>
constexpr auto freeze() {
    constexpr std::size_t size = Make().size();
    std::array<char, size + 1> out{};
    const std::string s = Make();
    for (std::size_t i = 0; i < size; ++i) out[i] = s[i];
    return out;
}

}  // namespace detail

// "name($self, a, b)\n--\n\n": the docstring from which the interpreter
// derives __text_signature__. `with_self` is false for static methods and for
// class docstrings.
template <Name Fn, bool WithSelf, Name... Params>
inline constexpr auto signature_doc = detail::freeze<[] {
    std::string s = detail::text(Fn.view());
    s += '(';
    bool first = true;
    auto add = [&](std::string_view p) {
        if (!first) s += ", ";
        s += detail::text(p);
        first = false;
    };
    if (WithSelf) add("$self");
    (add(Params.view()), ...);
    s += ")\n--\n\n";
    return s;
}>();

}  // namespace spatium::frame
