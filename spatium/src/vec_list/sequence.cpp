// The reading of VecList's `list` argument (Caster<VecSequence>,
// sequence.hpp): the buffer formats it reads, the rows it copies, the items
// it converts one by one, and the words its errors add about an array that
// is not read as one. The messages here are part of the published behaviour.

#include "vec_list/sequence.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "geomcore/list/rows.hpp"

namespace spatium::frame {

using geomcore::list::Buffer;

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
    replace_raised(Cause::replaced_cause, [&](PyObject* raised) -> PyObject* {
        const Ref text(PyObject_Str(raised));
        if (!text) return nullptr;
        const Ref message(PyUnicode_FromFormat("%U%s", text.get(), note.c_str()));
        if (!message) return nullptr;
        return PyObject_CallOneArg(PyExc_TypeError, message.get());
    });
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

bool Caster<VecSequence>::load(PyObject* o) {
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

bool Caster<VecSequence>::load_vec_list(PyObject* o) {
    Caster<VecList> list;  // a shared use while its rows are copied
    if (!list.load(o)) return false;
    value.values = Buffer<geomcore::Vec3d>::copy_of(list.get().items, &geomcore::list::copy_rows);
    return true;
}

// An exact tuple, read in place: its items cannot change, and the caller
// keeps it alive.
bool Caster<VecSequence>::load_tuple(PyObject* o) {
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
bool Caster<VecSequence>::load_list(PyObject* o) {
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

bool Caster<VecSequence>::load_item(PyObject* item) {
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

Caster<VecSequence>::Read Caster<VecSequence>::load_buffer(PyObject* o) {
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

}  // namespace spatium::frame
