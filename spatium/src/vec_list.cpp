// The Python classes VecList and VecListIterator: the container, and its
// whole-list operations on the pool (geomcore/list). Each element-wise
// operation runs a kernel of the machine's width (geomcore/list/kernels.hpp)
// that gives the bits of the single-vector formula, which is evaluated
// through geomcore::exactly, NaN signs and payloads included, however the
// work is split and whatever the width.

#include <algorithm>
#include <bit>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "classes.hpp"
#include "geomcore/list/map.hpp"
#include "geomcore/list/nearest.hpp"
#include "geomcore/list/pool.hpp"
#include "geomcore/list/rows.hpp"

namespace spatium {

using geomcore::list::Buffer;
namespace pool = geomcore::list::pool;

// The items of a Python sequence of Vec3d, collected for a new list.
struct VecSequence {
    Buffer<geomcore::Vec3d> values;
};

}  // namespace spatium

namespace spatium::frame {

namespace {

using geomcore::list::Component;

// The element type of a buffer format, if it is a float64 or a float32 in
// any byte order the struct module names ("d", "<f", "!d", ...).
struct FloatFormat {
    Component component;
    bool swapped;  // in the other byte order than this machine's
    Py_ssize_t size() const { return component == Component::float64 ? 8 : 4; }
};

std::optional<FloatFormat> float_format(const char* format) {
    if (format == nullptr) return std::nullopt;  // unsigned bytes
    constexpr bool native_little = std::endian::native == std::endian::little;
    bool little = native_little;
    switch (*format) {
        case '@':
        case '=': ++format; break;
        case '<': little = true; ++format; break;
        case '>':
        case '!': little = false; ++format; break;
        default: break;
    }
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    const bool swapped = little != native_little;
    if (format[0] == 'd') return FloatFormat{Component::float64, swapped};
    if (format[0] == 'f') return FloatFormat{Component::float32, swapped};
    return std::nullopt;
}

// "(5,)", "(2, 4)", "()": a shape as numpy writes it.
std::string shape_text(const Py_ssize_t* shape, int ndim) {
    std::string s = "(";
    for (int d = 0; d < ndim; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(shape[d]);
    }
    return s + (ndim == 1 ? ",)" : ")");
}

[[gnu::cold, gnu::noinline]] void raise_shape(const Py_ssize_t* shape, int ndim) {
    PyErr_Format(PyExc_TypeError,
                 "an array of shape %s is not converted into a list of vectors, which needs shape (n, 3)",
                 shape_text(shape, ndim).c_str());
}

// What a buffer's items are, by numpy's names where the format has one:
// "int64", "float16", "bool", "object", else "values of format '...'".
std::string items_text(const Py_buffer& view) {
    const char* format = view.format != nullptr ? view.format : "B";
    while (*format != '\0' && std::string_view("@=<>!").find(*format) != std::string_view::npos) ++format;
    const std::string_view f(format);
    const std::string bits = std::to_string(8 * view.itemsize);
    if (f.size() == 1 && std::string_view("bhilqn").find(f[0]) != std::string_view::npos) return "int" + bits;
    if (f.size() == 1 && std::string_view("BHILQN").find(f[0]) != std::string_view::npos) return "uint" + bits;
    if (f.size() == 1 && std::string_view("efd").find(f[0]) != std::string_view::npos) return "float" + bits;
    if (f == "g") return "long double";
    if (f.size() == 2 && f[0] == 'Z') return "complex" + bits;
    if (f == "?") return "bool";
    if (f == "O") return "object";
    return "format '" + std::string(f) + "'";
}

// The words added to the wrong-class error of an item when the argument
// exported a buffer that is not read as one.
std::string not_floating_note(const Py_buffer& view) {
    const Py_ssize_t flat = view.itemsize > 0 ? view.len / view.itemsize : 0;
    const bool has_shape = view.shape != nullptr || view.ndim == 0;
    return " (an array is read as float64 or float32 values of shape (n, 3); this one holds " + items_text(view) +
           " values of shape " + (has_shape ? shape_text(view.shape, view.ndim) : shape_text(&flat, 1)) + ")";
}

// The TypeError set, its text followed by `note`, its cause kept.
[[gnu::cold, gnu::noinline]] void add_note(const std::string& note) {
    const Ref raised(PyErr_GetRaisedException());
    const Ref text(PyObject_Str(raised.get()));
    if (!text) return;
    const Ref message(PyUnicode_FromFormat("%U%s", text.get(), note.c_str()));
    if (!message) return;
    PyObject* replacement = PyObject_CallOneArg(PyExc_TypeError, message.get());
    if (replacement == nullptr) return;
    // PyException_SetCause takes over the reference GetCause gave.
    if (PyObject* cause = PyException_GetCause(raised.get())) PyException_SetCause(replacement, cause);
    PyErr_SetRaisedException(replacement);  // which takes the reference over
}

// A buffer view, released when it goes out of scope.
struct HeldView {
    Py_buffer view{};
    HeldView() = default;
    HeldView(const HeldView&) = delete;
    HeldView& operator=(const HeldView&) = delete;
    ~HeldView() { PyBuffer_Release(&view); }
};

}  // namespace

// The conversion of VecList's `list` argument. An object that exports a
// buffer of float64 or float32 values of shape (n, 3) is read as the buffer
// describes it (any strides, any byte order), on the pool, straight into
// the list's storage. A VecList argument is copied as a block, on the pool
// when it is large, under a shared use of it, as its iterator would copy it
// (so the in-use rule applies as it would to iterating it; a buffer view of
// a list is a snapshot that is never refused, which is why it does not take
// the buffer path). Any other sequence of Vec3d but a str is read through
// its iterator, whose length is only a capacity hint.
template <>
struct Caster<VecSequence> {
    VecSequence value;
    // Of an argument whose buffer is not float64 or float32 values: what it
    // holds, for the error of an item that is not a Vec3d.
    std::string buffer_note;

    bool load(PyObject* o) {
        if (PyUnicode_Check(o)) {
            PyErr_SetString(PyExc_TypeError, "a str is not converted into a list of vectors");
            return false;
        }
        if (is_instance<VecList>(o)) return load_vec_list(o);
        const ExposedUses exposed;  // an exporter's, a sequence's or an iterator's Python code
        if (PyObject_CheckBuffer(o)) {
            switch (load_buffer(o)) {
                case Read::done: return true;
                case Read::failed: return false;
                case Read::not_floating: break;
            }
        }
        if (!PySequence_Check(o)) {
            raise_not_instance(o, "Sequence");
            return false;
        }
        if (PyTuple_CheckExact(o)) return load_tuple(o);
        if (PyList_CheckExact(o)) return load_list(o);
        const Py_ssize_t hint = PyObject_Size(o);
        if (hint < 0) {
            PyErr_Clear();
        } else {
            // A lying hint costs at most this much memory up front.
            constexpr Py_ssize_t most = Py_ssize_t{1} << 20;
            value.values.try_reserve(static_cast<std::size_t>(std::min(hint, most)));
        }
        Ref iterator(PyObject_GetIter(o));
        if (!iterator) return false;
        for (;;) {
            PyObject* next = nullptr;
            const int got = PyIter_NextItem(iterator.get(), &next);
            if (got <= 0) return got == 0;
            const Ref item(next);
            if (!load_item(item.get())) return false;
        }
    }

    bool load_vec_list(PyObject* o) {
        Caster<VecList> list;  // a shared use while its rows are copied
        if (!list.load(o)) return false;
        value.values = Buffer<geomcore::Vec3d>::copy_of(list.get().items, &geomcore::list::copy_rows);
        return true;
    }

    // An exact tuple, read in place: its items cannot change, and the caller
    // keeps it alive.
    bool load_tuple(PyObject* o) {
        const Py_ssize_t n = PyTuple_GET_SIZE(o);
        value.values.try_reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!load_item(PyTuple_GET_ITEM(o, i))) return false;
        }
        return true;
    }

    // An exact list, item by item as its iterator reads it: the length is
    // read again before every item and each item is held while it is read,
    // since another thread may change the list meanwhile (free-threaded, at
    // any time; with the global lock, while this thread waits for a Vec3d
    // that another thread is writing).
    bool load_list(PyObject* o) {
        value.values.try_reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
        for (Py_ssize_t i = 0;; ++i) {
#ifdef Py_GIL_DISABLED
            PyObject* got = PyList_GetItemRef(o, i);
            if (got == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) return false;
                PyErr_Clear();
                return true;
            }
            const Ref item(got);
#else
            if (i >= PyList_GET_SIZE(o)) return true;
            const Ref item(Py_NewRef(PyList_GET_ITEM(o, i)));
#endif
            if (!load_item(item.get())) return false;
        }
    }

    bool load_item(PyObject* item) {
        // The value copied as a shared use would read it: nothing runs
        // before it is stored.
        Caster<geomcore::Vec3d> vec;
        if (!(Caster<geomcore::Vec3d>::quick(item) ? vec.load_quick<false>(item) : vec.load(item))) {
            if (!vec.in_use && !buffer_note.empty() && PyErr_ExceptionMatches(PyExc_TypeError)) add_note(buffer_note);
            return false;
        }
        value.values.push_back(vec.get());
        return true;
    }

    enum class Read { done, failed, not_floating };

    Read load_buffer(PyObject* o) {
        HeldView held;
        if (PyObject_GetBuffer(o, &held.view, PyBUF_RECORDS_RO) < 0) {
            held.view.obj = nullptr;  // nothing to release
            // An exporter that cannot describe its contents this way is
            // read as a sequence, as an object without a buffer is; any
            // other error (MemoryError, say) is the argument's.
            if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_ValueError)) {
                return Read::failed;
            }
            PyErr_Clear();
            return Read::not_floating;
        }
        const Py_buffer& view = held.view;
        const std::optional<FloatFormat> format = float_format(view.format);
        if (!format || view.itemsize != format->size()) {
            buffer_note = not_floating_note(view);
            return Read::not_floating;
        }
        if (view.len == 0) return Read::done;  // no values: an empty list
        // (An exporter that leaves out the shape shows its values in one row.)
        const Py_ssize_t flat = view.len / view.itemsize;
        const bool has_shape = view.shape != nullptr || view.ndim == 0;
        const Py_ssize_t* shape = has_shape ? view.shape : &flat;
        const int ndim = has_shape ? view.ndim : 1;
        if (ndim != 2 || shape[1] != 3) {
            raise_shape(shape, ndim);
            return Read::failed;
        }
        const Py_ssize_t row = view.strides != nullptr ? view.strides[0] : 3 * format->size();
        const Py_ssize_t column = view.strides != nullptr ? view.strides[1] : format->size();
        value.values = geomcore::list::read_rows({static_cast<const char*>(view.buf), static_cast<std::size_t>(shape[0]),
                                                  row, column, format->component, format->swapped});
        return Read::done;
    }

    VecSequence&& get() { return std::move(value); }

    // Published as collections.abc.Sequence[Vec3d] | collections.abc.Buffer.
    static constexpr std::string annotation() {
        const std::string abc = api::attribute_node(api::name_node("collections"), "abc");
        return api::union_node(
            api::subscript_node(api::attribute_node(abc, "Sequence"), frame::annotation<geomcore::Vec3d>()),
            api::attribute_node(abc, "Buffer"));
    }
};

// The state of a list for copies and pickles: its rows, 24 bytes each, as
// its buffer export shows them, and a new list with storage of its own from
// them, read on the pool as an array of the list's own layout is.
template <>
struct CopyState<VecList> {
    using Row = geomcore::Vec3d;

    static constexpr std::size_t unit = sizeof(Row);
    static constexpr bool repeated = true;

    static VecList from_bytes(std::span<const std::byte> state) {
        const std::size_t n = state.size() / unit;
        if (n == 0) return VecList{};  // no rows, and no storage to copy into
        constexpr auto row = static_cast<std::ptrdiff_t>(unit);
        return VecList{geomcore::list::read_rows({reinterpret_cast<const char*>(state.data()), n, row, row / 3,
                                                  Component::float64, false})};
    }
};

}  // namespace spatium::frame

namespace spatium {
namespace {

using geomcore::Quat;
using geomcore::Vec3d;
using Elements = std::span<const Vec3d>;

VecList construct(VecSequence items) { return VecList{std::move(items.values)}; }
VecList empty() { return VecList{}; }
std::size_t length(const VecList& v) { return v.items.size(); }

std::expected<Vec3d, frame::Failure> item(const VecList& v, std::size_t index) {
    if (index >= v.items.size()) {
        return std::unexpected(frame::Failure{frame::Exception::index_error, "Index out of bounds"});
    }
    return v.items[index];
}

using geomcore::list::copy_rows;

void append(VecList& v, const Vec3d& vec) { v.items.push_back(vec); }
void extend(VecList& v, const VecList& other) { v.items.append(other.items, &copy_rows); }
Elements elements(const VecList& v) { return v.items; }

// The rows as they are now, for a buffer view.
frame::Lent<3, geomcore::list::SharedBuffer<Vec3d>::Share> lend(const VecList& v) {
    geomcore::list::SharedBuffer<Vec3d>::Share rows = v.items.share();
    return {rows.data(), rows.size(), std::move(rows)};
}

VecListIterator iterate(const VecList& v) { return {Buffer<Vec3d>::copy_of(v.items, &copy_rows), 0}; }

Buffer<std::array<double, 3>> to_array(const VecList& v) {
    return pool::map<std::array<double, 3>>(Elements(v.items), pool::Work::for_python, [](const Vec3d& e) {
        return std::array<double, 3>{e.x, e.y, e.z};
    });
}

std::string text(const VecList& v) {
    const std::size_t n = v.items.size();
    std::vector<std::string> parts(n);
    pool::for_ranges(n, pool::Work::heavy, [&](std::size_t begin, std::size_t end) {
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

// ---- whole-list operations --------------------------------------------------------

template <class F>
VecList map_plain(const VecList& v, const F& f) {
    return VecList{pool::map<Vec3d>(Elements(v.items), pool::Work::arithmetic, f)};
}

// The element formulas at the machine's width (geomcore/list/kernels.hpp),
// the very bits of the single-vector operations.
const geomcore::list::kernels::Table& kernels() { return geomcore::list::kernels::table(); }

template <class R, class Kernel, class... Operands>
Buffer<R> map_kernel(const VecList& v, pool::Work work, Kernel kernel, const Operands&... operands) {
    return geomcore::list::map_kernel<R>(Elements(v.items), work, kernel, operands...);
}

VecList add(const VecList& v, const Vec3d& o) { return VecList{map_kernel<Vec3d>(v, pool::Work::arithmetic, kernels().add, o)}; }
VecList subtract(const VecList& v, const Vec3d& o) {
    return VecList{map_kernel<Vec3d>(v, pool::Work::arithmetic, kernels().subtract, o)};
}
VecList scale(const VecList& v, double s) { return VecList{map_kernel<Vec3d>(v, pool::Work::arithmetic, kernels().scale, s)}; }
VecList divide(const VecList& v, double s) {
    return VecList{map_kernel<Vec3d>(v, pool::Work::arithmetic, kernels().divide, s)};
}
VecList cross(const VecList& v, const Vec3d& o) {
    return VecList{map_kernel<Vec3d>(v, pool::Work::arithmetic, kernels().cross, o)};
}
VecList normalize(const VecList& v) { return VecList{map_kernel<Vec3d>(v, pool::Work::heavy, kernels().normalize)}; }

// No arithmetic: the components are copied or set to +0.0.
VecList collapse(const VecList& v, std::size_t axis) {
    switch (axis) {
        case 0: return map_plain(v, [](const Vec3d& e) { return Vec3d{0.0, e.y, e.z}; });
        case 1: return map_plain(v, [](const Vec3d& e) { return Vec3d{e.x, 0.0, e.z}; });
        case 2: return map_plain(v, [](const Vec3d& e) { return Vec3d{e.x, e.y, 0.0}; });
        default: geomcore::fail("assertion failed: axis <= 2");
    }
}

Buffer<double> dot(const VecList& v, const Vec3d& o) {
    return map_kernel<double>(v, pool::Work::for_python, kernels().dot, o);
}
Buffer<double> distance_to(const VecList& v, const Vec3d& o) {
    return map_kernel<double>(v, pool::Work::for_python, kernels().distance_to, o);
}
Buffer<double> distance_squared(const VecList& v, const Vec3d& o) {
    return map_kernel<double>(v, pool::Work::for_python, kernels().distance_squared, o);
}
Buffer<double> magnitude(const VecList& v) { return map_kernel<double>(v, pool::Work::for_python, kernels().magnitude); }
Buffer<bool> is_unit(const VecList& v) { return map_kernel<bool>(v, pool::Work::for_python, kernels().is_unit); }

// The new array is complete before it replaces the old one, so a failure
// leaves the list as it was.
void rotate(VecList& v, const Quat& quat) {
    const Quat q = quat;
    v.items = map_kernel<Vec3d>(v, pool::Work::heavy, kernels().rotate, q);
}

// Squared distances in totalOrder; the lowest index wins among equals.
std::pair<std::size_t, double> minimum_distance_to(const VecList& v, const Vec3d& other, std::size_t stride) {
    return geomcore::list::nearest_to(v.items, other, stride);
}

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
    L::method<"to_array", &to_array>(),
    L::buffer<&lend>(),
    L::repr<&text>(),
    L::add<&add, "other">(),
    L::sub<&subtract, "other">(),
    L::mul<&scale, "rhs">(),
    L::rmul<&scale, "lhs">(),
    L::truediv<&divide, "rhs">(),
    L::method<"cross", &cross, "other">(),
    L::method<"normalize", &normalize>(),
    L::method<"collapse", &collapse, "axis">(),
    L::method<"dot", &dot, "other">(),
    L::method<"distance_to", &distance_to, "other">(),
    L::method<"distance_squared", &distance_squared, "other">(),
    L::method<"magnitude", &magnitude>(),
    L::method<"is_unit", &is_unit>(),
    L::mutating_method<"rotate", &rotate, "quat">(),
    L::method<"minimum_distance_to", &minimum_distance_to, "other", "stride">(),
    L::copies(),
};

std::optional<Vec3d> next(VecListIterator& it) {
    if (it.position >= it.items.size()) return std::nullopt;
    return it.items[it.position++];
}

using I = frame::Members<VecListIterator>;

constexpr frame::Member iterator_members[] = {
    I::iter_self(),
    I::next<&next>(),
};

// The kind of work (geomcore/list/pool.hpp) each member above hands to the
// pool, which decides from how many elements the pool runs it
// (pool::inline_below):
// shorter lists stay on the calling thread. A member that is not listed never
// reaches the pool. The module notes each row with its cut-off for the
// benchmarks and tests, as the text "VecList.__add__ arithmetic 32768" in the
// section .spatium.pool, which is not loaded and defines no symbol
// (tools/api.py read_pool); tests/test_vec_list.py checks every row against
// what the member does at the cut-off and one element below it.
struct PoolNote {
    std::string_view member;
    pool::Work work;
};

constexpr PoolNote pool_notes[] = {
    {"__new__", pool::Work::arithmetic},  // from a buffer (read_rows) or a VecList (copy_rows); another sequence is
                                          // read on the calling thread
    {"copies", pool::Work::arithmetic},   // copy.copy, copy.deepcopy and pickle's loads (read_rows)
    {"__iter__", pool::Work::arithmetic},  // the snapshot (copy_rows)
    {"extend", pool::Work::arithmetic},    // the copy of the rows appended (copy_rows)
    {"to_array", pool::Work::for_python},
    {"__repr__", pool::Work::heavy},
    {"__add__", pool::Work::arithmetic},
    {"__sub__", pool::Work::arithmetic},
    {"__mul__", pool::Work::arithmetic},
    {"__rmul__", pool::Work::arithmetic},
    {"__truediv__", pool::Work::arithmetic},
    {"cross", pool::Work::arithmetic},
    {"normalize", pool::Work::heavy},
    {"collapse", pool::Work::arithmetic},
    {"dot", pool::Work::for_python},
    {"distance_to", pool::Work::for_python},
    {"distance_squared", pool::Work::for_python},
    {"magnitude", pool::Work::for_python},
    {"is_unit", pool::Work::for_python},
    {"rotate", pool::Work::heavy},
    // pool::nearest's kind, over the elements searched at once (the list's
    // length at stride 1).
    {"minimum_distance_to", pool::Work::heavy},
};

constexpr std::string_view work_name(pool::Work work) {
    switch (work) {
        case pool::Work::arithmetic: return "arithmetic";
        case pool::Work::heavy: return "heavy";
        case pool::Work::for_python: return "for_python";
    }
    return "unknown";
}

inline constexpr auto pool_note_text = frame::api::assemble<[] {
    std::string out;
    for (const PoolNote& note : pool_notes) {
        out += ".pushsection .spatium.pool,\"\",@progbits\n.asciz \"VecList.";
        out += note.member;
        out += " ";
        out += work_name(note.work);
        out += " " + frame::api::decimal(pool::inline_below(note.work)) + "\"\n.popsection\n";
    }
    return out;
}>();

// The fixed policy of the blocks kept for reuse
// (geomcore/list/block_cache.hpp), noted likewise for the tests and tools/soak.py as the texts "smallest 4194304",
// "floor 268435456" and "most_blocks 16" in the section .spatium.memory
// (tools/api.py read_memory).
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

// The published API records of the class and its members.
SPATIUM_PUBLISH_RECORDS(frame::class_records<VecList, list_members>);
SPATIUM_PUBLISH_RECORDS(frame::class_records<VecListIterator, iterator_members>);
// The work each member hands to the pool and the kept blocks' policy, noted
// beside the records.
SPATIUM_PUBLISH_RECORDS(pool_note_text);
SPATIUM_PUBLISH_RECORDS(memory_note_text);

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
