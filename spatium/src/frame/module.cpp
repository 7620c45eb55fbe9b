// Filling module objects (module.hpp): the add step with __all__, module
// functions, the exec step over a module's contents, and the submodule built
// once per process.

#include <cstring>

#include "frame/module.hpp"

namespace spatium::frame {

namespace {

// The module's __all__, made an empty list on first use; null with an error
// set, also when it is no list.
Ref module_all(PyObject* module) {
    PyObject* found = nullptr;
    // A missing attribute gives 0 with no exception set, so only a negative result means failure.
    const int got = PyObject_GetOptionalAttrString(module, "__all__", &found);
    Ref all(found);
    if (got < 0) return Ref();
    if (got == 0) {
        all = Ref(PyList_New(0));
        if (!all) return Ref();
        // The module takes its own reference to this same list, so appends made through the
        // returned Ref show up in __all__.
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return Ref();
    }
    if (!PyList_Check(all.get())) {
        raise_not_instance(all.get(), "list");
        return Ref();
    }
    return all;
}

}  // namespace

bool add(PyObject* module, const char* name, PyObject* object) {
    Ref all = module_all(module);
    if (!all) return false;
    const Ref key(PyUnicode_FromString(name));
    if (!key) return false;
    if (PyList_Append(all.get(), key.get()) < 0) {
        // The list's own error is dropped first, so that the internal error is raised with no
        // exception pending.
        PyErr_Clear();
        raise_internal("could not append __name__ to __all__", std::source_location::current());
        return false;
    }
    all = Ref();
    return PyObject_SetAttr(module, key.get(), object) == 0;
}

bool add_function(PyObject* module, const Function& f) {
    // The function object keeps a pointer to its method entry, and both live
    // for the rest of the process.
    auto* def = new PyMethodDef{f.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.fastcall)),
                                METH_FASTCALL | METH_KEYWORDS, f.doc};
    Ref function;
    {
        const Ref module_name(PyModule_GetNameObject(module));
        if (!module_name) return false;
        // The module is passed as the function's self, which the fastcall wrapper ignores, and its
        // name becomes __module__. The defining class is null because the flags lack METH_METHOD.
        function = Ref(PyCMethod_New(def, module, module_name.get(), nullptr));
    }
    if (!function) return false;
    const Ref name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    // The text belongs to the name object, which must therefore stay alive until add() returns.
    const char* text = PyUnicode_AsUTF8(name.get());
    return text != nullptr && add(module, text, function.get());
}

// Items added before a failure stay on the module; false tells the caller that an exception is set
// and the exec step must fail.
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

// types.SimpleNamespace(name=name): the spec a module is created from.
Ref module_spec(const char* name) {
    Ref namespace_type;
    {
        const Ref types(PyImport_ImportModule("types"));
        if (!types) return Ref();
        namespace_type = Ref(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
    }
    if (!namespace_type) return Ref();
    const Ref kwargs(Py_BuildValue("{s:s}", "name", name));
    if (!kwargs) return Ref();
    const Ref no_args(PyTuple_New(0));
    if (!no_args) return Ref();
    return Ref(PyObject_Call(namespace_type.get(), no_args.get(), kwargs.get()));
}

// Returns a new reference to a module that is both created and executed, or null with an error
// set.
PyObject* build_submodule(PyModuleDef* def) {
    Ref module;
    {
        const Ref spec = module_spec(def->m_name);
        if (!spec) return nullptr;
        module = Ref(PyModule_FromDefAndSpec2(def, spec.get(), PYTHON_API_VERSION));
    }
    if (!module) return nullptr;
    // A definition's create slot may return an object of another type, while the exec step below
    // needs a real module.
    if (!PyModule_Check(module.get())) {
        PyErr_Format(PyExc_ImportError, "creating %s did not give a module object", def->m_name);
        return nullptr;
    }
    // Creation from a spec does not run the exec slots, so they are run here. On failure the Ref
    // releases the partly filled module.
    if (PyModule_ExecDef(module.get(), def) < 0) return nullptr;
    return module.release();
}

}  // namespace

bool attach_submodule(PyObject* parent, Submodule& sub) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return false;
    std::int64_t expected = -1;
    if (!sub.interpreter.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not yet support sub-interpreters: it can be imported only in the "
                     "interpreter that first imported it",
                     sub.def->m_name);
        return false;
    }
    // Kept in the cell for the rest of the process.
    PyObject* module = sub.cell.get([&] { return build_submodule(sub.def); });
    if (module == nullptr) return false;
    const Ref name(PyModule_GetNameObject(module));
    if (!name) return false;
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) return false;
    const char* dot = std::strrchr(text, '.');
    return add(parent, dot != nullptr ? dot + 1 : text, module);
}

}  // namespace spatium::frame
