#pragma once
// The ordered map of whole-list operations: out[i] = geomcore::exactly(op,
// in[i], operands...), the very bits the single-element operation gives, NaN
// signs and payloads included, however the work is split and however the
// compiler arranges either loop.

#include <algorithm>
#include <cstddef>
#include <span>

#include "geomcore/list/buffer.hpp"
#include "geomcore/list/kernels.hpp"
#include "geomcore/list/pool.hpp"
#include "geomcore/list/stream.hpp"
#include "geomcore/ordered.hpp"

namespace geomcore::list {

// The plain formula over a block of elements at a time (a loop the compiler
// vectorises), then the ordered formula again for the rare element whose
// result holds a NaN. The result of arithmetic that is too large for the
// caches is computed a block at a time into a buffer on the stack and
// streamed out from there (stream.hpp): measured at 5 * 10^7 elements on 15
// cores, 9-12% faster than stored in place (4-13% at 10^7). Heavier work
// (square roots, rotations) is bound by its arithmetic there: streamed it
// measured between 10% slower and 4% faster.
template <class R, class In, class Op, class... Operands>
Buffer<R> map_exactly(std::span<const In> in, pool::Work work, const Op& op, const Operands&... operands) {
    const std::size_t n = in.size();
    Buffer<R> out(n);
    R* o = out.data();
    const In* e = in.data();
    const bool streamed = work == pool::Work::arithmetic && stream::worth_it(n * sizeof(R));
    pool::for_ranges(n, work, [&, operands...](std::size_t begin, std::size_t end) {
        constexpr std::size_t block = 256;
        // to[i - first] for the elements i of [first, last).
        auto compute = [&](R* to, std::size_t first, std::size_t last) {
            exactly_each(e + first, to, last - first, op, operands...);
        };
        if (!streamed) {
            for (std::size_t first = begin; first < end; first += block) {
                compute(o + first, first, std::min(end, first + block));
            }
            return;
        }
        alignas(64) R staged[block];
        for (std::size_t first = begin; first < end; first += block) {
            const std::size_t last = std::min(end, first + block);
            compute(staged, first, last);
            stream::copy(o + first, staged, (last - first) * sizeof(R));
        }
        stream::fence();
    });
    return out;
}

// out[i] for every element by a kernel of kernels.hpp (the table chosen for
// the machine), called on each piece of the pool's split with the pieces'
// elements. Results too large for the caches are streamed: the kernels
// compute them at the width of the machine's registers, fast enough for
// square roots and rotations to be bound by memory too.
template <class R, class Kernel, class... Operands>
Buffer<R> map_kernel(std::span<const Vec3d> in, pool::Work work, Kernel kernel, const Operands&... operands) {
    const std::size_t n = in.size();
    Buffer<R> out(n);
    R* o = out.data();
    const Vec3d* e = in.data();
    const bool streamed = stream::worth_it(n * sizeof(R));
    pool::for_ranges(n, work, [&](std::size_t begin, std::size_t end) {
        if constexpr (requires { kernel(e, o, n, operands..., streamed); }) {
            kernel(e + begin, o + begin, end - begin, operands..., streamed);
        } else {
            kernel(e + begin, o + begin, end - begin, operands...);
        }
    });
    return out;
}

}  // namespace geomcore::list
