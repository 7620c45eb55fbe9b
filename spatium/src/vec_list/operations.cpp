// The whole-list operations of VecList (their declarations: operations.hpp).
// Each element-wise operation runs a kernel of the machine's width
// (geomcore/list/kernels.hpp) that gives the bits of the single-vector
// formula, which is evaluated through geomcore::exactly, NaN signs and
// payloads included, however the work is split and whatever the width. Each
// takes its kind of work from its declaration; the formulas themselves are
// the core's.

#include "vec_list/operations.hpp"

#include <span>
#include <vector>

#include "geomcore/failure.hpp"
#include "geomcore/list/kernels.hpp"
#include "geomcore/list/map.hpp"
#include "geomcore/list/nearest.hpp"

namespace spatium::whole_list {
namespace {

using geomcore::Quat;
using geomcore::Vec3d;
using geomcore::list::Buffer;
using Elements = std::span<const Vec3d>;

template <class F>
VecList map_plain(const VecList& v, pool::Work work, const F& f) {
    return VecList{pool::map<Vec3d>(Elements(v.items), work, f)};
}

// The element formulas at the machine's width (geomcore/list/kernels.hpp),
// the very bits of the single-vector operations.
const geomcore::list::kernels::Table& kernels() { return geomcore::list::kernels::table(); }

template <class R, class Kernel, class... Operands>
Buffer<R> by_kernel(const VecList& v, pool::Work work, Kernel kernel, const Operands&... operands) {
    return geomcore::list::map_kernel<R>(Elements(v.items), work, kernel, operands...);
}

}  // namespace

Buffer<std::array<double, 3>> to_array(const VecList& v) {
    return pool::map<std::array<double, 3>>(Elements(v.items), work_of("to_array"), [](const Vec3d& e) {
        return std::array<double, 3>{e.x, e.y, e.z};
    });
}

std::string text(const VecList& v) {
    const std::size_t n = v.items.size();
    std::vector<std::string> parts(n);
    pool::for_ranges(n, work_of("__repr__"), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) parts[i] = geomcore::to_string(v.items[i]);
    });
    std::size_t total = 2 + (n > 0 ? n - 1 : 0);
    for (const auto& p : parts) total += p.size();
    std::string out;
    out.reserve(total);
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += '\n';
        out += parts[i];
    }
    out += ']';
    return out;
}

VecList add(const VecList& v, const Vec3d& o) { return VecList{by_kernel<Vec3d>(v, work_of("__add__"), kernels().add, o)}; }
VecList subtract(const VecList& v, const Vec3d& o) {
    return VecList{by_kernel<Vec3d>(v, work_of("__sub__"), kernels().subtract, o)};
}
// One function behind both __mul__ and __rmul__, whose declarations agree.
static_assert(work_of("__mul__") == work_of("__rmul__"));
VecList scale(const VecList& v, double s) { return VecList{by_kernel<Vec3d>(v, work_of("__mul__"), kernels().scale, s)}; }
VecList divide(const VecList& v, double s) {
    return VecList{by_kernel<Vec3d>(v, work_of("__truediv__"), kernels().divide, s)};
}
VecList cross(const VecList& v, const Vec3d& o) {
    return VecList{by_kernel<Vec3d>(v, work_of("cross"), kernels().cross, o)};
}
VecList normalize(const VecList& v) { return VecList{by_kernel<Vec3d>(v, work_of("normalize"), kernels().normalize)}; }

// No arithmetic: the components are copied or set to +0.0.
VecList collapse(const VecList& v, std::size_t axis) {
    constexpr pool::Work work = work_of("collapse");
    switch (axis) {
        case 0: return map_plain(v, work, [](const Vec3d& e) { return Vec3d{0.0, e.y, e.z}; });
        case 1: return map_plain(v, work, [](const Vec3d& e) { return Vec3d{e.x, 0.0, e.z}; });
        case 2: return map_plain(v, work, [](const Vec3d& e) { return Vec3d{e.x, e.y, 0.0}; });
        default: geomcore::fail("assertion failed: axis <= 2");
    }
}

Buffer<double> dot(const VecList& v, const Vec3d& o) { return by_kernel<double>(v, work_of("dot"), kernels().dot, o); }
Buffer<double> distance_to(const VecList& v, const Vec3d& o) {
    return by_kernel<double>(v, work_of("distance_to"), kernels().distance_to, o);
}
Buffer<double> distance_squared(const VecList& v, const Vec3d& o) {
    return by_kernel<double>(v, work_of("distance_squared"), kernels().distance_squared, o);
}
Buffer<double> magnitude(const VecList& v) { return by_kernel<double>(v, work_of("magnitude"), kernels().magnitude); }
Buffer<bool> is_unit(const VecList& v) { return by_kernel<bool>(v, work_of("is_unit"), kernels().is_unit); }

// The new array is complete before it replaces the old one, so a failure
// leaves the list as it was.
void rotate(VecList& v, const Quat& quat) {
    const Quat q = quat;
    v.items = by_kernel<Vec3d>(v, work_of("rotate"), kernels().rotate, q);
}

// Squared distances in totalOrder; the lowest index wins among equals. The
// search's kind of work is the core's (pool::nearest_work), which the
// declaration names.
std::pair<std::size_t, double> minimum_distance_to(const VecList& v, const Vec3d& other, std::size_t stride) {
    static_assert(work_of("minimum_distance_to") == pool::nearest_work);
    return geomcore::list::nearest_to(v.items, other, stride);
}

}  // namespace spatium::whole_list
