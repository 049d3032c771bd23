// Finding the native entries and operation tables that tarsk's modules publish.
//
// A module publishes functions in its `__capi__` dict: entry name -> capsule
// whose name is the entry's signature text. A class publishes its operation
// table as the capsule `__vtable__` in its dict, and every instance keeps a
// pointer to that table right after the object header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace tarsk::capi {

// The operation table an instance points to.
template <class Table>
const Table* table_of(PyObject* object) {
    struct Layout {
        PyObject_HEAD
        const Table* table;
    };
    return reinterpret_cast<Layout*>(object)->table;
}

// The function published as `entry` by `module_name`, with its signature text
// checked. Null with a Python exception set when it is missing or differs.
template <class Function>
Function import_function(const char* module_name, const char* entry, const char* signature) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) return nullptr;
    PyObject* table = PyObject_GetAttrString(module, "__capi__");
    Py_DECREF(module);
    if (table == nullptr) return nullptr;
    PyObject* capsule = PyDict_GetItemString(table, entry);
    Function function = nullptr;
    if (capsule == nullptr) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export the function %.200s", module_name, entry);
    } else if (!PyCapsule_IsValid(capsule, signature)) {
        PyErr_Format(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module_name, entry, signature, PyCapsule_GetName(capsule));
    } else {
        function = reinterpret_cast<Function>(PyCapsule_GetPointer(capsule, signature));
    }
    Py_DECREF(table);
    return function;
}

// The class `type_name` of `module_name` (a new reference), checked to be a type.
inline PyTypeObject* import_type(const char* module_name, const char* type_name) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) return nullptr;
    PyObject* type = PyObject_GetAttrString(module, type_name);
    Py_DECREF(module);
    if (type != nullptr && !PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        Py_CLEAR(type);
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// The operation table published on `type`, checked by its capsule name.
template <class Table>
const Table* import_table(PyTypeObject* type, const char* table_name) {
    PyObject* capsule = PyDict_GetItemString(type->tp_dict, "__vtable__");
    if (capsule == nullptr || !PyCapsule_IsValid(capsule, table_name)) {
        PyErr_Format(PyExc_TypeError, "%.200s has no operation table %.200s", type->tp_name, table_name);
        return nullptr;
    }
    return static_cast<const Table*>(PyCapsule_GetPointer(capsule, table_name));
}

}  // namespace tarsk::capi
