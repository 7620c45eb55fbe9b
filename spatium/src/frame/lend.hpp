#pragma once
// Read-only buffer exports: a class's value seen as a 2-D C-order array of
// doubles, without copying. The member's function returns a Lent, the rows
// and what keeps them alive and unchanged until the view is released; the
// export holds it, and with it the rows, not the instance's current state.
//
// The rows are taken under the instance's lock, which every member that
// changes it holds (LockOf, arguments.hpp), and not under a use: a view is a
// snapshot of what the instance holds at that moment, so it need not wait
// for a call that reads the instance, and a request never fails with an
// in-use error, which a consumer such as numpy would take for "no buffer"
// and carry on.
//
// Every request a consumer may make is answered as the standard read-only
// exporters answer it: a writable request is refused with BufferError; the
// format, shape and strides are given where asked for (a request without
// them sees the rows as contiguous bytes); C and any contiguity hold; a
// Fortran contiguity request holds only where the array has at most one row.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "frame/failure.hpp"
#include "frame/object.hpp"
#include "frame/python.hpp"
#include "frame/use.hpp"

namespace spatium::frame {

// `rows` rows of Columns doubles at `data` (null where there are none), kept
// as they are by `keep`.
template <std::size_t Columns, class Keep>
struct Lent {
    static constexpr std::size_t columns = Columns;
    const void* data;
    std::size_t rows;
    Keep keep;
};

template <class T, auto F>
struct BufferEntry {
    using L = std::remove_cvref_t<decltype(F(std::declval<const T&>()))>;

    // What a view's internal pointer owns.
    struct Export {
        L lent;
        Py_ssize_t shape[2];
        Py_ssize_t strides[2];
    };

    static int get(PyObject* self, Py_buffer* view, int flags) noexcept {
        view->obj = nullptr;
        return guarded<int>(-1, [&] {
            if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
                PyErr_SetString(PyExc_BufferError, "Object is not writable.");
                return -1;
            }
            auto* instance = as_instance<T>(self);
            void* memory = PyMem_Malloc(sizeof(Export));
            if (memory == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            Export* e;
            {
                const ObjectLock lock(self);
                e = new (memory) Export{F(instance->value), {}, {}};
            }
            const auto rows = static_cast<Py_ssize_t>(e->lent.rows);
            if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && rows > 1) {
                std::destroy_at(e);
                PyMem_Free(e);
                PyErr_Format(PyExc_BufferError, "%s is not Fortran contiguous", Bound<T>::name.c_str());
                return -1;
            }
            constexpr auto columns = static_cast<Py_ssize_t>(L::columns);
            constexpr auto item = static_cast<Py_ssize_t>(sizeof(double));
            e->shape[0] = rows;
            e->shape[1] = columns;
            e->strides[0] = columns * item;
            e->strides[1] = item;
            // A consumer may read an empty view's address, so it is never null.
            static const double no_rows[1] = {};
            view->buf = const_cast<void*>(e->lent.data != nullptr ? e->lent.data : no_rows);
            view->obj = Py_NewRef(self);  // the view's, released by PyBuffer_Release
            view->len = rows * columns * item;
            view->itemsize = item;
            view->readonly = 1;
            const bool nd = (flags & PyBUF_ND) == PyBUF_ND;
            view->ndim = nd ? 2 : 1;
            view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
            view->shape = nd ? e->shape : nullptr;
            view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? e->strides : nullptr;
            view->suboffsets = nullptr;
            view->internal = e;
            return 0;
        });
    }

    static void release(PyObject*, Py_buffer* view) noexcept {
        auto* e = static_cast<Export*>(view->internal);
        std::destroy_at(e);
        PyMem_Free(e);
    }
};

}  // namespace spatium::frame
