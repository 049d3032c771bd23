// A compiled client of the message bridge's asynchronous classes, built the
// way a user's extension module would be: the operation tables of
// AsyncDispatcher and AsyncQueue reached through each instance's table
// pointer (checked against the one its class publishes).
//
//   dispatcher_push(dispatcher, data, entry) -> result
//       entry: "push_fn" (the instance's pointer), "push" or "push_var"
//   dispatcher_push_waiting(dispatcher, data, timeout_ns) -> the push_waiting entry's result,
//       called with the GIL released
//   misdirect_wakeups(dispatcher)
//       points the wake-up address at the broadcast address, to which a
//       socket without SO_BROADCAST cannot send: every wake-up fails
//   dispatcher_setup(dispatcher, skip_override, options)
//       options: None or a tuple (host?, recvbuf?)
//   queue_start_dispatcher(queue, callback, skip_override) -> the entry's result

#include "checked_table.hpp"

#include <tarsk/dravel.hpp>

#include <arpa/inet.h>

#include <cstring>

namespace td = tarsk::dravel;

namespace {

PyTypeObject* dispatcher_type = nullptr;
PyTypeObject* queue_type = nullptr;

const td::AsyncDispatcherTable* dispatcher_table(PyObject* dispatcher) {
    return checked_table<td::AsyncDispatcherTable>(dispatcher, dispatcher_type, td::async_dispatcher_table_name);
}

PyObject* dispatcher_push(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    const char* data;
    Py_ssize_t size;
    const char* entry;
    if (!PyArg_ParseTuple(args, "Oy#s", &dispatcher, &data, &size, &entry)) return nullptr;
    const td::AsyncDispatcherTable* table = dispatcher_table(dispatcher);
    if (table == nullptr) return nullptr;
    td::PushEntry push = nullptr;
    if (std::strcmp(entry, "push_fn") == 0) push = td::as_async_dispatcher(dispatcher)->push_fn;
    if (std::strcmp(entry, "push") == 0) push = table->push;
    if (std::strcmp(entry, "push_var") == 0) push = table->push_var;
    if (push == nullptr) {
        PyErr_Format(PyExc_ValueError, "no push entry %s", entry);
        return nullptr;
    }
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = push(dispatcher, data, static_cast<std::size_t>(size));
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(result);
}

PyObject* dispatcher_setup(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    int skip_override;
    PyObject* given;
    if (!PyArg_ParseTuple(args, "OpO", &dispatcher, &skip_override, &given)) return nullptr;
    const td::AsyncDispatcherTable* table = dispatcher_table(dispatcher);
    if (table == nullptr) return nullptr;
    td::SetupOptions options{0, nullptr, 0};
    if (given != Py_None) {
        options.count = static_cast<int>(PyTuple_Size(given));
        if (options.count >= 1) options.host = PyTuple_GetItem(given, 0);
        if (options.count >= 2) options.recvbuf = static_cast<int>(PyLong_AsLong(PyTuple_GetItem(given, 1)));
        if (PyErr_Occurred()) return nullptr;
    }
    table->setup(dispatcher, skip_override, given == Py_None ? nullptr : &options);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* queue_start_dispatcher(PyObject*, PyObject* args) {
    PyObject* queue;
    PyObject* callback;
    int skip_override;
    if (!PyArg_ParseTuple(args, "OOp", &queue, &callback, &skip_override)) return nullptr;
    const auto* table = checked_table<td::AsyncQueueTable>(queue, queue_type, td::async_queue_table_name);
    if (table == nullptr) return nullptr;
    return table->start_dispatcher(queue, callback, skip_override);
}

PyObject* misdirect_wakeups(PyObject*, PyObject* dispatcher) {
    if (dispatcher_table(dispatcher) == nullptr) return nullptr;
    td::as_async_dispatcher(dispatcher)->wake.wake_addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    Py_RETURN_NONE;
}

PyObject* dispatcher_push_waiting(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    const char* data;
    Py_ssize_t size;
    long long timeout_ns;
    if (!PyArg_ParseTuple(args, "Oy#L", &dispatcher, &data, &size, &timeout_ns)) return nullptr;
    const td::AsyncDispatcherTable* table = dispatcher_table(dispatcher);
    if (table == nullptr) return nullptr;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = table->push_waiting(dispatcher, data, static_cast<std::size_t>(size), timeout_ns);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(result);
}

PyMethodDef functions[] = {
    {"dispatcher_push", dispatcher_push, METH_VARARGS, nullptr},
    {"dispatcher_push_waiting", dispatcher_push_waiting, METH_VARARGS, nullptr},
    {"misdirect_wakeups", misdirect_wakeups, METH_O, nullptr},
    {"dispatcher_setup", dispatcher_setup, METH_VARARGS, nullptr},
    {"queue_start_dispatcher", queue_start_dispatcher, METH_VARARGS, nullptr},
    {},
};

int exec_module(PyObject*) {
    dispatcher_type = td::import_class("AsyncDispatcher");
    if (dispatcher_type == nullptr) return -1;
    queue_type = td::import_class("AsyncQueue");
    return queue_type == nullptr ? -1 : 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "dravel_async_probe", nullptr, 0, functions, module_slots,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_dravel_async_probe() { return PyModuleDef_Init(&definition); }
