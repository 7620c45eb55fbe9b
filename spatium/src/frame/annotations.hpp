#pragma once
// The names and nodes that the published records are written with: record
// keys and ids, and the JSON nodes of annotations, from which each caster
// (convert.hpp) writes the annotation of its type. All of it runs at compile
// time. Keys and ids are FNV-1a hashes of what a record describes
// ("class:Vec3d", "function:Vec3d.__add__", ...), so they stay the same from
// build to build.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "frame/name.hpp"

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

}  // namespace spatium::frame::api
