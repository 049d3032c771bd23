// `PyLogHandler` and `redirect_pylog`: records of Python's `logging` package
// written through the default native logger, with the location of the line
// that logged them.
#include "bridge.hpp"

#include "level.hpp"
#include "module_state.hpp"
#include "background/background_spd_logger.hpp"
#include "json/json_fields.hpp"
#include "json/json_sinks.hpp"
#include "record_writing.hpp"

#include <glue/methods.hpp>
#include <tarsk/logger_core.hpp>

#include <array>
#include <string>
#include <string_view>

namespace pontil {
namespace {

glue::Ref module_global(glue::Name& name) {
    return glue::lookup_global(module_state().globals.get(), name.get());
}

glue::Ref call_method(PyObject* self, glue::Name& name) {
    PyObject* args[] = {self};
    return glue::check(PyObject_VectorcallMethod(name.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Handler attributes that hold the `logging` level numbers, with the native
// level each one starts; highest first, as `emit` compares them.
struct LevelBoundary {
    glue::Name ModuleNames::*attribute;
    const char* logging_name;
    int native_level;
};
constexpr std::array<LevelBoundary, 5> level_boundaries = {{
    {&ModuleNames::critical_bound, "CRITICAL", 5},
    {&ModuleNames::error_bound, "ERROR", 4},
    {&ModuleNames::warn_bound, "WARN", 3},
    {&ModuleNames::info_bound, "INFO", 2},
    {&ModuleNames::debug_bound, "DEBUG", 1},
}};
constexpr int below_all_boundaries = 0;  // TRACE

glue::Name& attribute_of(const LevelBoundary& boundary) { return module_state().names.*boundary.attribute; }

// ---- __init__ ----

// `super().__init__(level)`, then the level boundaries from `logging`.
void init(glue::Ref self, int level) {
    PyObject* own_class = module_state().py_log_handler.get();
    if (own_class == nullptr) glue::raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    glue::Ref next = glue::call(reinterpret_cast<PyObject*>(&PySuper_Type), own_class, self.get());
    glue::Ref level_number = glue::check(PyLong_FromLong(level));
    glue::call_method(next.get(), "__init__", level_number.get());
    glue::Ref logging = module_global(module_state().names.py_logging);
    for (auto it = level_boundaries.rbegin(); it != level_boundaries.rend(); ++it)
        glue::check_status(PyObject_SetAttr(self.get(), attribute_of(*it).get(),
                                            glue::getattr(logging.get(), it->logging_name).get()));
}

// ---- emit ----

// `record.getMessage().encode()`: bytes, or None.
glue::Ref encoded_message(PyObject* record) {
    ModuleNames& names = module_state().names;
    glue::Ref message = call_method(record, names.get_message);
    glue::Ref encoded = call_method(message.get(), names.encode);
    glue::expect_exact_or_none(encoded.get(), &PyBytes_Type);
    return encoded;
}

std::string_view bytes_view(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// `"".join(traceback.format_exception(*exc_info))`, as UTF-8.
std::string formatted_exception(PyObject* exc_info) {
    glue::Ref items = PyTuple_Check(exc_info) ? glue::Ref::borrow(exc_info) : glue::check(PySequence_Tuple(exc_info));
    glue::Ref traceback = module_global(module_state().names.traceback);
    glue::Ref format_exception = glue::getattr(traceback.get(), "format_exception");
    glue::Ref lines = glue::check(PyObject_Call(format_exception.get(), items.get(), nullptr));
    glue::Ref empty = glue::str("");
    glue::Ref joined = glue::check(PyUnicode_Join(empty.get(), lines.get()));
    return std::string(glue::utf8_of(joined.get()));
}

std::string stack_text(PyObject* stack_info) {
    glue::Ref text = PyUnicode_CheckExact(stack_info) ? glue::Ref::borrow(stack_info)
                                                      : glue::check(PyObject_Str(stack_info));
    return std::string(glue::utf8_of(text.get()));
}

// The native level of a `logging` level number, by the handler's boundaries.
int native_level(PyObject* handler, int levelno) {
    glue::Ref number = glue::check(PyLong_FromLong(levelno));
    for (const LevelBoundary& boundary : level_boundaries) {
        glue::Ref bound = glue::getattr(handler, attribute_of(boundary).get());
        if (glue::check_status(PyObject_RichCompareBool(number.get(), bound.get(), Py_GE)))
            return boundary.native_level;
    }
    return below_all_boundaries;
}

// `logging.warning("x", exc_info=False)` leaves the false value in the record;
// like `logging`'s own formatter, any false value means no exception.
bool has_exception(const glue::Ref& exc_info) { return !exc_info.is_none() && glue::to_bool(exc_info.get()); }

void emit(PyObject* handler, PyObject* record) {
    ModuleNames& names = module_state().names;
    glue::Ref message = encoded_message(record);
    int levelno = glue::to_int(glue::getattr(record, names.levelno.get()).get());
    glue::Ref exc_info = glue::getattr(record, names.exc_info.get());
    glue::Ref stack_info = glue::getattr(record, names.stack_info.get());

    std::string_view text = message.is_none() ? std::string_view() : bytes_view(message.get());
    std::string extended;  // the message with a traceback or stack appended
    const bool exception = has_exception(exc_info);
    if (exception || !stack_info.is_none()) {
        extended.assign(text);
        if (exception) extended.append("\n").append(formatted_exception(exc_info.get()));
        if (!stack_info.is_none()) extended.append("\n").append(stack_text(stack_info.get()));
        text = extended;
    }
    const int level = native_level(handler, levelno);
    if (message.is_none()) glue::raise(PyExc_TypeError, "expected bytes, NoneType found");

    const auto logger = tarsk::LoggerRegistry::get_logger(std::string(), true);
    if (!logger->should_log(to_spdlog(level))) return;
    if (!json::writes_json(*logger)) {
        background::write_or_queue(*logger, to_spdlog(level), text, std::nullopt,
                                   caller_location_outside_logging_under_lock());
        return;
    }
    // JSON sinks take the record's parts apart: the standard logger's name,
    // the message alone, the traceback, and the call's extra fields.
    const std::string_view message_alone = message.is_none() ? std::string_view() : bytes_view(message.get());
    std::string traceback = exception ? formatted_exception(exc_info.get()) : std::string();
    if (!traceback.empty() && traceback.back() == '\n') traceback.pop_back();
    std::string fields = json::extra_fields_of(record);
    if (!stack_info.is_none()) {
        glue::Ref key = glue::str("stack");
        glue::Ref stack = glue::str(stack_text(stack_info.get()).c_str());
        json::append_field(fields, key.get(), stack.get());
    }
    glue::Ref name = glue::getattr(record, "name");
    glue::Ref name_text = PyUnicode_Check(name.get()) ? name : glue::check(PyObject_Str(name.get()));
    const json::RecordExtras extras{message_alone, true, traceback, glue::utf8_of(name_text.get()), fields};
    background::write_or_queue(*logger, to_spdlog(level), text, std::nullopt,
                               caller_location_outside_logging_under_lock(), &extras);
}

void emit_record(glue::Ref self, glue::Ref record) { emit(self.get(), record.get()); }

// ---- the class ----

// The methods take `self` as their first declared parameter: they are
// functions in the class namespace, which bind to instances as Python
// functions do.
constexpr auto init_signature =
    glue::signature("__init__", glue::arg<glue::Object>("self"), glue::arg<glue::Int>("level"));
constexpr auto emit_signature =
    glue::signature("emit", glue::arg<glue::Object>("self"), glue::arg<glue::Object>("record"));

constexpr auto methods = glue::callables(glue::function<init_signature, init>(glue::returns("None")),
                                         glue::function<emit_signature, emit_record>());

// A native function that binds to instances like a Python function.
glue::Ref instance_method(PyMethodDef& definition) {
    glue::Ref module = glue::str(module_name);
    glue::Ref function = glue::check(PyCFunction_NewEx(&definition, nullptr, module.get()));
    return glue::check(PyInstanceMethod_New(function.get()));
}

// The class namespace: its module, its name and the methods.
glue::Ref class_namespace(PyObject* name) {
    static glue::MethodTable<methods.size()> table(methods, "PyLogHandler");
    glue::Ref namespace_ = glue::check(PyDict_New());
    glue::check_status(PyDict_SetItemString(namespace_.get(), "__module__", glue::str(module_name).get()));
    glue::check_status(PyDict_SetItemString(namespace_.get(), "__qualname__", name));
    for (PyMethodDef* row = table.rows(); row->ml_name != nullptr; ++row)
        glue::check_status(PyDict_SetItemString(namespace_.get(), row->ml_name, instance_method(*row).get()));
    return namespace_;
}

// Holds `logging`'s module lock, which its own changes of handlers and levels
// take, for the life of the object. The lock itself (`logging._lock`, an
// RLock) is what every version has: the functions that took it on 3.11 and
// 3.12 are gone in 3.13.
class LoggingModuleLock {
public:
    explicit LoggingModuleLock(PyObject* logging) : lock_(glue::getattr(logging, "_lock")) {
        glue::call_method(lock_.get(), "acquire");
    }
    ~LoggingModuleLock() {
        glue::SavedError pending;
        glue::Ref released = glue::Ref::steal(PyObject_CallMethod(lock_.get(), "release", nullptr));
        if (!released) glue::report_unraisable("tarsk.pontil.pontil.redirect_pylog");
    }
    LoggingModuleLock(const LoggingModuleLock&) = delete;
    LoggingModuleLock& operator=(const LoggingModuleLock&) = delete;

private:
    glue::Ref lock_;
};

}  // namespace

std::string exception_text(PyObject* exception) {
    glue::Ref tuple = glue::check(PyTuple_Pack(1, exception));
    std::string text = formatted_exception(tuple.get());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void add_py_log_handler(PyObject* module) {
    glue::Ref logging = module_global(module_state().names.py_logging);
    glue::Ref base = glue::getattr(logging.get(), "Handler");
    auto* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));
    glue::Ref name = glue::str("PyLogHandler");
    glue::Ref bases = glue::check(PyTuple_Pack(1, base.get()));
    glue::Ref handler_class = glue::call(metaclass, name.get(), bases.get(), class_namespace(name.get()).get());
    glue::check_status(PyModule_AddObjectRef(module, "PyLogHandler", handler_class.get()));
    module_state().py_log_handler.hold(handler_class.get());
}

// The handler is made before the root logger is touched, and the handler list
// is replaced in one step under `logging`'s lock: a record logged meanwhile on
// another thread meets either the old handlers or the new one, never an empty
// list (which would send it to `logging.lastResort`, on stderr).
void redirect_pylog() {
    ModuleNames& names = module_state().names;
    glue::Ref logging = module_global(names.py_logging);
    glue::Ref root = glue::call_method(logging.get(), "getLogger");
    glue::Ref debug = glue::getattr(logging.get(), "DEBUG");
    glue::Ref handler_class = module_global(names.py_log_handler);
    glue::Ref handler = glue::call(handler_class.get(), debug.get());
    glue::Ref replacement = glue::check(PyList_New(1));
    PyList_SET_ITEM(replacement.get(), 0, handler.release());

    LoggingModuleLock lock(logging.get());
    glue::Ref handlers = glue::getattr(root.get(), "handlers");
    glue::check_status(PySequence_SetSlice(handlers.get(), 0, PY_SSIZE_T_MAX, replacement.get()));
    glue::call_method(root.get(), "setLevel", debug.get());
}

}  // namespace pontil
