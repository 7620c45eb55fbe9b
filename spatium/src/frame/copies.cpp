// The objects behind copies and pickles (copies.hpp), each of a small type
// in no module: a class's reduction, the lookups by which a pickle finds a
// reduction again, and a snapshot of a list's rows. They hold strings and
// views, never an object that could hold them, so none of them takes part
// in the cyclic GC.

#include <string>

#include "frame/copies.hpp"
#include "frame/lazy.hpp"
#include "frame/type_slots.hpp"

namespace spatium::frame {

namespace {

// A helper type, built once per process. Each is named after the module it
// serves ("spatium.Reduction": its repr, its __module__, the messages that
// name its type), though it is no attribute of spatium: nothing looks it up
// by that name, since each object reduces itself (__reduce__,
// __reduce_ex__) to what a loading process finds by other names, so a
// pickle never names a helper type.
struct HelperType {
    PyType_Spec spec;
    Lazy<PyTypeObject> type{};

    PyTypeObject* get() {
        return type.get([&] { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec)); });
    }
};

// A function of the standard library that a pickle names, looked up once
// (a borrowed reference, kept for the rest of the process).
struct Library {
    const char* module;
    const char* name;
    Lazy<> function{};

    PyObject* get() {
        return function.get([&] { return PyImport_ImportModuleAttrString(module, name); });
    }
};

Library resolve_name{"pkgutil", "resolve_name"};
Library getitem{"operator", "getitem"};

template <class O>
O* new_object(HelperType& helper) {
    PyTypeObject* type = helper.get();
    if (type == nullptr) return nullptr;
    return reinterpret_cast<O*>(type->tp_alloc(type, 0));
}

// ---- lookups ------------------------------------------------------------------

// What pkgutil.resolve_name(path) finds when a pickle is loaded.
struct Lookup {
    PyObject_HEAD
    PyObject* path;  // "copyreg:dispatch_table", "spatium:geometry.Plane"
};

// The deallocators here release by hand what their objects hold: fields of
// the plain C structs that tp_alloc makes (no Ref can live there), and the
// reference to its heap type that every instance holds.
void lookup_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<Lookup*>(self)->path);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* lookup_reduce(PyObject* self, PyObject*) noexcept {
    PyObject* resolve = resolve_name.get();
    if (resolve == nullptr) return nullptr;
    return Py_BuildValue("(O(O))", resolve, reinterpret_cast<Lookup*>(self)->path);
}

PyMethodDef lookup_methods[] = {
    {"__reduce__", &lookup_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lookup_slots[] = {
    {Py_tp_dealloc, slot_pointer(&lookup_dealloc)},
    {Py_tp_methods, lookup_methods},
    {0, nullptr},
};

HelperType lookup_type{{"spatium.Lookup", sizeof(Lookup), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, lookup_slots}};

PyObject* new_lookup(const std::string& path) {
    auto* lookup = new_object<Lookup>(lookup_type);
    if (lookup == nullptr) return nullptr;
    Ref object(reinterpret_cast<PyObject*>(lookup));
    lookup->path = PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (lookup->path == nullptr) return nullptr;
    return object.release();
}

// The table's lookup, shared by every reduction (and so by every class in
// one stream).
Lazy<> dispatch_table_lookup;

// ---- reductions -----------------------------------------------------------------

// A class's reduction: called with an instance, it gives (rebuild, (state,)).
struct Reduction {
    PyObject_HEAD
    CopyDef* def;
    PyObject* table;  // the lookup of copyreg.dispatch_table
    PyObject* found;  // the lookup of the class
};

void reduction_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* r = reinterpret_cast<Reduction*>(self);
    Py_XDECREF(r->table);
    Py_XDECREF(r->found);
    type->tp_free(self);
    Py_DECREF(type);
}

[[gnu::cold, gnu::noinline]] PyObject* raise_reduction_arguments(const Reduction* r, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "the reduction of %s takes one argument, an instance to reduce (%zd given)",
                 r->def->class_name, given);
    return nullptr;
}

PyObject* reduction_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    auto* r = reinterpret_cast<Reduction*>(self);
    const Py_ssize_t given = PyTuple_GET_SIZE(args) + (kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0);
    if (given != 1 || PyTuple_GET_SIZE(args) != 1) [[unlikely]] return raise_reduction_arguments(r, given);
    PyObject* state = r->def->state(PyTuple_GET_ITEM(args, 0));
    if (state == nullptr) return nullptr;
    // "N" takes the reference over, also when building fails.
    return Py_BuildValue("(O(N))", r->def->rebuild_method.peek(), state);
}

PyObject* reduction_rebuild(PyObject* self, PyObject* state) noexcept {
    return reinterpret_cast<Reduction*>(self)->def->rebuild(state);
}

// The place where a loading process finds the reduction again.
PyObject* reduction_reduce(PyObject* self, PyObject*) noexcept {
    auto* r = reinterpret_cast<Reduction*>(self);
    PyObject* item = getitem.get();
    if (item == nullptr) return nullptr;
    return Py_BuildValue("(O(OO))", item, r->table, r->found);
}

PyMethodDef reduction_methods[] = {
    {"rebuild", &reduction_rebuild, METH_O,
     "rebuild($self, state, /)\n--\n\nA new instance from the state of a reduction."},
    {"__reduce__", &reduction_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reduction_slots[] = {
    {Py_tp_dealloc, slot_pointer(&reduction_dealloc)},
    {Py_tp_call, slot_pointer(&reduction_call)},
    {Py_tp_methods, reduction_methods},
    {0, nullptr},
};

HelperType reduction_type{{"spatium.Reduction", sizeof(Reduction), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, reduction_slots}};

// "spatium:Vec3d" in spatium, "spatium:geometry.Plane" in spatium.geometry:
// the submodule is reached as an attribute, since it cannot be imported.
bool class_path(PyObject* module, const char* class_name, std::string& path) {
    const Ref name(PyModule_GetNameObject(module));
    if (!name) return false;
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) return false;
    path = text;
    const std::size_t dot = path.find('.');
    if (dot == std::string::npos) path += ':';
    else path[dot] = ':', path += '.';
    path += class_name;
    return true;
}

PyObject* make_reduction(PyObject* module, CopyDef& def) {
    std::string path;
    if (!class_path(module, def.class_name, path)) return nullptr;
    PyObject* table = dispatch_table_lookup.get([] { return new_lookup("copyreg:dispatch_table"); });
    if (table == nullptr) return nullptr;
    auto* r = new_object<Reduction>(reduction_type);
    if (r == nullptr) return nullptr;
    Ref reduction(reinterpret_cast<PyObject*>(r));
    r->def = &def;
    r->table = Py_NewRef(table);
    r->found = new_lookup(path);
    if (r->found == nullptr) return nullptr;
    return reduction.release();
}

// The reduction of `def`, made once per process and kept for the rest of it
// (a borrowed reference): the __self__ of its rebuild method, which `def`
// keeps, so that no thread finds the one without the other.
PyObject* reduction_of(PyObject* module, CopyDef& def) {
    PyObject* rebuild = def.rebuild_method.get([&]() -> PyObject* {
        const Ref made(make_reduction(module, def));
        return made ? PyObject_GetAttrString(made.get(), "rebuild") : nullptr;
    });
    return rebuild != nullptr ? PyCFunction_GET_SELF(rebuild) : nullptr;
}

// ---- snapshots of rows ------------------------------------------------------------

// A list's rows as they were when it was taken: a memoryview of the list,
// whose export keeps the rows' block as it is. It exports the same buffer.
struct Rows {
    PyObject_HEAD
    PyObject* view;
};

void rows_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<Rows*>(self)->view);
    type->tp_free(self);
    Py_DECREF(type);
}

int rows_getbuffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    return PyObject_GetBuffer(reinterpret_cast<Rows*>(self)->view, view, flags);
}

// memoryview(PickleBuffer(rows)) from protocol 5 on, memoryview(bytes of the
// rows) below it.
PyObject* rows_reduce_ex(PyObject* self, PyObject* protocol) noexcept {
    const long p = PyLong_AsLong(protocol);
    if (p == -1 && PyErr_Occurred()) return nullptr;
    PyObject* view = reinterpret_cast<Rows*>(self)->view;
    PyObject* rows = p >= 5 ? PyPickleBuffer_FromObject(view) : PyBytes_FromObject(view);
    if (rows == nullptr) return nullptr;
    // "N" takes the reference over, also when building fails.
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyMemoryView_Type), rows);
}

// A snapshot never changes, so a deep copy is the snapshot itself.
PyObject* rows_deepcopy(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

PyMethodDef rows_methods[] = {
    {"__reduce_ex__", &rows_reduce_ex, METH_O, nullptr},
    {"__deepcopy__", &rows_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rows_slots[] = {
    {Py_tp_dealloc, slot_pointer(&rows_dealloc)},
    {Py_tp_methods, rows_methods},
    {Py_bf_getbuffer, slot_pointer(&rows_getbuffer)},
    {0, nullptr},
};

HelperType rows_type{{"spatium.Rows", sizeof(Rows), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, rows_slots}};

[[gnu::cold, gnu::noinline]] void raise_rows_type(const char* class_name, PyObject* state) {
    PyErr_Format(PyExc_TypeError, "%s state must be a C-contiguous bytes-like object, not %T", class_name, state);
}

}  // namespace

PyObject* snapshot_rows(PyObject* object) {
    Ref view(PyMemoryView_FromObject(object));
    if (!view) return nullptr;
    auto* rows = new_object<Rows>(rows_type);
    if (rows == nullptr) return nullptr;
    rows->view = view.release();  // the snapshot owns it
    return reinterpret_cast<PyObject*>(rows);
}

bool StateView::load(PyObject* state, const char* class_name) {
    if (!PyObject_CheckBuffer(state)) {
        raise_rows_type(class_name, state);
        return false;
    }
    if (PyObject_GetBuffer(state, &view_, PyBUF_SIMPLE) < 0) {
        // A buffer that cannot be seen as contiguous bytes (a strided view,
        // say) is of the wrong kind; any other error is the state's own.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError)) {
            return false;
        }
        replace_raised(Cause::replaced, [&](PyObject*) {
            raise_rows_type(class_name, state);
            return PyErr_GetRaisedException();
        });
        return false;
    }
    held_ = true;
    return true;
}

bool register_copies(PyObject* module, PyTypeObject* type, CopyDef& def) {
    PyObject* reduction = reduction_of(module, def);
    if (reduction == nullptr) return false;
    const Ref copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return false;
    const Ref done(PyObject_CallMethod(copyreg.get(), "pickle", "OO", reinterpret_cast<PyObject*>(type), reduction));
    return static_cast<bool>(done);
}

}  // namespace spatium::frame
