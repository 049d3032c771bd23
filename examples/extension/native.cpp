// tarsk_example._native: how a compiled module uses tarsk natively.
//
//   produce(dispatcher, count) -> int
//       A native thread pushes `count` messages b"message <i>" into a
//       SyncDispatcher handed over from Python, without the interpreter lock;
//       the dispatcher's reader delivers each one to its Python callback.
//   log_info(name, text) -> None
//       Fetches the logger `name` (the default logger for "" or an unknown
//       name) through the logging module's look-up entry and logs from C++.
//   default_logger_name() -> str
//       Asks the logger core library directly for the default logger.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <tarsk/dravel.hpp>
#include <tarsk/logger_core.hpp>
#include <tarsk/pontil.hpp>
#include <tarsk/spsc_queue.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <thread>

namespace {

// Looked up once, when the module is imported.
PyTypeObject* sync_dispatcher_type = nullptr;
tarsk::pontil::GetLogger get_logger = nullptr;

// How long a push waits for the reader to make room before giving up.
constexpr std::int64_t room_timeout_ns = 10'000'000'000;

// Pushes the messages and returns how many were stored, or the queue's
// refusal (closed, too large, or still full after the timeout). A full queue
// is waited out by the table's waiting push, so the dispatcher's reader must
// be running (after its setup()).
int push_messages(PyObject* dispatcher, Py_ssize_t count, Py_ssize_t& stored) {
    tarsk::dravel::WaitingPushEntry push = tarsk::dravel::as_sync_dispatcher(dispatcher)->table->push_waiting;
    for (stored = 0; stored < count; ++stored) {
        const std::string message = "message " + std::to_string(stored);
        int result = push(dispatcher, message.data(), message.size(), room_timeout_ns);
        if (result != tarsk::ringel::kStored) return result;
    }
    return tarsk::ringel::kStored;
}

PyObject* produce(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "On:produce", &dispatcher, &count)) return nullptr;
    if (!PyObject_TypeCheck(dispatcher, sync_dispatcher_type)) {
        PyErr_SetString(PyExc_TypeError, "produce() needs a SyncDispatcher");
        return nullptr;
    }
    Py_ssize_t stored = 0;
    int result = 0;
    // The producer runs without the interpreter lock, which the reader needs
    // for every callback; `args` keeps the dispatcher alive meanwhile.
    Py_BEGIN_ALLOW_THREADS
    std::thread producer([&] { result = push_messages(dispatcher, count, stored); });
    producer.join();
    Py_END_ALLOW_THREADS
    if (result != tarsk::ringel::kStored) {
        PyErr_Format(PyExc_RuntimeError, "the dispatcher refused message %zd (result %d)", stored, result);
        return nullptr;
    }
    return PyLong_FromSsize_t(stored);
}

PyObject* log_info(PyObject*, PyObject* args) {
    PyObject* name;
    const char* text;
    if (!PyArg_ParseTuple(args, "Us:log_info", &name, &text)) return nullptr;
    tarsk::pontil::LookupOptions options{1, name, 0};
    tarsk::SpdLogger shared;
    get_logger(shared, &options);
    if (PyErr_Occurred()) return nullptr;
    try {
        // An ordinary spdlog call: formatting and sinks as the logger's
        // owner configured them, with the interpreter lock still held.
        shared.logger_ptr->info("{} (from C++)", text);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* default_logger_name(PyObject*, PyObject*) {
    try {
        const std::string& name = tarsk::LoggerRegistry::get_logger("", true)->name();
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"produce", produce, METH_VARARGS, "produce(dispatcher, count) -> int"},
    {"log_info", log_info, METH_VARARGS, "log_info(name, text) -> None"},
    {"default_logger_name", default_logger_name, METH_NOARGS, "default_logger_name() -> str"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "tarsk_example._native", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__native() {
    sync_dispatcher_type = tarsk::dravel::import_class("SyncDispatcher");
    if (sync_dispatcher_type == nullptr) return nullptr;
    namespace api = tarsk::pontil;
    get_logger = tarsk::capi::import_function<api::GetLogger>(api::module_name, "get_logger",
                                                               api::get_logger_signature);
    if (get_logger == nullptr) return nullptr;
    return PyModule_Create(&definition);
}
