#pragma once
// The tables of kernels.hpp, one defined by each translation unit of this
// directory, each compiled for its own level.

#include "geomcore/list/kernels.hpp"

namespace geomcore::list::kernels {

// Plain C++ in written order: the only level of architectures without wide
// kernels here, and what the wide kernels hand back the elements they do not
// compute themselves (the ends of a run, groups whose results hold a NaN).
extern const Table scalar_table;

#if defined(GEOMCORE_X86_64_LEVELS)
extern const Table x86_64_v1_table;  // SSE2
extern const Table x86_64_v3_table;  // AVX2
extern const Table x86_64_v4_table;  // AVX-512
#endif

}  // namespace geomcore::list::kernels
