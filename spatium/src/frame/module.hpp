#pragma once
// Filling module objects: the add step (with __all__), classes, functions and
// the cached submodule.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "frame/arguments.hpp"
#include "frame/bind.hpp"
#include "frame/callable.hpp"
#include "frame/copies.hpp"
#include "frame/failure.hpp"
#include "frame/lazy.hpp"
#include "frame/member.hpp"
#include "frame/object.hpp"
#include "frame/python.hpp"
#include "frame/records.hpp"

namespace spatium::frame {

// Appends `name` to the module's __all__ (creating the list on first use) and
// sets the attribute. `object` is borrowed.
bool add(PyObject* module, const char* name, PyObject* object);

// Registers with copyreg the reduction that a class's table declares
// (copies()), if it declares one; `module` holds the class.
inline bool register_declared_copies(PyObject* module, const ClassDef& def, PyTypeObject* type) {
    for (const Member& m : def.members) {
        if (m.kind == Kind::copies) return register_copies(module, type, *m.reducer);
    }
    return true;
}

template <BoundClass T>
bool add_class(PyObject* module) {
    PyTypeObject* type = type_object<T>();
    return type != nullptr && add(module, Bound<T>::name.c_str(), reinterpret_cast<PyObject*>(type)) &&
           register_declared_copies(module, Bound<T>::definition(), type);
}


// A submodule: built once per process from its definition, kept in its cell
// and attached to every later parent module object. It is refused in any
// interpreter other than the first that built it, and is not entered in
// sys.modules.
struct Submodule {
    PyModuleDef* def;
    std::atomic<std::int64_t> interpreter{-1};
    Lazy<> cell{};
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

    [[gnu::flatten]] static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) noexcept {
        return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
            PyObject* bound[sizeof...(Ps) > 0 ? sizeof...(Ps) : 1];
            PyObject* const* given = args;  // all by position: already in parameter order
            if (kwnames != nullptr || nargs != sizeof...(Ps)) [[unlikely]] {
                if (!bind(signature, args, nargs, kwnames, bound)) return nullptr;
                given = bound;
            }
            typename Args::type converted;
            if (!load_arguments(converted, given, Names::names)) return nullptr;
            return invoke(converted, [](auto&&... a) { return M::call(std::forward<decltype(a)>(a)...); });
        });
    }
};

struct Function {
    const char* name;
    const char* doc;
    PyCFunctionFastWithKeywords fastcall;
    api::Record record;
};

template <Name Fn, auto F, Name... Ps>
inline constexpr auto module_function_json = detail::freeze<[] {
    using M = AsFunction<F>;
    return api::function_record<typename M::params, typename M::result>(
        {Fn.view(), "", true, api::Receiver::none, api::Decoration::none}, ParamNames<Ps...>::names);
}>();

template <Name Fn, auto F, Name... Ps>
constexpr Function function() {
    return {Fn.c_str(), signature_doc<Fn, false, Ps...>.data(), &FunctionEntry<Fn, F, Ps...>::fastcall,
            {api::key_of("function", "." + detail::text(Fn.view())),
             module_function_json<Fn, F, Ps...>.data(), true}};
}

// A built-in function bound to the module (its __module__ the module's
// __name__), added under its __name__.
bool add_function(PyObject* module, const Function& f);

// ---- module contents ---------------------------------------------------------------

// One attribute of a module, in the order of the module's contents: a class,
// a function or a submodule.
struct ModuleItem {
    enum class Kind { bound_class, function, submodule };
    Kind kind;
    std::uint64_t id;
    bool (*add_class)(PyObject*) = nullptr;
    Function function{};
    Submodule* submodule = nullptr;
};

template <BoundClass T>
constexpr ModuleItem class_item() {
    return {ModuleItem::Kind::bound_class, api::class_id(Bound<T>::name.view()), &add_class<T>};
}

constexpr ModuleItem function_item(const Function& f) {
    return {ModuleItem::Kind::function, f.record.key, nullptr, f};
}

// `name` is the submodule's full name ("spatium.geometry").
constexpr ModuleItem submodule_item(Submodule& sub, std::string_view name) {
    return {ModuleItem::Kind::submodule, api::module_id(name.substr(name.rfind('.') + 1)), nullptr, {}, &sub};
}

// The exec step: adds every item in order, stopping at the first failure.
bool fill(PyObject* module, std::span<const ModuleItem> items);

// The records of a module ("spatium", "geometry") and of its functions.
template <Name ModuleName, const auto& Items>
inline constexpr auto module_records = api::assemble<[] {
    std::string members;
    for (const ModuleItem& item : Items) {
        if (!members.empty()) members += ",";
        members += api::quoted(api::decimal(item.id));
    }
    std::string out;
    api::emit(out, api::module_id(ModuleName.view()),
              R"({"type":"module","name":)" + api::quoted(ModuleName.view()) + R"(,"id":)" +
                  api::quoted(api::decimal(api::module_id(ModuleName.view()))) + R"(,"members":[)" + members +
                  R"(],"incomplete":false})");
    for (const ModuleItem& item : Items) {
        if (item.kind == ModuleItem::Kind::function) api::emit(out, item.function.record.key, item.function.record.json);
    }
    return out;
}>();

}  // namespace spatium::frame
