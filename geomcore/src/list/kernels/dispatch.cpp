// Which table of kernels runs: the best level the processor and the
// operating system offer, or a lower one that SPATIUM_SIMD names, chosen once
// when the library is loaded.

#include <cstdlib>
#include <cstring>

#include "levels.hpp"

#if defined(GEOMCORE_X86_64_LEVELS)
#include <cpuid.h>
#endif

namespace geomcore::list::kernels {
namespace {

#if defined(GEOMCORE_X86_64_LEVELS)

struct Registers {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

Registers cpuid(unsigned leaf, unsigned subleaf) {
    Registers r;
    if (__get_cpuid_count(leaf, subleaf, &r.a, &r.b, &r.c, &r.d) == 0) return Registers{};
    return r;
}

bool all(unsigned word, unsigned bits) { return (word & bits) == bits; }
constexpr unsigned bit(int n) { return 1U << n; }

// The register state the operating system saves on a context switch
// (XCR0): a processor's AVX registers are of no use where the system does
// not save them.
unsigned long long saved_state() {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

// The levels as the x86-64 psABI defines them: everything the compiler may
// use under -march=x86-64-v3 or -v4, not only the vector registers.
Level detect() noexcept {
    const Registers one = cpuid(1, 0);
    const Registers seven = cpuid(0, 0).a >= 7 ? cpuid(7, 0) : Registers{};
    const Registers extended = cpuid(0x80000000U, 0).a >= 0x80000001U ? cpuid(0x80000001U, 0) : Registers{};
    const bool v2 = all(one.c, bit(0) | bit(9) | bit(13) | bit(19) | bit(20) | bit(23)) &&  // SSE3 SSSE3 CX16
                                                                                             // SSE4.1 SSE4.2 POPCNT
                    all(extended.c, bit(0));                                                // LAHF/SAHF
    const bool osxsave = all(one.c, bit(27));
    const unsigned long long state = osxsave ? saved_state() : 0;
    const bool avx_state = (state & 0x6) == 0x6;     // SSE and AVX registers
    const bool avx512_state = (state & 0xe6) == 0xe6;  // and the opmask and upper ZMM registers
    const bool v3 = v2 && avx_state && all(one.c, bit(12) | bit(22) | bit(28) | bit(29)) &&  // FMA MOVBE AVX F16C
                    all(seven.b, bit(3) | bit(5) | bit(8)) &&                              // BMI1 AVX2 BMI2
                    all(extended.c, bit(5));                                               // LZCNT
    const bool v4 = v3 && avx512_state && all(seven.b, bit(16) | bit(17) | bit(28) | bit(30) | bit(31));  // F DQ CD
                                                                                                      // BW VL
    if (v4) return Level::avx512;
    if (v3) return Level::avx2;
    return Level::baseline;
}

#else

Level detect() noexcept { return Level::baseline; }

#endif

const Level machine = detect();

const Table& table_of(Level level) noexcept {
#if defined(GEOMCORE_X86_64_LEVELS)
    switch (level) {
        case Level::baseline: return x86_64_v1_table;
        case Level::avx2: return x86_64_v3_table;
        case Level::avx512: return x86_64_v4_table;
    }
#endif
    (void)level;
    return scalar_table;
}

struct Choice {
    Level level;
    const Table* table;
};

// Chosen before any thread can run a whole-list operation.
const Choice choice = [] {
    const Level level = chosen(machine, std::getenv("SPATIUM_SIMD"));
    return Choice{level, &table_of(level)};
}();

}  // namespace

Level chosen(Level best, const char* forced) noexcept {
    if (forced == nullptr) return best;
    for (const Level level : {Level::baseline, Level::avx2, Level::avx512}) {
        if (name(level) == forced) return level <= best ? level : best;
    }
    return best;
}

Level machine_level() noexcept { return machine; }
Level level() noexcept { return choice.level; }
// The scalar table before the choice is made (a static initialiser elsewhere).
const Table& table() noexcept { return choice.table != nullptr ? *choice.table : scalar_table; }

const Table* table_at(Level level) noexcept { return level <= machine ? &table_of(level) : nullptr; }

}  // namespace geomcore::list::kernels
