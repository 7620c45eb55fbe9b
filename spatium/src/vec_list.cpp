// The Python classes VecList and VecListIterator: the container, its member
// table and its iterator's. Here a member is bound to its function and the
// container's own members (construction, access, growth, buffer views,
// iteration) are defined; the whole-list operations are declared and defined
// in vec_list/operations.*, the conversion of the constructor's argument in
// vec_list/sequence.*, the state of copies and pickles in
// vec_list/copy_state.hpp, the notes beside the records in
// vec_list/notes.cpp.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "classes.hpp"
#include "geomcore/list/rows.hpp"
#include "vec_list/copy_state.hpp"
#include "vec_list/operations.hpp"
#include "vec_list/sequence.hpp"

namespace spatium {
namespace {

using geomcore::Vec3d;
using geomcore::list::Buffer;
using geomcore::list::copy_rows;

VecList construct(VecSequence items) { return VecList{std::move(items.values)}; }
VecList empty() { return VecList{}; }
std::size_t length(const VecList& v) { return v.items.size(); }

std::expected<Vec3d, frame::Failure> item(const VecList& v, std::size_t index) {
    if (index >= v.items.size()) {
        return std::unexpected(frame::Failure{frame::Exception::index_error, "Index out of bounds"});
    }
    return v.items[index];
}

void append(VecList& v, const Vec3d& vec) { v.items.push_back(vec); }
void extend(VecList& v, const VecList& other) { v.items.append(other.items, &copy_rows); }
std::span<const Vec3d> elements(const VecList& v) { return v.items; }

// The rows as they are now, for a buffer view.
frame::Lent<3, geomcore::list::SharedBuffer<Vec3d>::Share> lend(const VecList& v) {
    geomcore::list::SharedBuffer<Vec3d>::Share rows = v.items.share();
    return {rows.data(), rows.size(), std::move(rows)};
}

VecListIterator iterate(const VecList& v) { return {Buffer<Vec3d>::copy_of(v.items, &copy_rows), 0}; }

namespace ops = whole_list;
using L = frame::Members<VecList>;

constexpr frame::Member list_members[] = {
    L::constructor<&construct, "list">(),
    L::static_method<"empty", &empty>(),
    L::length<&length>(),
    L::getitem<&item, "index">(),
    L::iter<&iterate>(),
    L::mutating_method<"append", &append, "vec">(),
    L::mutating_method<"extend", &extend, "other">(),
    L::property<"list", &elements>(),
    L::method<"to_array", &ops::to_array>(),
    L::buffer<&lend>(),
    L::repr<&ops::text>(),
    L::add<&ops::add, "other">(),
    L::sub<&ops::subtract, "other">(),
    L::mul<&ops::scale, "rhs">(),
    L::rmul<&ops::scale, "lhs">(),
    L::truediv<&ops::divide, "rhs">(),
    L::method<"cross", &ops::cross, "other">(),
    L::method<"normalize", &ops::normalize>(),
    L::method<"collapse", &ops::collapse, "axis">(),
    L::method<"dot", &ops::dot, "other">(),
    L::method<"distance_to", &ops::distance_to, "other">(),
    L::method<"distance_squared", &ops::distance_squared, "other">(),
    L::method<"magnitude", &ops::magnitude>(),
    L::method<"is_unit", &ops::is_unit>(),
    L::mutating_method<"rotate", &ops::rotate, "quat">(),
    L::method<"minimum_distance_to", &ops::minimum_distance_to, "other", "stride">(),
    L::copies(),
};

// Whether the table has a member of that name ("copies" for its copies
// entry, which has none).
constexpr bool in_table(std::string_view member) {
    for (const frame::Member& m : list_members) {
        if (m.kind == frame::Kind::copies) {
            if (member == "copies") return true;
            continue;
        }
        std::size_t i = 0;
        while (i < member.size() && m.name[i] == member[i]) ++i;
        if (i == member.size() && m.name[i] == '\0') return true;
    }
    return false;
}

// Every declared whole-list operation is a member here (the tests check the
// converse: every member that reaches the pool is declared).
static_assert([] {
    for (const ops::Operation& op : ops::operations) {
        if (!in_table(op.member)) return false;
    }
    return true;
}(), "a whole-list operation declared in vec_list/operations.hpp that the member table does not bind");

std::optional<Vec3d> next(VecListIterator& it) {
    if (it.position >= it.items.size()) return std::nullopt;
    return it.items[it.position++];
}

using I = frame::Members<VecListIterator>;

constexpr frame::Member iterator_members[] = {
    I::iter_self(),
    I::next<&next>(),
};

}  // namespace

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<VecList, list_members>);
SPATIUM_PUBLISH_RECORDS(frame::class_records<VecListIterator, iterator_members>);

}  // namespace spatium

namespace spatium::frame {

const ClassDef& Bound<VecList>::definition() {
    static constexpr ClassDef def = define<VecList, list_members>();
    return def;
}

const ClassDef& Bound<VecListIterator>::definition() {
    static constexpr ClassDef def = define<VecListIterator, iterator_members>();
    return def;
}

}  // namespace spatium::frame
