// The casters' slow and cold paths (convert.hpp): the not-an-instance error,
// indices that are not small non-negative ints, and bools that are not True
// or False.

#include <cstdint>

#include "frame/convert.hpp"

namespace spatium::frame {

// None is reported by its value, not as a 'NoneType' object. If the type's qualified name cannot
// be read, that error stays set instead of the TypeError.
void raise_not_instance(PyObject* o, const char* class_name) {
    if (o == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
        return;
    }
    const Ref qualname(PyType_GetQualName(Py_TYPE(o)));
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), class_name);
}

// `out` is written only on success. `negative` is set to true but never reset, so the caller must
// start it at false.
bool load_index(PyObject* o, std::size_t& out, bool& negative) {
    unsigned long long value;
    // Declared outside the branch so that the int made by __index__ is still alive for the error
    // path.
    Ref index;
    if (PyLong_Check(o)) {
        value = PyLong_AsUnsignedLongLong(o);
    } else {
        index = Ref(PyNumber_Index(o));
        if (!index) return false;
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // The all-ones value is also a valid result for 2**64 - 1, so only a pending exception tells
    // failure apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyObject* number = index ? index.get() : o;
        // Only negatives are reworded: -5 gives "must be 0 or more, not -5", while 2**64 keeps
        // Python's own OverflowError.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) || PyLong_IsNegative(number) != 1) return false;
        PyErr_Clear();
        // An int's digits, whatever an int subclass's __str__ says.
        const Ref digits(PyNumber_ToBase(number, 10));
        if (!digits) return false;
        PyErr_Format(PyExc_OverflowError, "must be 0 or more, not %U", digits.get());
        negative = true;
        return false;
    }
    if constexpr (sizeof(std::size_t) < sizeof(unsigned long long)) {
        // Where size_t has 32 bits, the cast below would turn 2**32 into 0.
        if (value > SIZE_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
    }
    out = static_cast<std::size_t>(value);
    return true;
}

namespace {

// numpy's bool scalar, recognised by its type's module and name so that numpy
// need not be imported.
bool is_numpy_bool(PyTypeObject* type) {
    // A failed lookup counts as no match, and its error is cleared so that the caller can raise
    // its own.
    const Ref module(PyType_GetModuleName(type));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || !PyUnicode_EqualToUTF8(module.get(), "numpy")) return false;
    const Ref name(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_EqualToUTF8(name.get(), "bool_") || PyUnicode_EqualToUTF8(name.get(), "bool");
}

}  // namespace

// Caster<bool> handles True and False before calling this. Other objects are not tested for truth:
// 1 or "x" raises TypeError.
bool load_bool(PyObject* o, bool& out) {
    PyTypeObject* type = Py_TYPE(o);
    if (!is_numpy_bool(type)) {
        raise_not_instance(o, "bool");
        return false;
    }
    auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
    if (nb_bool == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                     reinterpret_cast<PyObject*>(type));
        return false;
    }
    const int truth = nb_bool(o);
    // A negative result means __bool__ raised; its exception is left set and `out` untouched.
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

}  // namespace spatium::frame
