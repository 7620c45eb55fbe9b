// The facts about VecList that the module notes beside its published
// records, for the tests, the benchmarks and tools/soak.py (tools/api.py
// read_pool and read_memory): the declaration of each whole-list operation
// (operations.hpp) with its cut-off, and the policy of the blocks kept for
// reuse. The sections are not loaded and define no symbol; their texts, not
// the records, may change with what the tests need to read.

#include <algorithm>
#include <string>
#include <string_view>

#include "frame/records.hpp"
#include "geomcore/list/block_cache.hpp"
#include "vec_list/operations.hpp"

namespace spatium {
namespace {

namespace pool = geomcore::list::pool;

constexpr std::string_view work_name(pool::Work work) {
    switch (work) {
        case pool::Work::arithmetic: return "arithmetic";
        case pool::Work::heavy: return "heavy";
        case pool::Work::for_python: return "for_python";
    }
    return "unknown";
}

// Each word goes into an assembler string and between the separators.
constexpr bool plain(std::string_view word) {
    return !word.empty() && word.find_first_of("\"\\|\n") == std::string_view::npos;
}

// The text "VecList.rotate heavy 8192 | Quat.rotate | Q.rotate(e) |
// vl.rotate(Q)" for each operation, in the section .spatium.pool: the
// member, its kind of work and the length of list from which the pool runs
// it, then its scalar counterpart, that counterpart's call on an element and
// the list member's call (whole_list::Operation).
inline constexpr auto pool_note_text = frame::api::assemble<[] {
    std::string out;
    for (const whole_list::Operation& op : whole_list::operations) {
        if (!plain(op.member) || !plain(op.scalar) || !plain(op.element) || !plain(op.call)) {
            throw "a word of a whole-list operation's declaration that the note cannot hold";
        }
        out += ".pushsection .spatium.pool,\"\",@progbits\n.asciz \"VecList.";
        out += op.member;
        out += " ";
        out += work_name(op.work);
        out += " " + frame::api::decimal(pool::inline_below(op.work));
        for (const std::string_view word : {op.scalar, op.element, op.call}) {
            out += " | ";
            out += word;
        }
        out += "\"\n.popsection\n";
    }
    return out;
}>();

// The policy of the blocks kept for reuse, as geomcore/list/block_cache.hpp
// states it, as the texts "smallest 4194304", "floor 268435456" and
// "most_blocks 16" in the section .spatium.memory.
inline constexpr auto memory_note_text = frame::api::assemble<[] {
    using geomcore::list::BlockCache;
    constexpr BlockCache::Limits limits = BlockCache::process_limits;
    std::string out;
    auto note = [&](std::string_view name, std::size_t value) {
        out += ".pushsection .spatium.memory,\"\",@progbits\n.asciz \"";
        out += name;
        out += " " + frame::api::decimal(value) + "\"\n.popsection\n";
    };
    note("smallest", limits.smallest);
    note("floor", limits.floor);
    note("most_blocks", std::min(limits.most_blocks, BlockCache::capacity_limit));
    return out;
}>();

}  // namespace

SPATIUM_PUBLISH_RECORDS(pool_note_text);
SPATIUM_PUBLISH_RECORDS(memory_note_text);

}  // namespace spatium
