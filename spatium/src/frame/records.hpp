#pragma once
// The published API description: one read-only data record per module,
// class and function, exported from the shared library for outside tools
// (the stub generator in tools/). Each record is the symbol
// spatium_api_1_<key> holding a 32-bit little-endian length, that many bytes
// of UTF-8 JSON, and zero padding to a multiple of four.
//
// Everything here runs at compile time, from the same member tables that
// build the type objects: the annotations come from the casters of the C++
// parameter and result types (convert.hpp), the names from the
// declarations, the keys and ids from annotations.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/annotations.hpp"
#include "frame/convert.hpp"
#include "frame/name.hpp"

namespace spatium::frame::api {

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
// (Named by its line, so at most one use per line.)
#define SPATIUM_PUBLISH_RECORDS(...)                                                  \
    [[gnu::used, gnu::section(".spatium.records")]] static constexpr auto SPATIUM_RECORDS_JOIN( \
        spatium_records_, __LINE__) = __VA_ARGS__
#else
#define SPATIUM_PUBLISH_RECORDS(...) asm((__VA_ARGS__))
#endif
