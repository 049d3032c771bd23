// `PyLogHandler` and `redirect_pylog`: records of Python's `logging` package
// written through the default native logger, with the location of the line
// that logged them.
#include "bridge.hpp"

#include "level.hpp"
#include "module_state.hpp"
#include "record_writing.hpp"

#include <glue/args.hpp>
#include <tarsk/logger_core.hpp>

#include <array>
#include <string>
#include <string_view>

namespace pontil {
namespace {

// An attribute or global name, interned on first use and kept for the life
// of the process (always used with the interpreter lock held).
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    PyObject* get() {
        if (object_ == nullptr) object_ = glue::check(PyUnicode_InternFromString(text_)).release();
        return object_;
    }

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

Name py_logging_name{"py_logging"};
Name traceback_name{"traceback"};
Name py_log_handler_name{"PyLogHandler"};
Name get_message_name{"getMessage"};
Name encode_name{"encode"};
Name levelno_name{"levelno"};
Name exc_info_name{"exc_info"};
Name stack_info_name{"stack_info"};

// The class as created at import: what `super()` in its methods starts from.
PyObject* py_log_handler_class = nullptr;

glue::Ref module_global(Name& name) { return glue::lookup_global(module_globals, name.get()); }

glue::Ref call_method(PyObject* self, Name& name) {
    PyObject* args[] = {self};
    return glue::check(PyObject_VectorcallMethod(name.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Handler attributes that hold the `logging` level numbers, with the native
// level each one starts; highest first, as `emit` compares them.
struct LevelBoundary {
    Name attribute;
    const char* logging_name;
    int native_level;
};
std::array<LevelBoundary, 5> level_boundaries = {{
    {Name("_critical"), "CRITICAL", 5},
    {Name("_error"), "ERROR", 4},
    {Name("_warn"), "WARN", 3},
    {Name("_info"), "INFO", 2},
    {Name("_debug"), "DEBUG", 1},
}};
constexpr int below_all_boundaries = 0;  // TRACE

// ---- __init__ ----

const auto init_signature =
    glue::signature("__init__", glue::arg<glue::Object>("self"), glue::arg<glue::Int>("level"));

PyObject* handler_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return glue::guarded([&] {
        auto [self, level] = init_signature.parse(args, nargs, kwnames);
        if (py_log_handler_class == nullptr) glue::raise(PyExc_RuntimeError, "super(): empty __class__ cell");
        glue::Ref next = glue::call(reinterpret_cast<PyObject*>(&PySuper_Type), py_log_handler_class, self.get());
        glue::Ref level_number = glue::check(PyLong_FromLong(level));
        glue::call_method(next.get(), "__init__", level_number.get());
        glue::Ref logging = module_global(py_logging_name);
        for (auto it = level_boundaries.rbegin(); it != level_boundaries.rend(); ++it)
            glue::check_status(PyObject_SetAttr(self.get(), it->attribute.get(),
                                                glue::getattr(logging.get(), it->logging_name).get()));
        return glue::none();
    });
}

// ---- emit ----

// `record.getMessage().encode()`: bytes, or None.
glue::Ref encoded_message(PyObject* record) {
    glue::Ref message = call_method(record, get_message_name);
    glue::Ref encoded = call_method(message.get(), encode_name);
    glue::expect_exact_or_none(encoded.get(), &PyBytes_Type);
    return encoded;
}

std::string_view bytes_view(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// `"".join(traceback.format_exception(*exc_info))`, as UTF-8.
std::string formatted_exception(PyObject* exc_info) {
    glue::Ref items = PyTuple_Check(exc_info) ? glue::Ref::borrow(exc_info) : glue::check(PySequence_Tuple(exc_info));
    glue::Ref traceback = module_global(traceback_name);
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
    for (LevelBoundary& boundary : level_boundaries) {
        glue::Ref bound = glue::getattr(handler, boundary.attribute.get());
        if (glue::check_status(PyObject_RichCompareBool(number.get(), bound.get(), Py_GE)))
            return boundary.native_level;
    }
    return below_all_boundaries;
}

// `logging.warning("x", exc_info=False)` leaves the false value in the record;
// like `logging`'s own formatter, any false value means no exception.
bool has_exception(const glue::Ref& exc_info) { return !exc_info.is_none() && glue::to_bool(exc_info.get()); }

void emit(PyObject* handler, PyObject* record) {
    glue::Ref message = encoded_message(record);
    int levelno = glue::to_int(glue::getattr(record, levelno_name.get()).get());
    glue::Ref exc_info = glue::getattr(record, exc_info_name.get());
    glue::Ref stack_info = glue::getattr(record, stack_info_name.get());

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
    text = text.substr(0, text.find('\0'));
    if (!logger->should_log(to_spdlog(level))) return;
    write_to_sinks(*logger, to_spdlog(level), text, std::nullopt, caller_location_outside_logging_under_lock());
}

const auto emit_signature =
    glue::signature("emit", glue::arg<glue::Object>("self"), glue::arg<glue::Object>("record"));

PyObject* handler_emit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return glue::guarded([&] {
        auto [self, record] = emit_signature.parse(args, nargs, kwnames);
        emit(self.get(), record.get());
        return glue::none();
    });
}

// ---- the class ----

PyMethodDef init_method = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handler_init)),
                           METH_FASTCALL | METH_KEYWORDS, "PyLogHandler.__init__(self, int level) -> None"};
PyMethodDef emit_method = {"emit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handler_emit)),
                           METH_FASTCALL | METH_KEYWORDS, "PyLogHandler.emit(self, record)"};

// A native function that binds to instances like a Python function.
glue::Ref instance_method(PyMethodDef& definition) {
    glue::Ref module = glue::str(module_name);
    glue::Ref function = glue::check(PyCFunction_NewEx(&definition, nullptr, module.get()));
    return glue::check(PyInstanceMethod_New(function.get()));
}

// Holds `logging`'s module lock, which its own changes of handlers and levels
// take, for the life of the object.
class LoggingModuleLock {
public:
    explicit LoggingModuleLock(PyObject* logging) : logging_(glue::Ref::borrow(logging)) {
        glue::call_method(logging, "_acquireLock");
    }
    ~LoggingModuleLock() {
        glue::SavedError pending;
        glue::Ref released = glue::Ref::steal(PyObject_CallMethod(logging_.get(), "_releaseLock", nullptr));
        if (!released) glue::report_unraisable("tarsk.pontil.pontil.redirect_pylog");
    }
    LoggingModuleLock(const LoggingModuleLock&) = delete;
    LoggingModuleLock& operator=(const LoggingModuleLock&) = delete;

private:
    glue::Ref logging_;
};

}  // namespace

void add_py_log_handler(PyObject* module) {
    glue::Ref logging = module_global(py_logging_name);
    glue::Ref base = glue::getattr(logging.get(), "Handler");
    auto* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.get()));
    glue::Ref name = glue::str("PyLogHandler");
    glue::Ref bases = glue::check(PyTuple_Pack(1, base.get()));
    glue::Ref namespace_ = glue::check(PyDict_New());
    glue::check_status(PyDict_SetItemString(namespace_.get(), "__module__", glue::str(module_name).get()));
    glue::check_status(PyDict_SetItemString(namespace_.get(), "__qualname__", name.get()));
    glue::check_status(PyDict_SetItemString(namespace_.get(), "__init__", instance_method(init_method).get()));
    glue::check_status(PyDict_SetItemString(namespace_.get(), "emit", instance_method(emit_method).get()));
    glue::Ref handler_class = glue::call(metaclass, name.get(), bases.get(), namespace_.get());
    glue::check_status(PyModule_AddObjectRef(module, "PyLogHandler", handler_class.get()));
    Py_XDECREF(py_log_handler_class);
    py_log_handler_class = handler_class.release();
}

// The handler is made before the root logger is touched, and the handler list
// is replaced in one step under `logging`'s lock: a record logged meanwhile on
// another thread meets either the old handlers or the new one, never an empty
// list (which would send it to `logging.lastResort`, on stderr).
void redirect_pylog() {
    glue::Ref logging = module_global(py_logging_name);
    glue::Ref root = glue::call_method(logging.get(), "getLogger");
    glue::Ref debug = glue::getattr(logging.get(), "DEBUG");
    glue::Ref handler_class = module_global(py_log_handler_name);
    glue::Ref handler = glue::call(handler_class.get(), debug.get());
    glue::Ref replacement = glue::check(PyList_New(1));
    PyList_SET_ITEM(replacement.get(), 0, handler.release());

    LoggingModuleLock lock(logging.get());
    glue::Ref handlers = glue::getattr(root.get(), "handlers");
    glue::check_status(PySequence_SetSlice(handlers.get(), 0, PY_SSIZE_T_MAX, replacement.get()));
    glue::call_method(root.get(), "setLevel", debug.get());
}

}  // namespace pontil
