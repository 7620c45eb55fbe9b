#pragma once
// The entries of the C API's type-slot tables (PyType_Slot), which hold
// every slot function as a void*. Only that conversion belongs here.

#include "frame/python.hpp"

namespace spatium::frame {

// A slot function as PyType_Slot holds it.
template <class F>
void* slot_pointer(F* f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace spatium::frame
