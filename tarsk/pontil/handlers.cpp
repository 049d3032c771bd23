#include "handlers.hpp"

#include "level.hpp"

#include <glue/args.hpp>
#include <glue/type.hpp>

#include <cstddef>
#include <utility>

namespace pontil {

HandlerTypes handler_types;

namespace {

// Fields of each class, in storage order; a derived class's start with its base's.
struct LogHandlerFields {
    int color = 0;
    glue::Ref pattern = glue::none();
    int level = 0;
};
struct StdoutHandlerFields {
    LogHandlerFields base;
    int max_level = 0;
};
struct ConsoleHandlerFields {
    LogHandlerFields base;
    int max_stdout_level = 0;
    int min_level = 0;
};
struct FileHandlerFields {
    LogHandlerFields base;
    glue::Ref filename = glue::none();
    int overwrite = 0;
};
struct RotatingFileHandlerFields {
    FileHandlerFields base;
    std::size_t max_size = 0;
    std::size_t max_files = 0;
};

// A base class's properties read derived instances through the base layout.
static_assert(offsetof(ConfigObject<StdoutHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));
static_assert(offsetof(ConfigObject<ConsoleHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));
static_assert(offsetof(ConfigObject<FileHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));
static_assert(offsetof(ConfigObject<RotatingFileHandlerFields>, state) ==
              offsetof(ConfigObject<FileHandlerFields>, state));

template <class Fields>
Fields& fields_of(PyObject* self) {
    return reinterpret_cast<ConfigObject<Fields>*>(self)->state;
}

// How each kind of field converts between its storage and Python, as the
// properties (and so the pickle state) read and write it.
struct BoolKind {
    static glue::Ref get(int field) { return glue::boolean(field != 0); }
    static void set(int& field, PyObject* value) { field = glue::to_bool(value); }
    static void remove(int&) { glue::refuse_delete(); }
};
struct LevelKind {
    static glue::Ref get(int field) { return level_to_python(field); }
    static void set(int& field, PyObject* value) { field = level_from_python(value); }
    static void remove(int&) { glue::refuse_delete(); }
};
struct IntKind {
    static glue::Ref get(int field) { return glue::check(PyLong_FromLong(field)); }
    static void set(int& field, PyObject* value) { field = glue::to_int(value); }
    static void remove(int&) { glue::refuse_delete(); }
};
struct SizeKind {
    static glue::Ref get(std::size_t field) { return glue::check(PyLong_FromSize_t(field)); }
    static void set(std::size_t& field, PyObject* value) { field = glue::to_size_t(value); }
    static void remove(std::size_t&) { glue::refuse_delete(); }
};
// An exact `str` or None; deleting stores None.
struct TextKind {
    static glue::Ref get(const glue::Ref& field) { return field; }
    static void set(glue::Ref& field, PyObject* value) {
        glue::expect_exact_or_none(value, &PyUnicode_Type);
        field = glue::Ref::borrow(value);
    }
    static void remove(glue::Ref& field) { field = glue::none(); }
};

template <class Member>
struct member_owner;
template <class Owner, class Value>
struct member_owner<Value Owner::*> {
    using type = Owner;
};

// The data descriptor of the field `Member` of the class whose fields are the
// member's owner; it also serves every derived class.
template <class Kind, auto Member>
struct Property {
    using Fields = typename member_owner<decltype(Member)>::type;

    static auto& field(PyObject* self) { return fields_of<Fields>(self).*Member; }

    static PyObject* get(PyObject* self, void*) noexcept {
        return glue::guarded([&] { return Kind::get(field(self)); });
    }

    static int set(PyObject* self, PyObject* value, void*) noexcept {
        return glue::guarded([&] {
            if (value == nullptr)
                Kind::remove(field(self));
            else
                Kind::set(field(self), value);
            return 0;
        });
    }
};

template <class Kind, auto Member>
constexpr PyGetSetDef property(const char* name, const char* doc) {
    return {name, &Property<Kind, Member>::get, &Property<Kind, Member>::set, doc, nullptr};
}

constexpr PyGetSetDef end_of_properties = {nullptr, nullptr, nullptr, nullptr, nullptr};

PyGetSetDef log_handler_properties[] = {
    property<BoolKind, &LogHandlerFields::color>("color", "color: 'bool'"),
    property<TextKind, &LogHandlerFields::pattern>("pattern", "pattern: str"),
    property<LevelKind, &LogHandlerFields::level>("level", "level: 'Level'"),
    end_of_properties,
};
PyGetSetDef stdout_handler_properties[] = {
    property<LevelKind, &StdoutHandlerFields::max_level>("max_level", "max_level: 'Level'"),
    end_of_properties,
};
PyGetSetDef console_handler_properties[] = {
    property<LevelKind, &ConsoleHandlerFields::max_stdout_level>("max_stdout_level", "max_stdout_level: 'Level'"),
    property<LevelKind, &ConsoleHandlerFields::min_level>("min_level", "min_level: 'Level'"),
    end_of_properties,
};
PyGetSetDef file_handler_properties[] = {
    property<TextKind, &FileHandlerFields::filename>("filename", "filename: str"),
    property<BoolKind, &FileHandlerFields::overwrite>("overwrite", "overwrite: 'bool'"),
    end_of_properties,
};
PyGetSetDef rotating_file_handler_properties[] = {
    property<SizeKind, &RotatingFileHandlerFields::max_size>("max_size", "max_size: 'size_t'"),
    property<SizeKind, &RotatingFileHandlerFields::max_files>("max_files", "max_files: 'size_t'"),
    end_of_properties,
};
PyGetSetDef color_scheme_properties[] = {
    property<IntKind, &ColorSchemeFields::trace_color>("trace_color", "trace_color: 'int'"),
    property<IntKind, &ColorSchemeFields::debug_color>("debug_color", "debug_color: 'int'"),
    property<IntKind, &ColorSchemeFields::info_color>("info_color", "info_color: 'int'"),
    property<IntKind, &ColorSchemeFields::warn_color>("warn_color", "warn_color: 'int'"),
    property<IntKind, &ColorSchemeFields::error_color>("error_color", "error_color: 'int'"),
    property<IntKind, &ColorSchemeFields::critical_color>("critical_color", "critical_color: 'int'"),
    end_of_properties,
};

// Constructor signatures. Each class's doc line below states the same
// parameters and defaults.
constexpr const char* default_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";

constexpr auto pattern_arg() {
    return glue::arg<glue::ExactStr>("pattern", glue::ObjectDefault::text(default_pattern));
}
constexpr auto level_arg(const char* name, int default_level) { return glue::arg<glue::Int>(name, default_level); }

constexpr auto log_handler_signature = glue::signature(
    "__init__", glue::arg<glue::Bool>("color", true), pattern_arg(), level_arg("level", spdlog::level::trace));
constexpr auto stdout_handler_signature =
    glue::signature("__init__", glue::arg<glue::Bool>("color", false), pattern_arg(),
                    level_arg("level", spdlog::level::trace), level_arg("max_level", spdlog::level::info));
constexpr auto stderr_handler_signature = glue::signature(
    "__init__", glue::arg<glue::Bool>("color", false), pattern_arg(), level_arg("level", spdlog::level::warn));
constexpr auto basic_console_handler_signature = glue::signature(
    "__init__", glue::arg<glue::Bool>("color", false), pattern_arg(), level_arg("level", spdlog::level::trace));
constexpr auto console_handler_signature =
    glue::signature("__init__", glue::arg<glue::Bool>("color", true), pattern_arg(),
                    level_arg("max_stdout_level", spdlog::level::info), level_arg("min_level", spdlog::level::trace));
constexpr auto file_handler_signature = glue::signature(
    "__init__", glue::arg<glue::ExactStr>("filename"), glue::arg<glue::Bool>("color", false), pattern_arg(),
    level_arg("level", spdlog::level::trace), glue::arg<glue::Bool>("overwrite", false));
constexpr auto rotating_file_handler_signature = glue::signature(
    "__init__", glue::arg<glue::ExactStr>("filename"), pattern_arg(), level_arg("level", spdlog::level::trace),
    glue::arg<glue::SizeT>("max_size", std::size_t{1048576}), glue::arg<glue::SizeT>("max_files", std::size_t{3}));
constexpr auto color_scheme_signature = glue::signature(
    "__init__", glue::arg<glue::Int>("trace_color", -1), glue::arg<glue::Int>("debug_color", -1),
    glue::arg<glue::Int>("info_color", -1), glue::arg<glue::Int>("warn_color", -1),
    glue::arg<glue::Int>("error_color", -1), glue::arg<glue::Int>("critical_color", -1));

// Runs the next `__init__` after `own_type` in the class order of `self`'s
// class, as `super(own_type, self).__init__(*args)` does, so a Python class
// placed in between takes part.
template <class... Args>
void init_base(PyTypeObject* own_type, PyObject* self, Args... args) {
    glue::Ref parent = glue::call(reinterpret_cast<PyObject*>(&PySuper_Type), reinterpret_cast<PyObject*>(own_type), self);
    glue::call_method(parent.get(), "__init__", args...);
}

// The LogHandler part of a derived handler; the level goes over as a `Level`
// member, so a level outside the enumeration fails here.
void init_log_handler_part(PyTypeObject* own_type, PyObject* self, bool color, PyObject* pattern, int level) {
    glue::Ref level_member = level_to_python(level);
    init_base(own_type, self, glue::boolean(color).get(), pattern, level_member.get());
}

int init_log_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [color, pattern, level] = log_handler_signature.parse(args, kwargs);
        auto& fields = fields_of<LogHandlerFields>(self);
        fields.color = color;
        fields.pattern = std::move(pattern);
        fields.level = level;
        return 0;
    });
}

int init_stdout_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [color, pattern, level, max_level] = stdout_handler_signature.parse(args, kwargs);
        init_log_handler_part(handler_types.stdout_handler, self, color, pattern.get(), level);
        fields_of<StdoutHandlerFields>(self).max_level = max_level;
        return 0;
    });
}

int init_stderr_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [color, pattern, level] = stderr_handler_signature.parse(args, kwargs);
        init_log_handler_part(handler_types.stderr_handler, self, color, pattern.get(), level);
        return 0;
    });
}

int init_basic_console_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [color, pattern, level] = basic_console_handler_signature.parse(args, kwargs);
        init_log_handler_part(handler_types.basic_console_handler, self, color, pattern.get(), level);
        return 0;
    });
}

// The console split has no `level` of its own: its LogHandler part is TRACE.
int init_console_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [color, pattern, max_stdout_level, min_level] = console_handler_signature.parse(args, kwargs);
        init_log_handler_part(handler_types.console_handler, self, color, pattern.get(), spdlog::level::trace);
        auto& fields = fields_of<ConsoleHandlerFields>(self);
        fields.max_stdout_level = max_stdout_level;
        fields.min_level = min_level;
        return 0;
    });
}

int init_file_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [filename, color, pattern, level, overwrite] = file_handler_signature.parse(args, kwargs);
        init_log_handler_part(handler_types.file_handler, self, color, pattern.get(), level);
        auto& fields = fields_of<FileHandlerFields>(self);
        fields.filename = std::move(filename);
        fields.overwrite = overwrite;
        return 0;
    });
}

// A rotated file is never coloured and never overwritten at start.
int init_rotating_file_handler(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [filename, pattern, level, max_size, max_files] = rotating_file_handler_signature.parse(args, kwargs);
        glue::Ref level_member = level_to_python(level);
        init_base(handler_types.rotating_file_handler, self, filename.get(), Py_False, pattern.get(),
                  level_member.get(), Py_False);
        auto& fields = fields_of<RotatingFileHandlerFields>(self);
        fields.max_size = max_size;
        fields.max_files = max_files;
        return 0;
    });
}

int init_color_scheme(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        auto [trace, debug, info, warn, error, critical] = color_scheme_signature.parse(args, kwargs);
        fields_of<ColorSchemeFields>(self) = {trace, debug, info, warn, error, critical};
        return 0;
    });
}

// A fresh instance holds the fields' initial values; any arguments are left
// to `__init__`.
template <class Fields>
PyObject* new_config(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return glue::guarded([&] {
        return glue::Ref::steal(reinterpret_cast<PyObject*>(glue::allocate<ConfigObject<Fields>>(type)));
    });
}

struct ConfigClass {
    const char* name;  // full name, kept by the type
    const char* doc;
    initproc init;
    PyGetSetDef* properties;
};

template <class Fields>
PyTypeObject* add_config_type(PyObject* module, const ConfigClass& config, PyTypeObject* base) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(config.doc)},
        {Py_tp_new, reinterpret_cast<void*>(&new_config<Fields>)},
        {Py_tp_init, reinterpret_cast<void*>(config.init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&glue::destroy_and_free<ConfigObject<Fields>>)},
        {Py_tp_getset, config.properties},
        {0, nullptr},
    };
    PyType_Spec spec = {config.name, static_cast<int>(sizeof(ConfigObject<Fields>)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyTypeObject* type = glue::add_type(module, spec, base);
    // Held for the life of the process: Logger construction and the pickle
    // reconstructors use these pointers even if the module name is rebound.
    Py_INCREF(type);
    return type;
}

}  // namespace

void add_handler_types(PyObject* module) {
    auto& types = handler_types;
    types.log_handler = add_config_type<LogHandlerFields>(
        module,
        {"tarsk.pontil.pontil.LogHandler",
         "LogHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level level=Level.TRACE)",
         init_log_handler, log_handler_properties},
        nullptr);
    types.stdout_handler = add_config_type<StdoutHandlerFields>(
        module,
        {"tarsk.pontil.pontil.StdoutHandler",
         "StdoutHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level level=Level.TRACE, Level max_level=Level.INFO)",
         init_stdout_handler, stdout_handler_properties},
        types.log_handler);
    types.stderr_handler = add_config_type<LogHandlerFields>(
        module,
        {"tarsk.pontil.pontil.StderrHandler",
         "StderrHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level level=Level.WARN)",
         init_stderr_handler, nullptr},
        types.log_handler);
    types.basic_console_handler = add_config_type<LogHandlerFields>(
        module,
        {"tarsk.pontil.pontil.BasicConsoleHandler",
         "BasicConsoleHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level level=Level.TRACE)",
         init_basic_console_handler, nullptr},
        types.log_handler);
    types.console_handler = add_config_type<ConsoleHandlerFields>(
        module,
        {"tarsk.pontil.pontil.ConsoleHandler",
         "ConsoleHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level max_stdout_level=Level.INFO, Level min_level=Level.TRACE)",
         init_console_handler, console_handler_properties},
        types.log_handler);
    types.file_handler = add_config_type<FileHandlerFields>(
        module,
        {"tarsk.pontil.pontil.FileHandler",
         "FileHandler(str filename, bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level level=Level.TRACE, bool overwrite=False)",
         init_file_handler, file_handler_properties},
        types.log_handler);
    types.rotating_file_handler = add_config_type<RotatingFileHandlerFields>(
        module,
        {"tarsk.pontil.pontil.RotatingFileHandler",
         "RotatingFileHandler(str filename, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
         "Level level=Level.TRACE, size_t max_size=1048576, size_t max_files=3)",
         init_rotating_file_handler, rotating_file_handler_properties},
        types.file_handler);
    types.color_scheme = add_config_type<ColorSchemeFields>(
        module,
        {"tarsk.pontil.pontil.ColorScheme",
         "ColorScheme(int trace_color=-1, int debug_color=-1, int info_color=-1, int warn_color=-1, "
         "int error_color=-1, int critical_color=-1)",
         init_color_scheme, color_scheme_properties},
        nullptr);
}

}  // namespace pontil
