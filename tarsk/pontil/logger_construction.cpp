#include "logger_construction.hpp"

#include "bridge.hpp"
#include "handlers.hpp"
#include "json/json_sinks.hpp"
#include "module_state.hpp"

#include <tarsk/pontil.hpp>

#include <string>
#include <tuple>
#include <type_traits>

namespace pontil {
namespace {

using tarsk::LoggerFactory;

// Readers of one attribute of a configuration, by the value the factory takes.
struct Flag {
    const char* name;
    bool operator()(PyObject* handler) const { return glue::to_bool(glue::getattr(handler, name).get()); }
};

// A console handler's `color`, unless the environment refuses colour.
struct ColorFlag {
    bool operator()(PyObject* handler) const { return Flag{"color"}(handler) && !module_state().no_color; }
};

struct LevelOf {
    const char* name;
    tarsk::level_enum operator()(PyObject* handler) const {
        return to_spdlog(level_from_python(glue::getattr(handler, name).get()));
    }
};

struct Int {
    const char* name;
    int operator()(PyObject* handler) const { return glue::to_int(glue::getattr(handler, name).get()); }
};

struct Size {
    const char* name;
    std::uint64_t operator()(PyObject* handler) const { return glue::to_size_t(glue::getattr(handler, name).get()); }
};

// The bytes of `value.encode()`, taken whole.
struct Encoded {
    const char* name;
    std::string operator()(PyObject* handler) const {
        glue::Ref value = glue::getattr(handler, name);
        glue::Ref encoded = glue::call_method(value.get(), "encode");
        char* data = nullptr;
        Py_ssize_t size = 0;
        glue::check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
        return std::string(data, static_cast<std::size_t>(size));
    }
};

// The program's name: the last part of `sys.argv[0]` (the package's name
// for `python -m package`, whose script is its `__main__.py`), or "python"
// when there is no script name (an interactive session, `-c`).
std::string program_name() {
    PyObject* argv = PySys_GetObject("argv");  // borrowed
    if (argv != nullptr && PyList_Check(argv) && PyList_GET_SIZE(argv) > 0) {
        PyObject* first = PyList_GET_ITEM(argv, 0);
        if (PyUnicode_Check(first)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(first, &size);
            if (text == nullptr) {
                PyErr_Clear();
            } else {
                std::string path(text, static_cast<std::size_t>(size));
                const std::size_t slash = path.find_last_of('/');
                std::string name = path.substr(slash + 1);
                if (name == "__main__.py" && slash != std::string::npos && slash > 0) {
                    path.resize(slash);
                    name = path.substr(path.find_last_of('/') + 1);
                }
                if (!name.empty() && name != "-c") return name;
            }
        }
    }
    return "python";
}

// `app_name` encoded, or the program's name when it is None.
struct AppName {
    const char* name;
    std::string operator()(PyObject* handler) const {
        glue::Ref value = glue::getattr(handler, name);
        if (value.is_none()) return program_name();
        return Encoded{name}(handler);
    }
};

// A file name: its bytes, which may not hold a NUL (the file opened would be
// the one named by the bytes before it).
struct FileName {
    std::string operator()(PyObject* handler) const {
        std::string name = Encoded{"filename"}(handler);
        if (name.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
        return name;
    }
};

// Reads the configuration's attributes in the order of the factory call's
// arguments (the elements of a braced list are evaluated in order), then
// makes the call.
template <class... Parameters, class... Readers>
void add_configured(LoggerFactory& factory, LoggerFactory& (LoggerFactory::*add)(Parameters...), PyObject* handler,
                    Readers... readers) {
    std::tuple<std::decay_t<Parameters>...> values{readers(handler)...};
    std::apply([&](const auto&... value) { (factory.*add)(value...); }, values);
}

spdlog::sink_ptr json_sink(spdlog::sink_ptr sink, PyObject* handler) {
    sink->set_level(LevelOf{"level"}(handler));
    return sink;
}

// One factory call for one configuration. The first matching class wins,
// subclasses included.
void add_handler(LoggerFactory& factory, PyObject* handler) {
    const ModuleState& state = module_state();
    auto is_a = [&](const glue::Held<PyTypeObject>& type) { return PyObject_TypeCheck(handler, type.get()); };
    if (is_a(state.stdout_handler)) {
        add_configured(factory, &LoggerFactory::add_stdout_handler, handler, ColorFlag{}, Encoded{"pattern"},
                       LevelOf{"level"}, LevelOf{"max_level"});
    } else if (is_a(state.stderr_handler)) {
        add_configured(factory, &LoggerFactory::add_stderr_handler, handler, ColorFlag{}, Encoded{"pattern"},
                       LevelOf{"level"});
    } else if (is_a(state.console_handler)) {
        add_configured(factory, &LoggerFactory::add_console_handler, handler, ColorFlag{}, Encoded{"pattern"},
                       LevelOf{"max_stdout_level"}, LevelOf{"min_level"});
    } else if (is_a(state.basic_console_handler)) {
        add_configured(factory, &LoggerFactory::add_basic_console_handler, handler, ColorFlag{},
                       Encoded{"pattern"}, LevelOf{"level"});
    } else if (is_a(state.rotating_file_handler)) {
        add_configured(factory, &LoggerFactory::add_rotating_file_handler, handler, FileName{},
                       Size{"max_size"}, Size{"max_files"}, Encoded{"pattern"}, LevelOf{"level"});
    } else if (is_a(state.daily_file_handler)) {
        add_configured(factory, &LoggerFactory::add_daily_file_handler, handler, FileName{}, Int{"hour"},
                       Int{"minute"}, Size{"max_files"}, Encoded{"pattern"}, LevelOf{"level"});
    } else if (is_a(state.file_handler)) {
        add_configured(factory, &LoggerFactory::add_file_handler, handler, FileName{}, Encoded{"pattern"},
                       LevelOf{"level"}, Flag{"overwrite"});
    } else if (is_a(state.syslog_handler)) {
        add_configured(factory, &LoggerFactory::add_syslog_handler, handler, Encoded{"host"}, Int{"port"},
                       Encoded{"protocol"}, Encoded{"facility"}, AppName{"app_name"}, Encoded{"pattern"},
                       LevelOf{"level"});
    } else if (is_a(state.json_file_handler)) {
        auto file = spdlog_internal::FileSink::open(FileName{}(handler), Flag{"overwrite"}(handler),
                                                    Size{"max_size"}(handler), Size{"max_files"}(handler));
        factory.add_sink(json_sink(std::make_shared<json::JsonFileSink>(std::move(file)), handler));
    } else if (is_a(state.json_stdout_handler)) {
        factory.add_sink(json_sink(std::make_shared<json::JsonStdoutSink>(), handler));
    } else {
        glue::raise(PyExc_TypeError, "Unknown handler type");
    }
}

// The configured sinks, or one colour console sink when there are none.
void add_handlers(LoggerFactory& factory, PyObject* handlers, int level, PyObject* pattern) {
    if (handlers == Py_None || PyList_GET_SIZE(handlers) == 0) {
        factory.add_basic_console_handler(!module_state().no_color, std::string(glue::utf8_of(pattern)),
                                          to_spdlog(level));
        return;
    }
    // The list may change while its elements' attributes are read.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers); ++i) {
        glue::Ref handler = glue::Ref::borrow(PyList_GET_ITEM(handlers, i));
        add_handler(factory, handler.get());
    }
}

void set_colors(LoggerFactory& factory, PyObject* color_scheme) {
    const ColorSchemeFields& colors = color_scheme_fields(color_scheme);
    factory.set_colors(colors.trace_color, colors.debug_color, colors.info_color, colors.warn_color,
                       colors.error_color, colors.critical_color);
}

}  // namespace

void configure_factory(LoggerFactory& factory, int level, PyObject* pattern, PyObject* handlers,
                       PyObject* color_scheme) {
    factory.set_level(to_spdlog(level));
    add_handlers(factory, handlers, level, pattern);
    if (color_scheme != Py_None) set_colors(factory, color_scheme);
}

void adopt_logger(PyObject* self, std::shared_ptr<spdlog::logger> logger, bool set_default, bool intercept) {
    tarsk::pontil::LoggerState& state = as_logger(self)->state;
    state.logger_ptr = std::move(logger);
    if (set_default) tarsk::LoggerRegistry::set_default(state.logger_ptr);
    state.spd_logger = tarsk::SpdLogger(state.logger_ptr);
    if (set_default && intercept) redirect_pylog();
}

}  // namespace pontil
