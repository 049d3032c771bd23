// Publication of native entries (`__capi__`) and operation tables (`__vtable__`)
// for other compiled modules, which find them by name and signature text.
//
//   glue::publish_function(module, "obj_to_cbuf", ObjToCbuf{&obj_to_cbuf},
//                          "int (PyObject *, PyObject **, char const **, size_t *)");
//   glue::publish_table(type, &table, "tarsk::dravel::TarskPipeTable");
//
// A class declaration (class.hpp) that names its `table` is published so.
#pragma once

#include "ref.hpp"

namespace glue {

// Adds `function` to the module's `__capi__` dict (created on first use) as a
// capsule named by the entry's signature text.
template <class Function>
void publish_function(PyObject* module, const char* entry, Function function, const char* signature) {
    Ref table = Ref::steal(PyObject_GetAttrString(module, "__capi__"));
    if (!table) {
        PyErr_Clear();
        table = check(PyDict_New());
        check_status(PyObject_SetAttrString(module, "__capi__", table.get()));
    }
    Ref capsule = check(PyCapsule_New(reinterpret_cast<void*>(function), signature, nullptr));
    check_status(PyDict_SetItemString(table.get(), entry, capsule.get()));
}

// Publishes `table` on `type` as the capsule `__vtable__` named `table_name`.
template <class Table>
void publish_table(PyTypeObject* type, const Table* table, const char* table_name) {
    Ref capsule = check(PyCapsule_New(const_cast<Table*>(table), table_name, nullptr));
    check_status(PyDict_SetItemString(type->tp_dict, "__vtable__", capsule.get()));
    PyType_Modified(type);
}

}  // namespace glue
