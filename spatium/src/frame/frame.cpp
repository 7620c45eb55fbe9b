// The parts of the binding frame that do not depend on a class: argument
// binding and its messages, the conversions' cold paths, the errors, type
// building and the module steps.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/bind.hpp"
#include "frame/convert.hpp"
#include "frame/failure.hpp"
#include "frame/members.hpp"
#include "frame/module.hpp"

namespace spatium::frame {

// ---- errors -------------------------------------------------------------------

namespace {

// Supplies the parts of the binding that need no knowledge of a class: it sorts call arguments
// into parameter order, converts indexes and numpy bools, sets Python errors, builds types from
// ClassDef tables and fills modules. bind leaves borrowed pointers in `out`, and when the
// conversion of one of them fails, argument_error can put the parameter's name into the message.
// fill adds a module's items in order, while ready_type and attach_submodule build their object
// once and keep it in an atomic behind a mutex. The public functions that can fail return false or
// null with a Python exception set.
std::atomic<PyObject*> internal_failure_type{nullptr};
PyMutex internal_failure_building{};

// PyErr_NewExceptionWithDoc needs a dotted name: the part before the last dot becomes __module__,
// here spatium_native, and the rest the class name.
constexpr const char internal_failure_name[] = "spatium_native.InternalFailure";
constexpr const char internal_failure_doc[] =
    "Raised when the native code of the spatium module fails internally.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "usually propagates all the way up and ends the interpreter.";
constexpr const char generic_failure_message[] = "internal failure in spatium";

// Double-checked creation. The reference returned is borrowed from the atomic, which holds it for
// good. When creation fails nothing is stored, the Python error stays set and the next call tries
// again.
PyObject* get_internal_failure_type() {
    if (PyObject* t = internal_failure_type.load(std::memory_order_acquire)) return t;
    PyMutex_Lock(&internal_failure_building);
    PyObject* t = internal_failure_type.load(std::memory_order_acquire);
    if (t == nullptr) {
        t = PyErr_NewExceptionWithDoc(internal_failure_name, internal_failure_doc,
                                      PyExc_BaseException, nullptr);
        if (t != nullptr) internal_failure_type.store(t, std::memory_order_release);
    }
    PyMutex_Unlock(&internal_failure_building);
    return t;
}

PyObject* exception_type(Exception e) {
    switch (e) {
        case Exception::index_error: return PyExc_IndexError;
        case Exception::value_error: return PyExc_ValueError;
    }
    return PyExc_SystemError;
}

}  // namespace

void raise(const Failure& failure) { PyErr_SetString(exception_type(failure.type), failure.message); }

void raise_internal(std::string_view message, const std::source_location& where) {
    if (message.empty()) message = generic_failure_message;
    // The view need not end in a NUL, so its length goes along as the precision of %.*s. The
    // report is printed and flushed before any Python object is made, so it gets out even if
    // creating the exception fails.
    std::fprintf(stderr, "spatium: internal failure at %s:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    PyObject* type = get_internal_failure_type();
    if (type == nullptr) return;  // the creation error is set instead
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void raise_mutably_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed"); }
void raise_borrowed() { PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); }

void translate_current_exception() {
    try {
        // Valid only inside a catch handler, as in guarded; with no exception being handled, a
        // bare throw calls std::terminate.
        throw;
    } catch (const geomcore::InternalFailure& e) {
        raise_internal(e.what(), e.where());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // The throw site of such an exception is unknown, so the place reported is this line; an
        // InternalFailure brings its own place along.
        raise_internal(e.what(), std::source_location::current());
    } catch (...) {
        raise_internal({}, std::source_location::current());
    }
}

// ---- conversions ----------------------------------------------------------------

void raise_not_instance(PyObject* o, const char* class_name) {
    // None is named by its value, not by its type name NoneType. For other objects a failed lookup
    // of the type name leaves that lookup's error set, so an exception is pending on every way
    // out.
    if (o == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
        return;
    }
    PyObject* qualname = PyType_GetQualName(Py_TYPE(o));
    if (qualname == nullptr) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname, class_name);
    Py_DECREF(qualname);
}

// Converts an int, or an object with __index__, to size_t. `out` is written only on success. A
// negative int or one too large for the type gives OverflowError, and a float gives TypeError from
// PyNumber_Index. True passes as 1, since bool is a subclass of int.
bool load_index(PyObject* o, std::size_t& out) {
    unsigned long long value;
    if (PyLong_Check(o)) {
        value = PyLong_AsUnsignedLongLong(o);
    } else {
        PyObject* index = PyNumber_Index(o);
        if (index == nullptr) return false;
        value = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    // All bits set is both the error return and the legal value 2**64 - 1 (where long long has 64
    // bits), so only a pending exception tells the two apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // Compiled to a test only where size_t is narrower. With a 32-bit size_t, 2**32 would
    // otherwise be cut to 0 and pass as a valid index.
    if constexpr (sizeof(std::size_t) < sizeof(unsigned long long)) {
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
    PyObject* module = PyType_GetModuleName(type);
    if (module == nullptr) {
        // A failed lookup just means "not numpy's bool": the error is dropped here so that
        // load_bool can set its own TypeError with no stale exception behind it.
        PyErr_Clear();
        return false;
    }
    const bool from_numpy = PyUnicode_Check(module) && PyUnicode_EqualToUTF8(module, "numpy");
    Py_DECREF(module);
    if (!from_numpy) return false;
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    // The scalar type is called bool_ or bool, depending on the numpy release.
    const bool is_bool = PyUnicode_EqualToUTF8(name, "bool_") || PyUnicode_EqualToUTF8(name, "bool");
    Py_DECREF(name);
    return is_bool;
}

}  // namespace

// Accepts numpy's bool scalar and nothing else. Python's own True and False are refused here as
// well, so a caller has to handle them before coming here.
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
    // nb_bool returns -1 with its exception set, or 0 or 1; `out` stays untouched on error.
    const int truth = nb_bool(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

// ---- argument binding ----------------------------------------------------------------

namespace {

// The name as it appears in messages: class_name "A" with function_name "f" gives "A.f()", and a
// null class_name gives "f()".
std::string full_name(const Signature& sig) {
    std::string s;
    if (sig.class_name != nullptr) {
        s += sig.class_name;
        s += '.';
    }
    s += sig.function_name;
    s += "()";
    return s;
}

[[gnu::cold]] bool too_many_positional(const Signature& sig, std::size_t given) {
    // `given` is above sig.count here, so the singular comes up only for a function without
    // parameters: "f() takes 0 positional arguments but 1 was given".
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                 full_name(sig).c_str(), sig.count, given, given == 1 ? "was" : "were");
    return false;
}

[[gnu::cold]] bool unexpected_keyword(const Signature& sig, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name(sig).c_str(), key);
    return false;
}

[[gnu::cold]] bool multiple_values(const Signature& sig, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'", full_name(sig).c_str(), key);
    return false;
}

// Names every parameter still null in `out`, in signature order, and joins them as Python does:
// 'x' alone, then 'x' and 'y', then 'x', 'y', and 'z'. The comma appears only from three names on.
[[gnu::cold]] bool missing_arguments(const Signature& sig, PyObject* const* out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.parameters[i]);
    }
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() > 2) list += ',';
            list += ' ';
            if (i + 1 == missing.size()) list += "and ";
        }
        list += '\'';
        list += missing[i];
        list += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", full_name(sig).c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
}

// Index of the parameter named `key`, or -1.
Py_ssize_t parameter_index(const Signature& sig, PyObject* key) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
    // A key that is no string, or one that has no UTF-8 form such as a lone surrogate, cannot
    // match a parameter. The encoding error is cleared, and the caller reports the key as an
    // unexpected keyword.
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < sig.count; ++i) {
        const char* p = sig.parameters[i];
        // Lengths are compared first, so memcmp stays within both strings and a key with an
        // embedded NUL cannot match on its prefix.
        if (std::strlen(p) == static_cast<std::size_t>(length) && std::memcmp(p, text, length) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// Relies on `out` holding null for each parameter not yet given. With x passed by position, out[0]
// is already set, so a keyword x ends in "multiple values" and does not overwrite it.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
    const Py_ssize_t i = parameter_index(sig, key);
    if (i < 0) return unexpected_keyword(sig, key);
    if (out[i] != nullptr) return multiple_values(sig, key);
    out[i] = value;
    return true;
}

// Each parameter is required: a signature has no defaults here, so one remaining null fails the
// call.
bool check_complete(const Signature& sig, PyObject* const* out) {
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (out[i] == nullptr) return missing_arguments(sig, out);
    }
    return true;
}

}  // namespace

// Binds a vectorcall, where the keyword values follow the positional ones in `args`. For
// parameters x, y, z and the call f(1, z=3, y=2), args is [1, 3, 2], nargs is 1 and kwnames is (z,
// y): out[0] = 1, then out[2] = args[1] = 3 and out[1] = args[2] = 2. `out` needs room for
// sig.count pointers, which are borrowed and valid only as long as the caller's arguments.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    const auto given = static_cast<std::size_t>(nargs);
    // Checked before anything is written, because the copy below would otherwise run past the end
    // of `out`.
    if (given > sig.count) return too_many_positional(sig, given);
    for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
    if (kwnames == nullptr && given == sig.count) [[likely]] return true;
    // Null marks "not given", which place_keyword and check_complete depend on; the caller's array
    // may hold anything. The fast path above needs none of this, having filled each entry.
    for (std::size_t i = given; i < sig.count; ++i) out[i] = nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_complete(sig, out);
}

// The same binding for the tuple and dict form of a call, as tp_new receives it. `kwargs` may be
// null, and its values, like the tuple's items, are borrowed.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    if (given > sig.count) return too_many_positional(sig, given);
    for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs == nullptr && given == sig.count) [[likely]] return true;
    for (std::size_t i = given; i < sig.count; ++i) out[i] = nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, key, value, out)) return false;
        }
    }
    return check_complete(sig, out);
}

// Rewrites the pending TypeError of a failed conversion to name the parameter: "'None' is not an
// instance of 'T'" becomes "argument 'p': 'None' is not an instance of 'T'". It returns false in
// each case, so a caller can return its result directly.
bool argument_error(const char* name) {
    PyObject* raised = PyErr_GetRaisedException();
    // Exactly TypeError: a subclass may carry data that a new exception would lose, and other
    // errors, such as the OverflowError from load_index, go back unchanged.
    if (raised == nullptr || !Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(raised);
        return false;
    }
    PyObject* replacement = nullptr;
    if (PyObject* text = PyObject_Str(raised)) {
        PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
        Py_DECREF(text);
        if (message != nullptr) {
            replacement = PyObject_CallOneArg(PyExc_TypeError, message);
            Py_DECREF(message);
        }
    }
    if (replacement == nullptr) {  // that error replaces the conversion's
        Py_DECREF(raised);
        return false;
    }
    // PyException_GetCause gives a new reference and PyException_SetCause takes it over, so there
    // is nothing to release here.
    if (PyObject* cause = PyException_GetCause(raised)) PyException_SetCause(replacement, cause);
    Py_DECREF(raised);
    PyErr_SetRaisedException(replacement);
    return false;
}

// ---- comparison ----------------------------------------------------------

PyObject* compare_not_equal(PyObject* self, PyObject* other) {
    PyObject* equal = PyObject_RichCompare(self, other, Py_EQ);
    if (equal == nullptr) return nullptr;
    const int truth = PyObject_IsTrue(equal);
    Py_DECREF(equal);
    if (truth < 0) return nullptr;
    return Py_NewRef(truth ? Py_False : Py_True);
}

// ---- type building -----------------------------------------------------------------------

namespace {

// Adapts the sequence protocol to the mapping one. build_type installs it only together with
// mp_subscript, so the pointer called here is set. It fills no sq_length, so PySequence_GetItem
// passes a negative position on unadjusted and mp_subscript has to deal with it.
PyObject* sequence_item(PyObject* self, Py_ssize_t position) {
    PyObject* index = PyLong_FromSsize_t(position);
    if (index == nullptr) return nullptr;
    PyObject* item = Py_TYPE(self)->tp_as_mapping->mp_subscript(self, index);
    Py_DECREF(index);
    return item;
}

template <class F>
void* slot_pointer(F* f) {
    return reinterpret_cast<void*>(f);
}

// Translates the member table into slots, methods and properties and creates a heap type from
// them. The "builtins." prefix becomes __module__, and the part after it the class name.
PyTypeObject* build_type(const ClassDef& def) {
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> properties;
    const std::string type_name = std::string("builtins.") + def.name;  // the type keeps a copy
    std::vector<PyType_Slot> slots;
    const char* doc = nullptr;
    bool compares = false;
    bool multiplies = false;

    for (const Member& m : def.members) {
        switch (m.kind) {
            case Kind::constructor:
                slots.push_back({Py_tp_new, slot_pointer(m.construct)});
                // Calling the type directly goes through the vectorcall entry without packing a
                // tuple; tp_new still serves calls that reach it through T.__new__.
                slots.push_back({Py_tp_vectorcall, slot_pointer(m.construct_fast)});
                doc = m.doc;
                break;
            case Kind::method:
            case Kind::static_method: {
                // A member with a fastcall entry takes arguments; one without is called through
                // noargs. The flags must agree with the entry's real signature, because the
                // interpreter uses them to cast the pointer back before calling it.
                const int flags = (m.kind == Kind::static_method ? METH_STATIC : 0) |
                                  (m.fastcall != nullptr ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS);
                PyCFunction entry = m.fastcall != nullptr
                                        ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.fastcall))
                                        : m.noargs;
                methods.push_back({m.name, entry, flags, m.doc});
                break;
            }
            case Kind::property: properties.push_back({m.name, m.get, m.set, nullptr, nullptr}); break;
            case Kind::repr: slots.push_back({Py_tp_repr, slot_pointer(m.unary)}); break;
            case Kind::hash: slots.push_back({Py_tp_hash, slot_pointer(m.hash)}); break;
            case Kind::getitem:
                slots.push_back({Py_mp_subscript, slot_pointer(m.subscript)});
                slots.push_back({Py_sq_item, slot_pointer(&sequence_item)});
                break;
            case Kind::length: slots.push_back({Py_mp_length, slot_pointer(m.length)}); break;
            case Kind::iter: slots.push_back({Py_tp_iter, slot_pointer(m.unary)}); break;
            case Kind::next: slots.push_back({Py_tp_iternext, slot_pointer(m.unary)}); break;
            case Kind::neg: slots.push_back({Py_nb_negative, slot_pointer(m.unary)}); break;
            case Kind::buffer:
                slots.push_back({Py_bf_getbuffer, slot_pointer(m.getbuffer)});
                slots.push_back({Py_bf_releasebuffer, slot_pointer(m.releasebuffer)});
                break;
            case Kind::add: slots.push_back({Py_nb_add, slot_pointer(def.add_slot)}); break;
            case Kind::sub: slots.push_back({Py_nb_subtract, slot_pointer(def.subtract_slot)}); break;
            case Kind::truediv: slots.push_back({Py_nb_true_divide, slot_pointer(def.divide_slot)}); break;
            // A type has one nb_multiply, called for either operand order, and one tp_richcompare
            // for the six comparisons. The members therefore only set a flag, and the shared slot
            // is pushed once after the loop.
            case Kind::mul:
            case Kind::rmul: multiplies = true; break;
            case Kind::lt:
            case Kind::le:
            case Kind::eq:
            case Kind::ne:
            case Kind::gt:
            case Kind::ge: compares = true; break;
            case Kind::copies: break;  // registered with copyreg by the module, not a slot
        }
    }
    if (multiplies) slots.push_back({Py_nb_multiply, slot_pointer(def.multiply_slot)});
    if (compares) slots.push_back({Py_tp_richcompare, slot_pointer(def.richcompare_slot)});
    if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    // CPython walks both tables up to a null name, so these entries must come last.
    methods.push_back({nullptr, nullptr, 0, nullptr});
    properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    // The type refers to its method and property tables for the rest of the
    // process, so they get storage of their own that is never freed (the
    // type's tp_methods and tp_getset keep them reachable).
    auto* method_table = new PyMethodDef[methods.size()];
    std::copy(methods.begin(), methods.end(), method_table);
    auto* property_table = new PyGetSetDef[properties.size()];
    std::copy(properties.begin(), properties.end(), property_table);
    slots.push_back({Py_tp_methods, method_table});
    slots.push_back({Py_tp_getset, property_table});
    slots.push_back({Py_tp_alloc, slot_pointer(def.alloc)});
    // Matches the flags below, which leave out Py_TPFLAGS_HAVE_GC: instances are not tracked by
    // the garbage collector and must not be freed with PyObject_GC_Del.
    slots.push_back({Py_tp_free, slot_pointer(&PyObject_Free)});
    slots.push_back({Py_tp_dealloc, slot_pointer(def.dealloc)});
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // `doc` is set only by a constructor member, so a class without one cannot be instantiated
    // from Python. Py_TPFLAGS_BASETYPE is absent too, so no class can be subclassed.
    if (doc == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{type_name.c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        delete[] method_table;
        delete[] property_table;
        // Takes the original error out before the RuntimeError is set, then chains it as
        // __cause__. PyException_SetCause and PyErr_SetRaisedException both take over their
        // references.
        PyObject* cause = PyErr_GetRaisedException();
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", def.name);
        PyObject* error = PyErr_GetRaisedException();
        PyException_SetCause(error, cause);
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyTypeObject* ready_type(const ClassDef& def, std::atomic<PyTypeObject*>& cache, PyMutex& building) {
    // PyMutex_Lock lets go of the interpreter while it waits, so a thread that
    // finds the type being built cannot deadlock the builder.
    PyMutex_Lock(&building);
    PyTypeObject* type = cache.load(std::memory_order_acquire);
    if (type == nullptr) {
        // guarded turns a C++ exception such as bad_alloc into a Python one, so control reaches
        // the unlock below; an escaping exception would leave the mutex locked for good. A failed
        // build is not cached, and the next call tries again.
        type = guarded<PyTypeObject*>(nullptr, [&] { return build_type(def); });
        if (type != nullptr) cache.store(type, std::memory_order_release);
    }
    PyMutex_Unlock(&building);
    return type;
}

PyTypeObject* ready_type_for_use(const ClassDef& def, std::atomic<PyTypeObject*>& cache,
                                 PyMutex& building) {
    PyTypeObject* type = ready_type(def, cache, building);
    if (type == nullptr) {
        // Prints the build error and clears it, so that the internal failure can be set in its
        // place. The caller still gets null.
        PyErr_WriteUnraisable(nullptr);
        const std::string message = std::string("failed to create type object for `") + def.name + "`";
        raise_internal(message, std::source_location::current());
    }
    return type;
}

// ---- modules --------------------------------------------------------------------------------

bool add(PyObject* module, const char* name, PyObject* object) {
    PyObject* all = nullptr;
    const int found = PyObject_GetOptionalAttrString(module, "__all__", &all);
    if (found < 0) return false;
    if (found == 0) {
        all = PyList_New(0);
        if (all == nullptr) return false;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    if (!PyList_Check(all)) {
        // An __all__ that is a tuple, say, ends in TypeError, as names can be appended only to a
        // list.
        raise_not_instance(all, "list");
        Py_DECREF(all);
        return false;
    }
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) {
        Py_DECREF(all);
        return false;
    }
    if (PyList_Append(all, key) < 0) {
        PyErr_Clear();
        raise_internal("could not append __name__ to __all__", std::source_location::current());
        Py_DECREF(key);
        Py_DECREF(all);
        return false;
    }
    Py_DECREF(all);
    const int set = PyObject_SetAttr(module, key, object);
    Py_DECREF(key);
    return set == 0;
}

bool add_function(PyObject* module, const Function& f) {
    // The function object keeps a pointer to its method entry, and both live
    // for the rest of the process.
    auto* def = new PyMethodDef{f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.fastcall)),
                                METH_FASTCALL | METH_KEYWORDS, f.doc};
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return false;
    PyObject* function = PyCMethod_New(def, module, module_name, nullptr);
    Py_DECREF(module_name);
    if (function == nullptr) return false;
    bool ok = false;
    // The attribute name is read back from the function object, so the entry in __all__ and the
    // function's __name__ agree. `text` points into `name`, which must live until add returns.
    if (PyObject* name = PyObject_GetAttrString(function, "__name__")) {
        if (const char* text = PyUnicode_AsUTF8(name)) ok = add(module, text, function);
        Py_DECREF(name);
    }
    Py_DECREF(function);
    return ok;
}

// Adds the items in table order, which is also their order in __all__. The first failure ends the
// loop with its exception set; items added before it stay in the module.
bool fill(PyObject* module, std::span<const ModuleItem> items) {
    for (const ModuleItem& item : items) {
        bool ok = false;
        switch (item.kind) {
            case ModuleItem::Kind::bound_class: ok = item.add_class(module); break;
            case ModuleItem::Kind::function: ok = add_function(module, item.function); break;
            case ModuleItem::Kind::submodule: ok = attach_submodule(module, *item.submodule); break;
        }
        if (!ok) return false;
    }
    return true;
}

namespace {

// Runs by hand the two phases that the import system would run: creation from the definition, then
// its exec slots. Creation reads only the spec's name, so a SimpleNamespace with that attribute is
// enough of a spec.
PyObject* build_submodule(PyModuleDef* def) {
    PyObject* types = PyImport_ImportModule("types");
    if (types == nullptr) return nullptr;
    PyObject* namespace_type = PyObject_GetAttrString(types, "SimpleNamespace");
    Py_DECREF(types);
    if (namespace_type == nullptr) return nullptr;
    PyObject* kwargs = Py_BuildValue("{s:s}", "name", def->m_name);
    PyObject* spec = nullptr;
    if (kwargs != nullptr) {
        PyObject* no_args = PyTuple_New(0);
        if (no_args != nullptr) {
            spec = PyObject_Call(namespace_type, no_args, kwargs);
            Py_DECREF(no_args);
        }
        Py_DECREF(kwargs);
    }
    Py_DECREF(namespace_type);
    if (spec == nullptr) return nullptr;
    PyObject* module = PyModule_FromDefAndSpec2(def, spec, PYTHON_API_VERSION);
    Py_DECREF(spec);
    if (module == nullptr) return nullptr;
    // A create slot may return an object of some other type, which could not be filled as a
    // module.
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_ImportError, "creating %s did not give a module object", def->m_name);
        Py_DECREF(module);
        return nullptr;
    }
    if (PyModule_ExecDef(module, def) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

// Puts the submodule into `parent`, building it on the first call. One module object serves the
// whole process, and objects must not be shared between interpreters, so the first interpreter to
// arrive claims the submodule.
bool attach_submodule(PyObject* parent, Submodule& sub) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return false;
    std::int64_t expected = -1;
    // -1 means unclaimed. Interpreter 0 coming first stores 0. When it returns, the exchange fails
    // but loads 0 into `expected`, which equals `current`, so it passes. Interpreter 1 also finds
    // 0, which differs, and gets the ImportError.
    if (!sub.interpreter.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not yet support sub-interpreters: it can be imported only in the "
                     "interpreter that first imported it",
                     sub.def->m_name);
        return false;
    }
    PyObject* module = sub.cell.load(std::memory_order_acquire);
    if (module == nullptr) {
        PyMutex_Lock(&sub.building);
        // Repeated under the mutex: a thread that waited finds the module its predecessor stored
        // and does not run the exec step a second time.
        module = sub.cell.load(std::memory_order_acquire);
        if (module == nullptr) {
            module = build_submodule(sub.def);  // kept in the cell for the rest of the process
            if (module != nullptr) sub.cell.store(module, std::memory_order_release);
        }
        PyMutex_Unlock(&sub.building);
        if (module == nullptr) return false;
    }
    PyObject* name = PyModule_GetNameObject(module);
    if (name == nullptr) return false;
    const char* text = PyUnicode_AsUTF8(name);
    bool ok = false;
    if (text != nullptr) {
        // The parent's attribute is the last part of the dotted name: "spatium.geometry" is added
        // as "geometry". A name without a dot is used whole.
        const char* dot = std::strrchr(text, '.');
        ok = add(parent, dot != nullptr ? dot + 1 : text, module);
    }
    Py_DECREF(name);
    return ok;
}

}  // namespace spatium::frame
