// The module entry: PyInit_spatium, the contents of spatium and of its
// submodule spatium.geometry (in the order they are added and listed in
// __all__), and their published records.

#include "classes.hpp"
#include "frame/module.hpp"
#include "geometry/intersection.hpp"
#include "geomcore/list/pool.hpp"

namespace spatium {
namespace {

// This one array feeds both exec_geometry and the published records at the end of the namespace,
// so an item added here reaches the runtime module and its records together.
constexpr frame::ModuleItem geometry_contents[] = {
    frame::class_item<geomcore::Circle>(),
    frame::function_item(geometry::circle_circle_function),
    frame::function_item(geometry::circle_point_function),
    frame::function_item(geometry::circle_point_unchecked_function),
    frame::function_item(geometry::plane_line_function),
    frame::class_item<geomcore::Plane>(),
};

// An exec slot must return 0 on success and -1 with an exception set, so fill's bool is mapped to
// those values, and guarded gets the same -1 as its failure value.
int exec_geometry(PyObject* module) {
    return frame::guarded<int>(-1, [&] { return frame::fill(module, geometry_contents) ? 0 : -1; });
}

// Without the Py_mod_gil entry, a free-threaded interpreter would switch the global lock back on
// when importing the module. The zero entry ends the table.
PyModuleDef_Slot geometry_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_geometry)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

constexpr char geometry_name[] = "spatium.geometry";

PyModuleDef geometry_def = {
    PyModuleDef_HEAD_INIT, geometry_name, "", 0, nullptr, geometry_slots, nullptr, nullptr, nullptr,
};

frame::Submodule geometry_module{&geometry_def};

constexpr frame::ModuleItem spatium_contents[] = {
    frame::class_item<geomcore::AngleDegrees>(),
    frame::class_item<geomcore::AngleRadians>(),
    frame::class_item<geomcore::Quat>(),
    frame::class_item<VecList>(),
    frame::class_item<geomcore::Vec3d>(),
    frame::submodule_item(geometry_module, geometry_name),
};

// Other Python threads run while this one waits for the pool.
constexpr geomcore::list::pool::CallerHooks release_while_pooling{&frame::away_for_pool, &frame::back_from_pool};

int exec_spatium(PyObject* module) {
    // Set before fill runs, so the hooks are in place by the time Python code can reach VecList
    // and start pool work.
    geomcore::list::pool::set_caller_hooks(release_while_pooling);
    return frame::guarded<int>(-1, [&] { return frame::fill(module, spatium_contents) ? 0 : -1; });
}

PyModuleDef_Slot spatium_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_spatium)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef spatium_def = {
    PyModuleDef_HEAD_INIT, "spatium", "", 0, nullptr, spatium_slots, nullptr, nullptr, nullptr,
};

}  // namespace

SPATIUM_PUBLISH_RECORDS(frame::module_records<"spatium", spatium_contents>);
SPATIUM_PUBLISH_RECORDS(frame::module_records<"geometry", geometry_contents>);

}  // namespace spatium

// Multi-phase initialisation: this returns only the definition. The interpreter creates the module
// from it and then runs exec_spatium, so the contents do not exist yet when this function returns.
PyMODINIT_FUNC PyInit_spatium() { return PyModuleDef_Init(&spatium::spatium_def); }
