// A compiled client of the logging module's look-up entries, built the way a
// user's module would be: it finds the three `__capi__` entries by their
// signature texts and reports what they return.
//
// A logger is reported as (name, address) or None for an empty pointer; the
// address lets tests compare identities across entries.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <glue/compat.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <tarsk/logger_core.hpp>
#include <tarsk/pontil.hpp>

#include <memory>

namespace {

namespace api = tarsk::pontil;

api::GetLoggerByName get_logger_by_name = nullptr;
api::GetLoggerPtr get_logger_ptr = nullptr;
api::GetLogger get_logger = nullptr;

// spdlog's registry shared with tarsk's libraries.
spdlog::details::registry& registry() { return tarsk::LoggerRegistry::spdlog_registry(); }

PyObject* describe(const std::shared_ptr<spdlog::logger>& logger) {
    if (!logger) Py_RETURN_NONE;
    return Py_BuildValue("(sK)", logger->name().c_str(), reinterpret_cast<unsigned long long>(logger.get()));
}

// The record for the optional arguments (count, name, flag); null without.
bool parse_options(PyObject* args, api::LookupOptions& options, api::LookupOptions*& pointer) {
    options = {0, nullptr, 0};
    pointer = nullptr;
    if (PyTuple_GET_SIZE(args) == 0) return true;
    pointer = &options;
    return PyArg_ParseTuple(args, "i|Oi", &options.count, &options.name, &options.flag);
}

// by_name(bytes or None) -> logger; None passes a null pointer.
PyObject* by_name(PyObject*, PyObject* name) {
    const char* text = name == Py_None ? nullptr : PyBytes_AsString(name);
    if (text == nullptr && PyErr_Occurred()) return nullptr;
    tarsk::SpdLogger found = get_logger_by_name(text);
    if (PyErr_Occurred()) return nullptr;
    return describe(found.logger_ptr);
}

// pointer([count, name, flag]) -> logger
PyObject* pointer(PyObject*, PyObject* args) {
    api::LookupOptions options;
    api::LookupOptions* record;
    if (!parse_options(args, options, record)) return nullptr;
    std::shared_ptr<spdlog::logger> found = get_logger_ptr(record);
    if (PyErr_Occurred()) {
        if (found) PyErr_SetString(PyExc_AssertionError, "a failed look-up returned a logger");
        return nullptr;
    }
    return describe(found);
}

// holder([count, name, flag]) -> (error or None, logger the holder ends with);
// the holder starts with a logger of its own named "preset".
PyObject* holder(PyObject*, PyObject* args) {
    api::LookupOptions options;
    api::LookupOptions* record;
    if (!parse_options(args, options, record)) return nullptr;
    tarsk::SpdLogger result(std::make_shared<spdlog::logger>("preset", std::make_shared<spdlog::sinks::null_sink_mt>()));
    get_logger(result, record);
    PyObject* error = glue::compat::take_raised_exception();
    PyObject* report = Py_BuildValue("(ON)", error ? error : Py_None, describe(result.logger_ptr));
    Py_XDECREF(error);
    return report;
}

// The core library's default logger, asked directly.
PyObject* registry_default(PyObject*, PyObject*) { return describe(tarsk::LoggerRegistry::get_logger("", true)); }

PyObject* spdlog_default(PyObject*, PyObject*) { return describe(registry().default_logger()); }

// Registers a logger with a null sink in the shared registry under `name`.
PyObject* register_logger(PyObject*, PyObject* name) {
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return nullptr;
    auto logger = registry().get(text);
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(text, std::make_shared<spdlog::sinks::null_sink_mt>());
        registry().register_logger(logger);
    }
    return describe(logger);
}

// The logger the shared registry holds under `name`, or None.
PyObject* registered(PyObject*, PyObject* name) {
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return nullptr;
    return describe(registry().get(text));
}

PyMethodDef methods[] = {
    {"by_name", by_name, METH_O, nullptr},
    {"pointer", pointer, METH_VARARGS, nullptr},
    {"holder", holder, METH_VARARGS, nullptr},
    {"registry_default", registry_default, METH_NOARGS, nullptr},
    {"spdlog_default", spdlog_default, METH_NOARGS, nullptr},
    {"register_logger", register_logger, METH_O, nullptr},
    {"registered", registered, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "pontil_lookup_client", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

bool import_entries() {
    using tarsk::capi::import_function;
    get_logger_by_name = import_function<api::GetLoggerByName>(api::module_name, "get_logger_by_name",
                                                               api::get_logger_by_name_signature);
    if (get_logger_by_name == nullptr) return false;
    get_logger_ptr =
        import_function<api::GetLoggerPtr>(api::module_name, "get_logger_ptr", api::get_logger_ptr_signature);
    if (get_logger_ptr == nullptr) return false;
    get_logger = import_function<api::GetLogger>(api::module_name, "get_logger", api::get_logger_signature);
    return get_logger != nullptr;
}

}  // namespace

PyMODINIT_FUNC PyInit_pontil_lookup_client() {
    if (!import_entries()) return nullptr;
    return PyModule_Create(&definition);
}
