#pragma once
// The published API records of a class's members, built at compile time
// from the member tables: the record of each function (from its name, its
// C++ parameter and result types and its parameter names), and the records
// of a class and its whole table as one assembly text
// (SPATIUM_PUBLISH_RECORDS, records.hpp). The record format itself is
// records.hpp's. Whatever changes here changes the published bytes, which
// the stubs are written from and every supported compiler must give alike.

#include <string>
#include <string_view>

#include "frame/arguments.hpp"
#include "frame/member.hpp"
#include "frame/name.hpp"
#include "frame/object.hpp"
#include "frame/records.hpp"

namespace spatium::frame {

// The published record of a class's function, built at compile time from its
// name, its C++ parameter and result types and its parameter names.
template <class T, Name Fn, class Args, class Result, api::Receiver R, api::Decoration D, Name... Ps>
inline constexpr auto function_json = detail::freeze<[] {
    return api::function_record<Args, Result>({Fn.view(), Bound<T>::name.view(), false, R, D},
                                               ParamNames<Ps...>::names);
}>();

template <class T, Name Fn, class Args, class Result, api::Receiver R, api::Decoration D, Name... Ps>
constexpr api::Record function_record() {
    const std::string_view role = D == api::Decoration::setter ? "setter" : "function";
    return {api::key_of(role, detail::text(Bound<T>::name.view()) + "." + detail::text(Fn.view())),
            function_json<T, Fn, Args, Result, R, D, Ps...>.data(), true};
}

// The records of a class and of every function in its table, as assembly
// (an entry without a record, such as a buffer export or copies, publishes
// nothing; a buffer export is noted for the stubs, api::emit_slot).
template <BoundClass T, const auto& Table>
inline constexpr auto class_records = api::assemble<[] {
    std::string out;
    api::emit(out, api::class_id(Bound<T>::name.view()), api::class_record(Bound<T>::name.view()));
    for (const Member& m : Table) {
        if (m.record.present) api::emit(out, m.record.key, m.record.json);
        if (m.setter_record.present) api::emit(out, m.setter_record.key, m.setter_record.json);
        if (m.kind == Kind::buffer) api::emit_slot(out, Bound<T>::name.view(), "__buffer__");
    }
    return out;
}>();

}  // namespace spatium::frame
