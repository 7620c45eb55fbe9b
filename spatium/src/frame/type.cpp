// Type objects built from class tables (member.hpp): each member's slots
// and method and property entries, the slots shared by several members, the
// instance slots, then the type from its spec, once per process.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "frame/failure.hpp"
#include "frame/member.hpp"
#include "frame/object.hpp"
#include "frame/ref.hpp"
#include "frame/slots.hpp"
#include "frame/type_slots.hpp"

namespace spatium::frame {

PyObject* compare_not_equal(PyObject* self, PyObject* other) {
    const Ref equal(PyObject_RichCompare(self, other, Py_EQ));
    if (!equal) return nullptr;
    const int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return nullptr;
    return Py_NewRef(truth ? Py_False : Py_True);
}

namespace {

PyObject* sequence_item(PyObject* self, Py_ssize_t position) {
    const Ref index(PyLong_FromSsize_t(position));
    if (!index) return nullptr;
    return Py_TYPE(self)->tp_as_mapping->mp_subscript(self, index.get());
}

// What the members of a class table contribute to its type, in table order.
struct TypeParts {
    std::vector<PyType_Slot> slots;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> properties;
    const char* doc = nullptr;  // the constructor's; a class without one cannot be called
    bool compares = false;
    bool multiplies = false;
};

PyMethodDef method_entry(const Member& m) {
    const int flags = (m.kind == Kind::static_method ? METH_STATIC : 0) |
                      (m.fastcall != nullptr ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS);
    PyCFunction entry = m.fastcall != nullptr
                            ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.fastcall))
                            : m.noargs;
    return {m.name, entry, flags, m.doc};
}

void add_member(TypeParts& parts, const ClassDef& def, const Member& m) {
    std::vector<PyType_Slot>& slots = parts.slots;
    switch (m.kind) {
        case Kind::constructor:
            slots.push_back({Py_tp_new, slot_pointer(m.construct)});
            slots.push_back({Py_tp_vectorcall, slot_pointer(m.construct_fast)});
            parts.doc = m.doc;
            break;
        case Kind::method:
        case Kind::static_method: parts.methods.push_back(method_entry(m)); break;
        case Kind::property: parts.properties.push_back({m.name, m.get, m.set, nullptr, nullptr}); break;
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
        case Kind::mul:
        case Kind::rmul: parts.multiplies = true; break;
        case Kind::lt:
        case Kind::le:
        case Kind::eq:
        case Kind::ne:
        case Kind::gt:
        case Kind::ge: parts.compares = true; break;
        case Kind::copies: break;  // registered with copyreg by the module, not a slot
    }
}

// The slots that serve several members (* and its reflection, the six
// comparisons), and the class docstring.
void add_shared_slots(TypeParts& parts, const ClassDef& def) {
    if (parts.multiplies) parts.slots.push_back({Py_nb_multiply, slot_pointer(def.multiply_slot)});
    if (parts.compares) parts.slots.push_back({Py_tp_richcompare, slot_pointer(def.richcompare_slot)});
    if (parts.doc != nullptr) parts.slots.push_back({Py_tp_doc, const_cast<char*>(parts.doc)});
}

// The type refers to its method and property tables for the rest of the
// process, so they get storage of their own, handed to the type once it
// exists (its tp_methods and tp_getset keep them reachable): the entries and
// the terminating one.
template <class Entry>
std::unique_ptr<Entry[]> lasting_table(const std::vector<Entry>& entries, const Entry& end) {
    auto table = std::make_unique_for_overwrite<Entry[]>(entries.size() + 1);
    std::copy(entries.begin(), entries.end(), table.get());
    table[entries.size()] = end;
    return table;
}

// The storage of instances, the same in every class.
void add_instance_slots(std::vector<PyType_Slot>& slots, const ClassDef& def) {
    slots.push_back({Py_tp_alloc, slot_pointer(def.alloc)});
    slots.push_back({Py_tp_free, slot_pointer(&PyObject_Free)});
    slots.push_back({Py_tp_dealloc, slot_pointer(def.dealloc)});
}

// RuntimeError "An error occurred while initializing class ..." in place of
// the error set, which becomes its __cause__.
[[gnu::cold]] void raise_initialization_error(const char* class_name) {
    replace_raised(Cause::replaced, [&](PyObject*) {
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", class_name);
        return PyErr_GetRaisedException();
    });
}

PyTypeObject* build_type(const ClassDef& def) {
    TypeParts parts;
    for (const Member& m : def.members) add_member(parts, def, m);
    add_shared_slots(parts, def);
    auto methods = lasting_table(parts.methods, PyMethodDef{nullptr, nullptr, 0, nullptr});
    auto properties = lasting_table(parts.properties, PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    std::vector<PyType_Slot>& slots = parts.slots;
    slots.push_back({Py_tp_methods, methods.get()});
    slots.push_back({Py_tp_getset, properties.get()});
    add_instance_slots(slots, def);
    slots.push_back({0, nullptr});

    const std::string type_name = std::string("builtins.") + def.name;  // the type keeps a copy
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (parts.doc == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{type_name.c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        raise_initialization_error(def.name);
        return nullptr;
    }
    // The tables stay with the type (lasting_table).
    (void)methods.release();
    (void)properties.release();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyTypeObject* ready_type(const ClassDef& def, Lazy<PyTypeObject>& cache) {
    // A type that lost the race to another thread's (lazy.hpp) is released,
    // but its method and property tables are kept: a type is in a reference
    // cycle of its own, so only the collector frees it, at a time nothing
    // here learns, and until then gc.get_objects() reaches it and its
    // methods. That is a few hundred bytes for each thread that loses, once
    // per class and process.
    return cache.get([&] { return guarded<PyTypeObject*>(nullptr, [&] { return build_type(def); }); });
}

PyTypeObject* ready_type_for_use(const ClassDef& def, Lazy<PyTypeObject>& cache) {
    PyTypeObject* type = ready_type(def, cache);
    if (type == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        const std::string message = std::string("failed to create type object for `") + def.name + "`";
        raise_internal(message, std::source_location::current());
    }
    return type;
}

}  // namespace spatium::frame
