// Test clients reach an instance's operation table through its table
// pointer, checked against the table its class publishes.
#pragma once

#include <tarsk/capi.hpp>

// The table of `object`, an instance of `type`; null with a Python exception
// set when the object is of another class or its pointer differs.
template <class Table>
const Table* checked_table(PyObject* object, PyTypeObject* type, const char* table_name) {
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_Format(PyExc_TypeError, "expected a %s", type->tp_name);
        return nullptr;
    }
    const Table* published = tarsk::capi::import_table<Table>(type, table_name);
    if (published == nullptr) return nullptr;
    const Table* own = tarsk::capi::table_of<Table>(object);
    if (own != published) {
        PyErr_SetString(PyExc_AssertionError, "instance table differs from the published one");
        return nullptr;
    }
    return own;
}
