// A compiled client of tarsk.ringel.ringel, built the way a user's extension
// module would be: it imports SPSCQueue with its operation table through
// tarsk/ringel.hpp and calls the table entries through each instance's table
// pointer (checked against the one the class publishes).
//
//   bind() -> SPSCQueue                 raises what import_spsc_queue raised
//   push(queue, slot, data) -> result   slot: "push", "push_var", ...
//   pop(queue, slot) -> (result, bytes or None)
//       the blocking pops wait without the GIL
//   release(queue) -> result
//   close(queue) -> result
//   unused_slot_is_null(queue) -> bool

#include <tarsk/ringel.hpp>

#include <cstring>

namespace rg = tarsk::ringel;

namespace {

// Both are set together by bind and stay null until then, so every other call fails with TypeError
// before bind.
PyTypeObject* queue_type = nullptr;
const rg::SPSCQueueTable* published_table = nullptr;

// Stores the type imported with its table, releasing any type kept from an earlier bind, and
// returns a new reference so the module and the caller each hold one.
PyObject* bind(PyObject*, PyObject*) {
    const rg::SPSCQueueTable* table = nullptr;
    PyTypeObject* type = rg::import_spsc_queue(&table);
    if (type == nullptr) return nullptr;
    Py_XSETREF(queue_type, type);
    published_table = table;
    return Py_NewRef(reinterpret_cast<PyObject*>(type));
}

// Returns the instance's table only if it is the same pointer the class published. Otherwise it
// sets TypeError or AssertionError and returns null, which every caller passes straight back to
// Python.
const rg::SPSCQueueTable* table_of(PyObject* queue) {
    if (queue_type == nullptr || !PyObject_TypeCheck(queue, queue_type)) {
        PyErr_SetString(PyExc_TypeError, "expected an SPSCQueue (call bind() first)");
        return nullptr;
    }
    const auto* table = tarsk::capi::table_of<rg::SPSCQueueTable>(queue);
    if (table != published_table) {
        PyErr_SetString(PyExc_AssertionError, "instance table differs from the published one");
        return nullptr;
    }
    return table;
}

PyObject* unknown_slot(const char* slot) {
    PyErr_Format(PyExc_ValueError, "unknown slot %s", slot);
    return nullptr;
}

// Slot names must match exactly. Any other name yields null, which becomes ValueError through
// unknown_slot.
rg::PushOperation push_operation(const rg::SPSCQueueTable& table, const char* slot) {
    if (std::strcmp(slot, "push_blocking") == 0) return table.push_blocking;
    if (std::strcmp(slot, "push") == 0) return table.push;
    if (std::strcmp(slot, "push_var_blocking") == 0) return table.push_var_blocking;
    if (std::strcmp(slot, "push_var") == 0) return table.push_var;
    return nullptr;
}

rg::PopOperation pop_operation(const rg::SPSCQueueTable& table, const char* slot) {
    if (std::strcmp(slot, "pop_blocking") == 0) return table.pop_blocking;
    if (std::strcmp(slot, "try_pop") == 0) return table.try_pop;
    if (std::strcmp(slot, "pop_var_blocking") == 0) return table.pop_var_blocking;
    if (std::strcmp(slot, "try_pop_var") == 0) return table.try_pop_var;
    return nullptr;
}

// The GIL is released around the operation so a blocking push can wait for a consumer running on
// another Python thread. The buffer stays valid because push releases it only after this returns.
PyObject* push_buffer(PyObject* queue, const char* slot, const Py_buffer& data) {
    const rg::SPSCQueueTable* table = table_of(queue);
    if (table == nullptr) return nullptr;
    rg::PushOperation operation = push_operation(*table, slot);
    if (operation == nullptr) return unknown_slot(slot);
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = operation(queue, static_cast<char const*>(data.buf), static_cast<std::size_t>(data.len));
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(result);
}

PyObject* push(PyObject*, PyObject* args) {
    PyObject* queue;
    const char* slot;
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "Osy*", &queue, &slot, &data)) return nullptr;
    PyObject* result = push_buffer(queue, slot, data);
    // Runs on every path, including when push_buffer failed.
    PyBuffer_Release(&data);
    return result;
}

PyObject* pop(PyObject*, PyObject* args) {
    PyObject* queue;
    const char* slot;
    if (!PyArg_ParseTuple(args, "Os", &queue, &slot)) return nullptr;
    const rg::SPSCQueueTable* table = table_of(queue);
    if (table == nullptr) return nullptr;
    rg::PopOperation operation = pop_operation(*table, slot);
    if (operation == nullptr) return unknown_slot(slot);
    // data and size are read only when the result is kDelivered. Any other result returns (result,
    // None).
    char const* data = nullptr;
    std::size_t size = 0;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = operation(queue, &data, &size);
    Py_END_ALLOW_THREADS
    if (result != rg::kDelivered) return Py_BuildValue("(iO)", result, Py_None);
    // y# copies the delivered bytes into a new bytes object.
    return Py_BuildValue("(iy#)", result, data, static_cast<Py_ssize_t>(size));
}

PyObject* release(PyObject*, PyObject* queue) {
    const rg::SPSCQueueTable* table = table_of(queue);
    // Unlike push, pop and close, release runs with the GIL held.
    return table == nullptr ? nullptr : PyLong_FromLong(table->release(queue));
}

PyObject* close(PyObject*, PyObject* queue) {
    const rg::SPSCQueueTable* table = table_of(queue);
    if (table == nullptr) return nullptr;
    int result;
    // Runs without the GIL, like the pushes and pops, so closing can proceed while another thread
    // waits in a blocking call.
    Py_BEGIN_ALLOW_THREADS
    result = table->close(queue);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(result);
}

PyObject* unused_slot_is_null(PyObject*, PyObject* queue) {
    const rg::SPSCQueueTable* table = table_of(queue);
    // Reports whether the table's unused entry is null.
    return table == nullptr ? nullptr : PyBool_FromLong(table->unused == nullptr);
}

PyMethodDef functions[] = {
    {"bind", bind, METH_NOARGS, nullptr},
    {"push", push, METH_VARARGS, nullptr},
    {"pop", pop, METH_VARARGS, nullptr},
    {"release", release, METH_O, nullptr},
    {"close", close, METH_O, nullptr},
    {"unused_slot_is_null", unused_slot_is_null, METH_O, nullptr},
    {},
};

// The size of -1 means the module keeps no per-module state; queue_type and published_table are
// process-wide globals shared by every import.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "ringel_client", nullptr, -1, functions};

}  // namespace

PyMODINIT_FUNC PyInit_ringel_client() { return PyModule_Create(&definition); }
