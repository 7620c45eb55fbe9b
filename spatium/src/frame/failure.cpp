// The errors of the frame (failure.hpp): the failures that binding functions
// return, the in-use conflicts, and the internal-failure exception with the
// translation of escaping C++ exceptions.

#include <cstdint>
#include <cstdio>

#include "frame/failure.hpp"
#include "frame/lazy.hpp"
#include "frame/ref.hpp"

namespace spatium::frame {

namespace {

Lazy<> internal_failure_type;

// Not "spatium.InternalFailure", though spatium is the module that raises it:
// the class is no attribute of spatium or of any module, and a name under
// spatium would send a reader of a traceback looking for one, where this
// name says it belongs to the native code. It is the name every traceback
// prints, type(e).__module__ gives and the documentation shows, so it stays.
constexpr const char internal_failure_name[] = "spatium_native.InternalFailure";
constexpr const char internal_failure_doc[] =
    "Raised when the native code of the spatium module fails internally.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "usually propagates all the way up and ends the interpreter.";
constexpr const char generic_failure_message[] = "internal failure in spatium";

// The class, made once and kept for the rest of the process.
PyObject* get_internal_failure_type() {
    return internal_failure_type.get([] {
        return PyErr_NewExceptionWithDoc(internal_failure_name, internal_failure_doc, PyExc_BaseException, nullptr);
    });
}

PyObject* exception_type(Exception e) {
    switch (e) {
        case Exception::index_error: return PyExc_IndexError;
        case Exception::value_error: return PyExc_ValueError;
    }
    // Reached only by a value outside the enumerators.
    return PyExc_SystemError;
}

// MemoryError "cannot allocate {bytes} bytes ({count} elements of {size}
// bytes)", or without the bytes where a size_t cannot hold them.
void raise_no_memory(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        PyErr_Format(PyExc_MemoryError, "cannot allocate %zu elements of %zu bytes: more bytes than a size_t holds",
                     count, size);
    } else {
        PyErr_Format(PyExc_MemoryError, "cannot allocate %zu bytes (%zu elements of %zu bytes)", count * size, count,
                     size);
    }
}

}  // namespace

void raise(const Failure& failure) { PyErr_SetString(exception_type(failure.type), failure.message); }

void raise_internal(std::string_view message, const std::source_location& where) {
    if (message.empty()) message = generic_failure_message;
    std::fprintf(stderr, "spatium: internal failure at %s:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    PyObject* type = get_internal_failure_type();
    if (type == nullptr) return;  // the creation error is set instead
    const Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return;
    PyErr_SetObject(type, text.get());
}

void raise_mutably_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); }
void raise_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); }

void translate_current_exception() {
    try {
        throw;
    } catch (const geomcore::InternalFailure& e) {
        raise_internal(e.what(), e.where());
    } catch (const geomcore::AllocationFailure& e) {
        raise_no_memory(e.count(), e.size());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal(e.what(), std::source_location::current());
    } catch (...) {
        raise_internal({}, std::source_location::current());
    }
}

}  // namespace spatium::frame
