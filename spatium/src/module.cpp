// The module entry: PyInit_spatium, the exec functions of spatium and of its
// submodule spatium.geometry.

#include "classes.hpp"
#include "frame/module.hpp"

namespace spatium {
namespace {

int exec_geometry(PyObject* module) {
    return frame::guarded<int>(-1, [&] {
        bool ok = frame::add_class<geomcore::Circle>(module);
        for (const frame::Function& f : geometry_functions) ok = ok && frame::add_function(module, f);
        ok = ok && frame::add_class<geomcore::Plane>(module);
        return ok ? 0 : -1;
    });
}

PyModuleDef_Slot geometry_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_geometry)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef geometry_def = {
    PyModuleDef_HEAD_INIT, "spatium.geometry", "", 0, nullptr, geometry_slots, nullptr, nullptr, nullptr,
};

frame::Submodule geometry{&geometry_def};

int exec_spatium(PyObject* module) {
    return frame::guarded<int>(-1, [&] {
        const bool ok = frame::add_class<geomcore::AngleDegrees>(module) &&
                        frame::add_class<geomcore::AngleRadians>(module) &&
                        frame::add_class<geomcore::Quat>(module) && frame::add_class<VecList>(module) &&
                        frame::add_class<geomcore::Vec3d>(module) && frame::attach_submodule(module, geometry);
        return ok ? 0 : -1;
    });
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
}  // namespace spatium

PyMODINIT_FUNC PyInit_spatium() { return PyModuleDef_Init(&spatium::spatium_def); }
