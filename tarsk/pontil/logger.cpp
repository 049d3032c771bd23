// `Logger`: one spdlog logger built by the core library from a list of
// handler configurations, written to through the six level methods.
#include "logger.hpp"

#include "bridge.hpp"
#include "flushing.hpp"
#include "handlers.hpp"
#include "level.hpp"
#include "level_methods.hpp"

#include <glue/args.hpp>
#include <glue/capsule.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

#include <string>

namespace pontil {

PyTypeObject* logger_type = nullptr;

namespace {

using tarsk::LoggerFactory;
using tarsk::pontil::LoggerObject;
using tarsk::pontil::LoggerTable;

// Pattern of the console sink a Logger gets when given no handlers.
constexpr const char* fallback_pattern = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v";

// Shared by every construction that omits `handlers`; never modified.
PyObject* default_handlers = nullptr;

LoggerObject* as_logger(PyObject* self) { return reinterpret_cast<LoggerObject*>(self); }

// ---- reading handler configurations ----

bool is_instance(PyObject* object, PyTypeObject* type) { return PyObject_TypeCheck(object, type); }

bool bool_attribute(PyObject* handler, const char* name) {
    return glue::to_bool(glue::getattr(handler, name).get());
}

tarsk::level_enum level_attribute(PyObject* handler, const char* name) {
    return to_spdlog(level_from_python(glue::getattr(handler, name).get()));
}

std::uint64_t size_attribute(PyObject* handler, const char* name) {
    return glue::to_size_t(glue::getattr(handler, name).get());
}

// The bytes of `value.encode()`, taken whole.
std::string encoded_attribute(PyObject* handler, const char* name) {
    glue::Ref value = glue::getattr(handler, name);
    glue::Ref encoded = glue::call_method(value.get(), "encode");
    char* data = nullptr;
    Py_ssize_t size = 0;
    glue::check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
    return std::string(data, static_cast<std::size_t>(size));
}

// One factory call for one configuration; attributes are read in the order
// of the call's arguments. The first matching class wins, subclasses included.
void add_handler(LoggerFactory& factory, PyObject* handler) {
    const HandlerTypes& types = handler_types;
    if (is_instance(handler, types.stdout_handler)) {
        bool color = bool_attribute(handler, "color");
        std::string pattern = encoded_attribute(handler, "pattern");
        auto level = level_attribute(handler, "level");
        auto max_level = level_attribute(handler, "max_level");
        factory.add_stdout_handler(color, pattern, level, max_level);
    } else if (is_instance(handler, types.stderr_handler)) {
        bool color = bool_attribute(handler, "color");
        std::string pattern = encoded_attribute(handler, "pattern");
        auto level = level_attribute(handler, "level");
        factory.add_stderr_handler(color, pattern, level);
    } else if (is_instance(handler, types.console_handler)) {
        bool color = bool_attribute(handler, "color");
        std::string pattern = encoded_attribute(handler, "pattern");
        auto max_stdout_level = level_attribute(handler, "max_stdout_level");
        auto min_level = level_attribute(handler, "min_level");
        factory.add_console_handler(color, pattern, max_stdout_level, min_level);
    } else if (is_instance(handler, types.basic_console_handler)) {
        bool color = bool_attribute(handler, "color");
        std::string pattern = encoded_attribute(handler, "pattern");
        auto level = level_attribute(handler, "level");
        factory.add_basic_console_handler(color, pattern, level);
    } else if (is_instance(handler, types.rotating_file_handler)) {
        std::string filename = encoded_attribute(handler, "filename");
        std::uint64_t max_size = size_attribute(handler, "max_size");
        std::uint64_t max_files = size_attribute(handler, "max_files");
        std::string pattern = encoded_attribute(handler, "pattern");
        auto level = level_attribute(handler, "level");
        factory.add_rotating_file_handler(filename, max_size, max_files, pattern, level);
    } else if (is_instance(handler, types.file_handler)) {
        std::string filename = encoded_attribute(handler, "filename");
        std::string pattern = encoded_attribute(handler, "pattern");
        auto level = level_attribute(handler, "level");
        bool overwrite = bool_attribute(handler, "overwrite");
        factory.add_file_handler(filename, pattern, level, overwrite);
    } else {
        glue::raise(PyExc_TypeError, "Unknown handler type");
    }
}

// The configured sinks, or one colour console sink when there are none.
void add_handlers(LoggerFactory& factory, PyObject* handlers, int level, PyObject* pattern) {
    if (handlers == Py_None || PyList_GET_SIZE(handlers) == 0) {
        factory.add_basic_console_handler(true, std::string(glue::utf8_of(pattern)), to_spdlog(level));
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

// ---- level methods and operation table ----

struct LoggerTarget {
    static PyTypeObject* type() { return logger_type; }
    static void write(PyObject* self, PyObject* msg, int level, Colors colors) {
        std::string_view text = message_text(msg);
        write_if_admitted(*as_logger(self)->state.spd_logger.logger_ptr, level, text, colors);
    }
    static constexpr std::array<const char*, 6> docs = PONTIL_LEVEL_DOCS("Logger");
};

tarsk::SpdLogger get_spd_logger(PyObject* self) { return as_logger(self)->state.spd_logger; }

const LoggerTable logger_table = {
    get_spd_logger,
    level_entry<LoggerTarget, 0>,
    level_entry<LoggerTarget, 1>,
    level_entry<LoggerTarget, 2>,
    level_entry<LoggerTarget, 3>,
    level_entry<LoggerTarget, 4>,
    level_entry<LoggerTarget, 5>,
};

// ---- construction ----

const auto constructor_signature = glue::signature(
    "__cinit__", glue::arg<glue::ExactStr>("name"), glue::arg<glue::Int>("level", 0),
    glue::arg<glue::ExactStr>("pattern", glue::ObjectDefault::text(fallback_pattern)),
    glue::arg<glue::ExactList>("handlers", glue::ObjectDefault::shared(&default_handlers)),
    glue::arg<glue::InstanceOf>("color_scheme", glue::ObjectDefault::none(),
                                glue::InstanceOf{&handler_types.color_scheme}),
    glue::arg<glue::Bool>("set_default", false), glue::arg<glue::Bool>("intercept_stdlib_logging", true));

// The whole construction happens here, so no Logger exists without its logger.
PyObject* logger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        glue::Ref self = glue::Ref::steal(reinterpret_cast<PyObject*>(glue::allocate<LoggerObject>(type)));
        LoggerObject* logger = as_logger(self.get());
        logger->table = &logger_table;
        auto [name, level, pattern, handlers, color_scheme, set_default, intercept] =
            constructor_signature.parse(args, kwargs);
        tarsk::pontil::LoggerState& state = logger->state;
        state.factory.set_level(to_spdlog(level));
        add_handlers(state.factory, handlers.get(), level, pattern.get());
        if (!color_scheme.is_none()) set_colors(state.factory, color_scheme.get());
        state.logger_ptr = state.factory.build(std::string(glue::utf8_of(name.get())), false);
        if (set_default) tarsk::LoggerRegistry::set_default(state.logger_ptr);
        state.spd_logger = tarsk::SpdLogger(state.logger_ptr);
        if (set_default && intercept) redirect_pylog();
        return self;
    });
}

void logger_dealloc(PyObject* self) noexcept { glue::destroy_and_free<LoggerObject>(self); }

// ---- the type ----

PyMethodDef logger_methods[] = {glue::refuse_reduce_method, glue::refuse_setstate_method, logger_flush_method, {}};

PyType_Slot logger_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(logger_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(logger_dealloc)},
    {Py_tp_methods, logger_methods},
    {Py_tp_doc, const_cast<char*>(
                    "Logger(str name, Level level=Level.TRACE, "
                    "str pattern='[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v', list handlers=[], "
                    "ColorScheme color_scheme=None, bool set_default=False, "
                    "bool intercept_stdlib_logging=True)")},
    {0, nullptr},
};

PyType_Spec logger_spec = {
    "tarsk.pontil.pontil.Logger",
    sizeof(LoggerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    logger_slots,
};

}  // namespace

void add_logger_type(PyObject* module) {
    logger_type = glue::add_type(module, logger_spec);
    glue::publish_table(logger_type, &logger_table, tarsk::pontil::logger_table_name);
}

void set_logger_defaults() { Py_XSETREF(default_handlers, glue::check(PyList_New(0)).release()); }

void add_logger_level_methods() { add_level_methods<LoggerTarget>(); }

}  // namespace pontil
