// A compiled client of the logging module's operation tables, built the way a
// user's extension module would be: it finds the tables through `__vtable__`
// and each instance's table pointer, and calls the level entries and
// `get_spd_logger` of Logger and DefaultLogger, also from a thread of its own.

#include <tarsk/pontil.hpp>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <string>
#include <thread>
#include <vector>

namespace tp = tarsk::pontil;

namespace {

PyTypeObject* logger_type = nullptr;
const tp::LoggerTable* logger_table = nullptr;
const tp::DefaultLoggerTable* default_logger_table = nullptr;

bool load_tables() {
    if (logger_table != nullptr) return true;
    logger_type = tarsk::capi::import_type(tp::module_name, "Logger");
    if (logger_type == nullptr) return false;
    PyTypeObject* default_type = tarsk::capi::import_type(tp::module_name, "DefaultLogger");
    if (default_type == nullptr) return false;
    logger_table = tarsk::capi::import_table<tp::LoggerTable>(logger_type, tp::logger_table_name);
    default_logger_table =
        tarsk::capi::import_table<tp::DefaultLoggerTable>(default_type, tp::default_logger_table_name);
    Py_DECREF(default_type);
    return logger_table != nullptr && default_logger_table != nullptr;
}

bool is_logger(PyObject* object) { return PyObject_TypeCheck(object, logger_type); }

// The table published by the nearest class in `type`'s bases that has one.
const tp::LoggerTable* table_published_for(PyTypeObject* type) {
    for (; type != nullptr; type = type->tp_base) {
        if (PyDict_GetItemString(type->tp_dict, "__vtable__") != nullptr)
            return tarsk::capi::import_table<tp::LoggerTable>(type, tp::logger_table_name);
    }
    return nullptr;
}

// The level entry `level` (0 trace .. 5 critical) of the object's own table,
// which must be the one its class publishes (a native subclass of Logger
// publishes its own).
tp::LevelEntry entry_of(PyObject* object, int level) {
    if (is_logger(object)) {
        const tp::LoggerTable* table = tarsk::capi::table_of<tp::LoggerTable>(object);
        if (table != logger_table && table != table_published_for(Py_TYPE(object))) return nullptr;
        const tp::LevelEntry entries[] = {table->trace, table->debug, table->info,
                                          table->warn,  table->error, table->critical};
        return entries[level];
    }
    const tp::DefaultLoggerTable* table = tarsk::capi::table_of<tp::DefaultLoggerTable>(object);
    if (table != default_logger_table) return nullptr;
    const tp::LevelEntry entries[] = {table->trace, table->debug, table->info,
                                      table->warn,  table->error, table->critical};
    return entries[level];
}

// call_level(logger, level, msg, skip_override, colors): `colors` is None
// (no ColorOptions record) or a tuple of up to three ints.
PyObject* call_level(PyObject*, PyObject* args) {
    PyObject *object, *msg, *colors;
    int level, skip_override;
    if (!PyArg_ParseTuple(args, "OiOiO", &object, &level, &msg, &skip_override, &colors)) return nullptr;
    if (!load_tables()) return nullptr;
    if (level < 0 || level > 5) {
        PyErr_SetString(PyExc_ValueError, "level out of range");
        return nullptr;
    }
    tp::LevelEntry entry = entry_of(object, level);
    if (entry == nullptr) {
        PyErr_SetString(PyExc_AssertionError, "instance table differs from the published one");
        return nullptr;
    }
    tp::ColorOptions options{};
    tp::ColorOptions* given = nullptr;
    if (colors != Py_None) {
        options.count = static_cast<int>(PyTuple_Size(colors));
        int* fields[] = {&options.fg_color, &options.bg_color, &options.effect};
        for (int i = 0; i < options.count && i < 3; ++i) *fields[i] = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(colors, i)));
        // Fields beyond `count` hold garbage the entry must not read.
        for (int i = options.count; i < 3; ++i) *fields[i] = 77;
        given = &options;
    }
    entry(object, msg, skip_override, given);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// call_level_on_new_thread(logger, level, msg): the level entry called, with
// no colours, from a native thread that has no Python frames at all.
PyObject* call_level_on_new_thread(PyObject*, PyObject* args) {
    PyObject *object, *msg;
    int level;
    if (!PyArg_ParseTuple(args, "OiO", &object, &level, &msg)) return nullptr;
    if (!load_tables()) return nullptr;
    tp::LevelEntry entry = level >= 0 && level <= 5 ? entry_of(object, level) : nullptr;
    if (entry == nullptr) {
        PyErr_SetString(PyExc_ValueError, "no level entry");
        return nullptr;
    }
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS
    std::thread([&] {
        PyGILState_STATE state = PyGILState_Ensure();
        entry(object, msg, 1, nullptr);
        if (PyErr_Occurred()) {
            PyErr_Print();
            failed = true;
        }
        PyGILState_Release(state);
    }).join();
    Py_END_ALLOW_THREADS
    if (failed) {
        PyErr_SetString(PyExc_RuntimeError, "the level entry failed on its thread");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// spd_logger_write(logger, text): writes `text` at info straight through the
// spdlog logger that get_spd_logger hands out; returns its name and how many
// holders share it while the copy is alive.
PyObject* spd_logger_write(PyObject*, PyObject* args) {
    PyObject* object;
    const char* text;
    if (!PyArg_ParseTuple(args, "Os", &object, &text)) return nullptr;
    if (!load_tables()) return nullptr;
    if (!is_logger(object)) {
        PyErr_SetString(PyExc_TypeError, "a Logger is required");
        return nullptr;
    }
    tarsk::SpdLogger holder = logger_table->get_spd_logger(object);
    holder.logger_ptr->log(spdlog::level::info, spdlog::string_view_t(text));
    holder.logger_ptr->flush();
    return Py_BuildValue("(sl)", holder.logger_ptr->name().c_str(), holder.logger_ptr.use_count());
}

// spd_logger_write_on_threads(logger, threads, count): `threads` native
// threads, none holding the interpreter lock, each write `count` records
// "<thread> <number>" at info through the logger get_spd_logger hands out.
PyObject* spd_logger_write_on_threads(PyObject*, PyObject* args) {
    PyObject* object;
    int threads, count;
    if (!PyArg_ParseTuple(args, "Oii", &object, &threads, &count)) return nullptr;
    if (!load_tables()) return nullptr;
    if (!is_logger(object)) {
        PyErr_SetString(PyExc_TypeError, "a Logger is required");
        return nullptr;
    }
    tarsk::SpdLogger holder = logger_table->get_spd_logger(object);
    Py_BEGIN_ALLOW_THREADS
    std::vector<std::thread> writers;
    for (int thread = 0; thread < threads; ++thread) {
        writers.emplace_back([&, thread] {
            for (int number = 0; number < count; ++number) holder.logger_ptr->info("{} {}", thread, number);
        });
    }
    for (std::thread& writer : writers) writer.join();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// set_bounded_default(kind, path): makes the default logger one whose single
// sink is a MaxSinkLevel (max critical) around a file sink ("file") or the
// stderr console sink ("stderr"), with pattern "%v".
PyObject* set_bounded_default(PyObject*, PyObject* args) {
    const char *kind, *path;
    if (!PyArg_ParseTuple(args, "ss", &kind, &path)) return nullptr;
    try {
        spdlog::sink_ptr inner;
        if (std::string(kind) == "file")
            inner = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
        else
            inner = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto bounded = std::make_shared<spdlog_internal::MaxSinkLevel>(inner, spdlog::level::critical);
        bounded->set_pattern("%v");
        tarsk::LoggerRegistry::set_default(std::make_shared<spdlog::logger>("bounded", bounded));
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"call_level", call_level, METH_VARARGS, nullptr},
    {"call_level_on_new_thread", call_level_on_new_thread, METH_VARARGS, nullptr},
    {"spd_logger_write", spd_logger_write, METH_VARARGS, nullptr},
    {"spd_logger_write_on_threads", spd_logger_write_on_threads, METH_VARARGS, nullptr},
    {"set_bounded_default", set_bounded_default, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "pontil_tables_client", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_pontil_tables_client() { return PyModule_Create(&module); }
