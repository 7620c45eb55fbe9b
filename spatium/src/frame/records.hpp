#pragma once
// The published API description: one read-only data record per module,
// class and function, exported from the shared library for outside tools
// (the stub generator in tools/). Each record is the symbol
// spatium_api_1_<key> holding a 32-bit little-endian length, that many bytes
// of UTF-8 JSON, and zero padding to a multiple of four.
//
// Everything here runs at compile time, from the same member tables that
// build the type objects: the annotations come from the C++ parameter and
// result types, the names from the declarations. Keys and ids are FNV-1a
// hashes of what a record describes ("class:Vec3d",
// "function:Vec3d.__add__", ...), so they stay the same from build to build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/failure.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"

namespace spatium::frame::api {

constexpr std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

constexpr std::uint64_t key_of(std::string_view role, std::string_view what) {
    return fnv1a(detail::text(role) + ":" + detail::text(what));
}

constexpr std::uint64_t class_id(std::string_view name) { return key_of("class", name); }
constexpr std::uint64_t module_id(std::string_view name) { return key_of("module", name); }

constexpr std::string decimal(std::uint64_t v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
        v /= 10;
    } while (v != 0);
    return digits;
}

constexpr std::string quoted(std::string_view s) { return "\"" + detail::text(s) + "\""; }

// ---- annotation nodes --------------------------------------------------------------

constexpr std::string name_node(std::string_view id) { return R"({"type":"name","id":)" + quoted(id) + "}"; }

constexpr std::string attribute_node(const std::string& value, std::string_view attr) {
    return R"({"type":"attribute","value":)" + value + R"(,"attr":)" + quoted(attr) + "}";
}

constexpr std::string builtin(std::string_view name) { return attribute_node(name_node("builtins"), name); }

constexpr std::string id_node(std::uint64_t id) { return R"({"type":"id","id":)" + quoted(decimal(id)) + "}"; }

constexpr std::string subscript_node(const std::string& value, const std::string& slice) {
    return R"({"type":"subscript","value":)" + value + R"(,"slice":)" + slice + "}";
}

constexpr std::string tuple_node(std::initializer_list<std::string> elements) {
    std::string s = R"({"type":"tuple","elts":[)";
    bool first = true;
    for (const auto& e : elements) {
        if (!first) s += ",";
        s += e;
        first = false;
    }
    return s + "]}";
}

constexpr std::string union_node(const std::string& left, const std::string& right) {
    return R"({"type":"binop","left":)" + left + R"(,"op":"bitor","right":)" + right + "}";
}

constexpr std::string or_none(const std::string& left) { return union_node(left, R"({"type":"constant","kind":"none"})"); }

// The annotation of a parameter or result of C++ type T, by the conversion
// that type chooses. A conversion of the module's own (a sequence argument,
// say) specialises Annotation.
template <class T>
struct Annotation;

template <class T>
constexpr std::string annotation() {
    return Annotation<std::remove_cvref_t<T>>::text();
}

template <>
struct Annotation<double> {
    static constexpr std::string text() { return builtin("float"); }
};
template <>
struct Annotation<bool> {
    static constexpr std::string text() { return builtin("bool"); }
};
template <>
struct Annotation<std::size_t> {
    static constexpr std::string text() { return builtin("int"); }
};
template <>
struct Annotation<std::string> {
    static constexpr std::string text() { return builtin("str"); }
};
template <>
struct Annotation<void> {
    static constexpr std::string text() { return name_node("None"); }
};

template <BoundClass T>
struct Annotation<T> {
    static constexpr std::string text() { return id_node(class_id(Bound<T>::name.view())); }
};

template <class T>
    requires(!BoundClass<T> && std::ranges::sized_range<const T> && !std::is_same_v<T, std::string>)
struct Annotation<T> {
    static constexpr std::string text() {
        return subscript_node(builtin("list"), annotation<std::ranges::range_value_t<const T>>());
    }
};

template <class... E>
struct Annotation<std::tuple<E...>> {
    static constexpr std::string text() { return subscript_node(builtin("tuple"), tuple_node({annotation<E>()...})); }
};
template <class A, class B>
struct Annotation<std::pair<A, B>> {
    static constexpr std::string text() {
        return subscript_node(builtin("tuple"), tuple_node({annotation<A>(), annotation<B>()}));
    }
};
template <class E>
struct Annotation<std::optional<E>> {
    static constexpr std::string text() { return or_none(annotation<E>()); }
};
template <class E>
struct Annotation<std::expected<E, Failure>> {
    static constexpr std::string text() { return annotation<E>(); }
};

// ---- function records ------------------------------------------------------------------

enum class Receiver { self, cls, none };
enum class Decoration { none, staticmethod, property, setter };

template <template <class...> class List, class... A>
constexpr std::string args_json(List<A...>, const char* const* names) {
    std::string s = "[";
    std::size_t i = 0;
    auto one = [&](std::string annotation_text) {
        if (i > 0) s += ",";
        s += R"({"name":)" + quoted(names[i]) + R"(,"annotation":)" + annotation_text + "}";
        ++i;
    };
    (one(annotation<A>()), ...);
    (void)one;  // unused when there are no parameters
    return s + "]";
}

struct FunctionShape {
    std::string_view name;
    std::string_view owner;  // the class name, or the module name for a module function
    bool module_function;
    Receiver receiver;
    Decoration decoration;
};

template <class Args, class Result>
constexpr std::string function_record(const FunctionShape& f, const char* const* names) {
    std::string s = R"({"type":"function","name":)" + quoted(f.name);
    if (f.module_function) {
        s += R"(,"id":)" + quoted(decimal(key_of("function", detail::text(f.owner) + "." + detail::text(f.name))));
    } else {
        s += R"(,"parent":)" + quoted(decimal(class_id(f.owner)));
    }
    s += R"(,"arguments":{)";
    if (f.receiver == Receiver::self) s += R"("posonlyargs":[{"name":"self"}],)";
    if (f.receiver == Receiver::cls) s += R"("posonlyargs":[{"name":"cls"}],)";
    s += R"("args":)" + args_json(Args{}, names) + "}";
    s += R"(,"returns":)" + annotation<Result>();
    switch (f.decoration) {
        case Decoration::none: break;
        case Decoration::staticmethod: s += R"(,"decorators":[)" + name_node("staticmethod") + "]"; break;
        case Decoration::property: s += R"(,"decorators":[)" + name_node("property") + "]"; break;
        case Decoration::setter:
            s += R"(,"decorators":[)" +
                 attribute_node(attribute_node(id_node(class_id(f.owner)), f.name), "setter") + "]";
            break;
    }
    return s + "}";
}

constexpr std::string class_record(std::string_view name) {
    return R"({"type":"class","name":)" + quoted(name) + R"(,"id":)" + quoted(decimal(class_id(name))) +
           R"(,"decorators":[)" + attribute_node(name_node("typing"), "final") + "]}";
}

// One record as it is stored: key and JSON text.
struct Record {
    std::uint64_t key = 0;
    const char* json = nullptr;
    bool present = false;  // (tested instead of json, which compile-time code cannot compare)
};

// ---- emitting ------------------------------------------------------------------------------

// The assembly that defines the record symbols in a read-only section.
constexpr void emit(std::string& out, std::uint64_t key, std::string_view json) {
    const std::string symbol = "spatium_api_1_" + decimal(key);
    const std::size_t length = json.size();
    const std::size_t padding = (4 - length % 4) % 4;
    out += ".pushsection .rodata.spatium_api,\"a\",@progbits\n";
    out += ".balign 4\n.globl " + symbol + "\n.type " + symbol + ",@object\n";
    out += ".size " + symbol + "," + decimal(4 + length + padding) + "\n";
    out += symbol + ":\n.byte ";
    for (int shift = 0; shift < 32; shift += 8) {
        out += decimal((length >> shift) & 0xff);
        out += shift < 24 ? "," : "\n";
    }
    out += ".ascii \"";
    for (const char c : json) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\"\n";
    if (padding > 0) out += ".zero " + decimal(padding) + "\n";
    out += ".popsection\n";
}

// A type slot that a class fills with no published record of its own (a
// buffer export), noted for the stub writer as the text "Class.__name__" in
// the section .spatium.slots. The section is not loaded (no "a" flag) and
// defines no symbol, so the module exports nothing more than the records.
constexpr void emit_slot(std::string& out, std::string_view owner, std::string_view name) {
    out += ".pushsection .spatium.slots,\"\",@progbits\n.asciz \"" + detail::text(owner) + "." +
           detail::text(name) + "\"\n.popsection\n";
}

// Text usable as the string of an asm declaration.
template <std::size_t N>
struct AsmText {
    std::array<char, N> text;
    constexpr std::size_t size() const { return N - 1; }
    constexpr const char* data() const { return text.data(); }
};

template <auto Make>
constexpr auto assemble() {
    return AsmText<detail::freeze<Make>().size()>{detail::freeze<Make>()};
}

}  // namespace spatium::frame::api

// SPATIUM_PUBLISH_RECORDS(text); at namespace scope hands an AsmText to the
// assembler. By default (SPATIUM_RECORDS_IN_SECTION) the text is kept,
// NUL-terminated, in the object's .spatium.records section; the build copies
// every object's texts into one generated asm declaration (tools/api.py
// assembly) and the linker drops the section (spatium/drop-records.ld). That
// works with every supported compiler. Compilers that take a constant
// expression as the string of an asm declaration (GCC 15, clang 21) can be
// given the text directly instead, at a far higher cost in memory and time.
// Either way the bytes come from the same compile-time evaluation.
#if SPATIUM_RECORDS_IN_SECTION
#define SPATIUM_RECORDS_JOIN_(a, b) a##b
#define SPATIUM_RECORDS_JOIN(a, b) SPATIUM_RECORDS_JOIN_(a, b)
#define SPATIUM_PUBLISH_RECORDS(...)                                                  \
    [[gnu::used, gnu::section(".spatium.records")]] static constexpr auto SPATIUM_RECORDS_JOIN( \
        spatium_records_, __COUNTER__) = __VA_ARGS__
#else
#define SPATIUM_PUBLISH_RECORDS(...) asm((__VA_ARGS__))
#endif
