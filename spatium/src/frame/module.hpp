#pragma once
// Filling module objects: the add step (with __all__), classes, functions and
// the cached submodule.

#include <atomic>
#include <cstdint>

#include "frame/members.hpp"
#include "frame/object.hpp"
#include "frame/python.hpp"

namespace spatium::frame {

// Appends `name` to the module's __all__ (creating the list on first use) and
// sets the attribute. `object` is borrowed.
bool add(PyObject* module, const char* name, PyObject* object);

template <BoundClass T>
bool add_class(PyObject* module) {
    PyTypeObject* type = type_object<T>();
    return type != nullptr && add(module, Bound<T>::name.c_str(), reinterpret_cast<PyObject*>(type));
}


// A submodule: built once per process from its definition, kept in its cell
// and attached to every later parent module object. It is refused in any
// interpreter other than the first that built it, and is not entered in
// sys.modules.
struct Submodule {
    PyModuleDef* def;
    std::atomic<std::int64_t> interpreter{-1};
    std::atomic<PyObject*> cell{nullptr};
    PyMutex building{};
};

bool attach_submodule(PyObject* parent, Submodule& sub);

// ---- module functions ---------------------------------------------------------

template <Name Fn, auto F, Name... Ps>
struct FunctionEntry {
    using M = AsFunction<F>;
    using Args = ArgTuple<typename M::params>;
    static_assert(Args::size == sizeof...(Ps), "one name per parameter");
    using Names = ParamNames<Ps...>;
    static constexpr Signature signature{nullptr, Fn.c_str(), Names::names, sizeof...(Ps)};

    static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            PyObject* bound[sizeof...(Ps) > 0 ? sizeof...(Ps) : 1];
            if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
            typename Args::type converted;
            if (!load_all(converted, bound, Names::names)) return nullptr;
            return invoke(converted, [](auto&&... a) { return M::call(std::forward<decltype(a)>(a)...); });
        });
    }
};

struct Function {
    const char* name;
    const char* doc;
    PyCFunctionFastWithKeywords fastcall;
    const char* const* params;
};

template <Name Fn, auto F, Name... Ps>
constexpr Function function() {
    return {Fn.c_str(), signature_doc<Fn, false, Ps...>.data(), &FunctionEntry<Fn, F, Ps...>::fastcall,
            ParamNames<Ps...>::names};
}

// A built-in function bound to the module (its __module__ the module's
// __name__), added under its __name__.
bool add_function(PyObject* module, const Function& f);

}  // namespace spatium::frame
