/*
 * Defines the configuration classes of the handlers: Python classes whose instances only hold and
 * check plain values (colour, pattern, levels, file names, sizes, syslog settings, colours), which
 * a Logger is later built from. Each class stores its values in a fields struct, and a derived
 * class's struct starts with its base's, so the base's property descriptors read derived instances
 * through the base layout. A derived constructor first runs the next `__init__` in the class order
 * through `super`, then stores its own fields, and finds its own type in the module state that
 * `add_handler_classes` fills. Properties convert each field through a Kind struct and share the
 * range checks with the constructors, so a value the setter accepts is also one a constructor
 * accepts.
 */
#include "handlers.hpp"

#include "level.hpp"
#include "module_state.hpp"
#include "pickling.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>

#include <tarsk/logger_core.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace pontil {
namespace {

// Fields of each class, in storage order; a derived class's start with its base's.
struct LogHandlerFields {
    // Stored as 0 or 1; BoolKind turns any nonzero value into True when read.
    int color = 0;
    // An exact `str` or None; None until `__init__` stores the pattern argument.
    glue::Ref pattern = glue::none();
    // The native level number; it is read and written as a `Level` member through LevelKind.
    int level = 0;
};
struct StdoutHandlerFields {
    // First member, so that the LogHandler part of a StdoutHandler sits where a LogHandler's own
    // fields sit.
    LogHandlerFields base;
    // Set from the `max_level` argument, which defaults to INFO.
    int max_level = 0;
};
struct ConsoleHandlerFields {
    LogHandlerFields base;
    // Defaults to INFO in the constructor; ConsoleHandler has no `level` of its own, so this and
    // `min_level` are its only levels.
    int max_stdout_level = 0;
    // Defaults to TRACE in the constructor.
    int min_level = 0;
};
struct FileHandlerFields {
    LogHandlerFields base;
    // Set by FileHandler's `__init__`, which refuses a name with a NUL before storing it.
    glue::Ref filename = glue::none();
    // Stored as 0 or 1; the rotating and daily subclasses always pass False for it.
    int overwrite = 0;
};
struct RotatingFileHandlerFields {
    FileHandlerFields base;
    // The constructor's default is 1048576; RotatingFileHandler's `__init__` stores this only
    // after the FileHandler part succeeded.
    std::size_t max_size = 0;
    // The constructor's default is 3.
    std::size_t max_files = 0;
};
// The JSON handlers have no pattern and no colour: they stand apart.
struct JsonFileHandlerFields {
    // The JSON class has no base, so this field sits first and is set only by its own constructor
    // or setter.
    glue::Ref filename = glue::none();
    int level = 0;
    int overwrite = 0;
    // Both sizes default to 0 in the constructor.
    std::size_t max_size = 0;
    std::size_t max_files = 0;
};
struct JsonStdoutHandlerFields {
    // The only field; the constructor stores it after checking it converts to a `Level` member.
    int level = 0;
};

struct DailyFileHandlerFields {
    FileHandlerFields base;
    // Checked to be 0 to 23 by both the constructor and the `hour` setter.
    int hour = 0;
    // Checked to be 0 to 59 by both the constructor and the `minute` setter.
    int minute = 0;
    // At most 65535, checked by the constructor and the setter alike.
    std::size_t max_files = 0;
};
struct SyslogHandlerFields {
    LogHandlerFields base;
    glue::Ref host = glue::none();
    int port = 514;  // a fresh instance holds a port it can be pickled with
    // One of "udp" or "tcp", or None; the constructor defaults it to "udp".
    glue::Ref protocol = glue::none();
    // A facility name that `tarsk::syslog_facility_code` knows, or None; defaults to "user".
    glue::Ref facility = glue::none();
    // None by default in the constructor as well as in a fresh instance.
    glue::Ref app_name = glue::none();
};

// A base class's properties read derived instances through the base layout.
static_assert(offsetof(ConfigObject<StdoutHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));
static_assert(offsetof(ConfigObject<ConsoleHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));
static_assert(offsetof(ConfigObject<FileHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));
// The rotating and daily layouts are checked against FileHandler's, which is itself checked
// against LogHandler's above, so all three levels of properties read them.
static_assert(offsetof(ConfigObject<RotatingFileHandlerFields>, state) ==
              offsetof(ConfigObject<FileHandlerFields>, state));
static_assert(offsetof(ConfigObject<DailyFileHandlerFields>, state) ==
              offsetof(ConfigObject<FileHandlerFields>, state));
static_assert(offsetof(ConfigObject<SyslogHandlerFields>, state) == offsetof(ConfigObject<LogHandlerFields>, state));

template <class Fields>
Fields& fields_of(PyObject* self) {
    // No type check: the descriptors are attached only to classes whose object layout starts with
    // `Fields` at `state`, which the asserts above keep true for derived classes.
    return reinterpret_cast<ConfigObject<Fields>*>(self)->state;
}

// How each kind of field converts between its storage and Python, as the
// properties (and so the pickle state) read and write it.
struct BoolKind {
    // Any nonzero stored value reads as True, so a field set to 1 by `to_bool` round-trips.
    static glue::Ref get(int field) { return glue::boolean(field != 0); }
    static void set(int& field, PyObject* value) { field = glue::to_bool(value); }
    static void remove(int&) { glue::refuse_delete(); }
};
struct LevelKind {
    // A stored number outside the enumeration would fail here, which is why constructors call
    // `level_to_python` on their level arguments first.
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
    // Hands back the stored object itself, not a copy.
    static glue::Ref get(const glue::Ref& field) { return field; }
    static void set(glue::Ref& field, PyObject* value) {
        // The type is checked before the field changes, so a refused value leaves the old one in
        // place.
        glue::expect_exact_or_none(value, &PyUnicode_Type);
        // `borrow` takes its own reference to the value, which the field then owns.
        field = glue::Ref::borrow(value);
    }
    static void remove(glue::Ref& field) { field = glue::none(); }
};

// The checks of the fields whose values have a fixed range or set, made by
// the constructors and the setters alike, so that a configuration that was
// accepted also builds.
void check_range(const char* name, long long value, long long low, long long high) {
    // Both bounds are inclusive: `check_range("hour", 24, 0, 23)` raises "hour must be 0 to 23,
    // not 24", while 23 passes.
    if (value < low || value > high) glue::raise_format(PyExc_ValueError, "%s must be %lld to %lld, not %lld", name, low, high, value);
}
void check_hour(int hour) { check_range("hour", hour, 0, 23); }
void check_minute(int minute) { check_range("minute", minute, 0, 59); }
// The daily file sink counts its files in 16 bits; a larger count is refused
// rather than wrapped.
void check_max_daily_files(std::size_t max_files) {
    // 65535 is the largest 16-bit count, so 65535 is accepted and 65536 raises ValueError.
    if (max_files > 65535) glue::raise_format(PyExc_ValueError, "max_files must be at most 65535, not %zu", max_files);
}
void check_port(int port) { check_range("port", port, 1, 65535); }
// None stays allowed, as in every text field: a Logger built from it fails.
void check_protocol(PyObject* protocol) {
    if (protocol == Py_None) return;
    // An exact, case-sensitive ASCII comparison: "tcp" passes, "TCP" or "tcp " raises ValueError.
    if (PyUnicode_CompareWithASCIIString(protocol, "udp") != 0 && PyUnicode_CompareWithASCIIString(protocol, "tcp") != 0)
        glue::raise_format(PyExc_ValueError, "protocol must be 'udp' or 'tcp', not %R", protocol);
}
void check_facility(PyObject* facility) {
    if (facility == Py_None) return;
    Py_ssize_t size = 0;
    // A string that cannot be encoded as UTF-8 yields null here; its error is cleared so the
    // ValueError below replaces it.
    const char* text = PyUnicode_AsUTF8AndSize(facility, &size);
    if (text == nullptr) PyErr_Clear();
    // `syslog_facility_code` gives a negative code for a name it does not know, and that name is
    // refused like an unencodable one.
    if (text == nullptr || tarsk::syslog_facility_code(std::string(text, static_cast<std::size_t>(size))) < 0)
        glue::raise_format(PyExc_ValueError,
                           "unknown syslog facility %R (kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
                           "authpriv, ftp, ntp, security, console, clock, local0 to local7)",
                           facility);
}

// An int or size_t field whose values are checked before they are stored.
template <auto Check>
struct CheckedIntKind {
    static glue::Ref get(int field) { return glue::check(PyLong_FromLong(field)); }
    static void set(int& field, PyObject* value) {
        // Converted, then checked, then stored: a value that fails the check never reaches the
        // field.
        const int converted = glue::to_int(value);
        Check(converted);
        field = converted;
    }
    static void remove(int&) { glue::refuse_delete(); }
};
template <auto Check>
struct CheckedSizeKind {
    static glue::Ref get(std::size_t field) { return glue::check(PyLong_FromSize_t(field)); }
    static void set(std::size_t& field, PyObject* value) {
        const std::size_t converted = glue::to_size_t(value);
        Check(converted);
        field = converted;
    }
    static void remove(std::size_t&) { glue::refuse_delete(); }
};
// An exact `str` from a fixed set, or None; deleting stores None.
template <auto Check>
struct CheckedTextKind {
    static glue::Ref get(const glue::Ref& field) { return field; }
    static void set(glue::Ref& field, PyObject* value) {
        glue::expect_exact_or_none(value, &PyUnicode_Type);
        Check(value);
        field = glue::Ref::borrow(value);
    }
    static void remove(glue::Ref& field) { field = glue::none(); }
};

// Yields the class that owns a pointer to member, such as `StdoutHandlerFields` for
// `&StdoutHandlerFields::max_level`, so a property knows which layout to read.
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

    // Returns a reference to the member inside the instance, so the Kind's setter writes the
    // instance in place.
    static auto& field(PyObject* self) { return fields_of<Fields>(self).*Member; }

    static PyObject* get(PyObject* self, void*) noexcept {
        return glue::guarded([&] { return Kind::get(field(self)); });
    }

    static int set(PyObject* self, PyObject* value, void*) noexcept {
        return glue::guarded([&] {
            // CPython calls a setter with a null value for `del obj.attr`; the Kind decides
            // whether that stores None or is refused.
            if (value == nullptr)
                Kind::remove(field(self));
            else
                Kind::set(field(self), value);
            // Zero reports success to CPython's setter protocol.
            return 0;
        });
    }
};

template <class Kind, auto Member>
constexpr PyGetSetDef property(const char* name, const char* doc) {
    // No closure: the member and its Kind are chosen by the template arguments.
    return {name, &Property<Kind, Member>::get, &Property<Kind, Member>::set, doc, nullptr};
}

// Constructor arguments every handler takes.
constexpr const char* default_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";

constexpr auto pattern_arg() {
    // The pattern defaults to `default_pattern` as a Python str.
    return glue::arg<glue::ExactStr>("pattern", glue::ObjectDefault::text(default_pattern));
}
// The default differs by class: True for LogHandler and ConsoleHandler, False for StdoutHandler,
// StderrHandler, BasicConsoleHandler and FileHandler.
constexpr auto color_arg(bool default_color) { return glue::arg<glue::Bool>("color", default_color); }

// Runs the next `__init__` after `own_type` in the class order of `self`'s
// class, as `super(own_type, self).__init__(*args)` does, so a Python class
// placed in between takes part.
template <class... Args>
void init_base(PyTypeObject* own_type, PyObject* self, Args... args) {
    // `own_type` must be the class that defines the calling `__init__`, or `super` would skip or
    // repeat a class in the order.
    glue::Ref parent =
        glue::call(reinterpret_cast<PyObject*>(&PySuper_Type), reinterpret_cast<PyObject*>(own_type), self);
    glue::call_method(parent.get(), "__init__", args...);
}

// The LogHandler part of a derived handler; the level goes over as a `Level`
// member, so a level outside the enumeration fails here.
void init_log_handler_part(PyTypeObject* own_type, PyObject* self, bool color, const glue::Ref& pattern, int level) {
    // Converted before the base `__init__` runs, so a bad level raises before any field is stored.
    glue::Ref level_member = level_to_python(level);
    init_base(own_type, self, glue::boolean(color).get(), pattern.get(), level_member.get());
}

// What every configuration class shares: instances of plain values that
// Python classes may derive from, and pickling.
template <class Fields, Picklable Class>
struct ConfigClass {
    using Object = ConfigObject<Fields>;
    // Python classes may derive from these, but attributes of the classes themselves cannot be
    // set.
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;
    // Each class pickles through the `__reduce__` and `__setstate__` chosen by its Picklable tag.
    static constexpr auto methods = glue::callables(reduce_method<Class>(), setstate_method<Class>());
};

struct LogHandlerClass : ConfigClass<LogHandlerFields, Picklable::log_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.LogHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", color_arg(true), pattern_arg(), level_arg("level", spdlog::level::trace));

    // The root of the handler classes: it stores its fields directly, and every derived
    // constructor reaches it through `super`.
    static void init(PyObject* self, bool color, glue::Ref pattern, int level) {
        auto& fields = fields_of<LogHandlerFields>(self);
        fields.color = color;
        fields.pattern = std::move(pattern);
        fields.level = level;
    }

    static constexpr auto properties = glue::properties(
        property<BoolKind, &LogHandlerFields::color>("color", "color: 'bool'"),
        property<TextKind, &LogHandlerFields::pattern>("pattern", "pattern: str"),
        property<LevelKind, &LogHandlerFields::level>("level", "level: 'Level'"));
};

struct StdoutHandlerClass : ConfigClass<StdoutHandlerFields, Picklable::stdout_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.StdoutHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", color_arg(false), pattern_arg(), level_arg("level", spdlog::level::trace),
                        level_arg("max_level", spdlog::level::info));

    static void init(PyObject* self, bool color, glue::Ref pattern, int level, int max_level) {
        // The base part is set up first, and `max_level` is stored only if that succeeded.
        init_log_handler_part(module_state().stdout_handler.get(), self, color, pattern, level);
        fields_of<StdoutHandlerFields>(self).max_level = max_level;
    }

    static constexpr auto properties =
        glue::properties(property<LevelKind, &StdoutHandlerFields::max_level>("max_level", "max_level: 'Level'"));
};

// A LogHandler under another name, for another output: it adds no fields,
// and its class declares its name and its default level.
template <Picklable Class, glue::Held<PyTypeObject> ModuleState::*OwnType>
struct PlainHandlerClass : ConfigClass<LogHandlerFields, Class> {
    // `OwnType` picks the class's own type out of the module state, so each plain handler passes
    // its own type to `super`.
    static void init(PyObject* self, bool color, glue::Ref pattern, int level) {
        init_log_handler_part((module_state().*OwnType).get(), self, color, pattern, level);
    }
};

struct StderrHandlerClass : PlainHandlerClass<Picklable::stderr_handler, &ModuleState::stderr_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.StderrHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", color_arg(false), pattern_arg(), level_arg("level", spdlog::level::warn));
};

struct BasicConsoleHandlerClass
    : PlainHandlerClass<Picklable::basic_console_handler, &ModuleState::basic_console_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.BasicConsoleHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", color_arg(false), pattern_arg(), level_arg("level", spdlog::level::trace));
};

struct ConsoleHandlerClass : ConfigClass<ConsoleHandlerFields, Picklable::console_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.ConsoleHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", color_arg(true), pattern_arg(), level_arg("max_stdout_level", spdlog::level::info),
                        level_arg("min_level", spdlog::level::trace));

    // The console split has no `level` of its own: its LogHandler part is TRACE.
    static void init(PyObject* self, bool color, glue::Ref pattern, int max_stdout_level, int min_level) {
        // Passing TRACE as the LogHandler level leaves the console split's filtering to its own
        // two levels.
        init_log_handler_part(module_state().console_handler.get(), self, color, pattern, spdlog::level::trace);
        auto& fields = fields_of<ConsoleHandlerFields>(self);
        fields.max_stdout_level = max_stdout_level;
        fields.min_level = min_level;
    }

    static constexpr auto properties = glue::properties(
        property<LevelKind, &ConsoleHandlerFields::max_stdout_level>("max_stdout_level", "max_stdout_level: 'Level'"),
        property<LevelKind, &ConsoleHandlerFields::min_level>("min_level", "min_level: 'Level'"));
};

// A file name with a NUL would name another file: the C library stops at it.
void refuse_embedded_nul(PyObject* filename) {
    // Searches the whole name forward for the code point 0; a result of 0 or more is the index of
    // the first NUL.
    if (PyUnicode_FindChar(filename, 0, 0, PyUnicode_GET_LENGTH(filename), 1) >= 0)
        glue::raise(PyExc_ValueError, "embedded null byte");
}

struct FileHandlerClass : ConfigClass<FileHandlerFields, Picklable::file_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.FileHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", glue::arg<glue::ExactStr>("filename"), color_arg(false), pattern_arg(),
                        level_arg("level", spdlog::level::trace), glue::arg<glue::Bool>("overwrite", false));

    static void init(PyObject* self, glue::Ref filename, bool color, glue::Ref pattern, int level, bool overwrite) {
        // Checked before the base `__init__`, so a bad name stores nothing.
        refuse_embedded_nul(filename.get());
        init_log_handler_part(module_state().file_handler.get(), self, color, pattern, level);
        auto& fields = fields_of<FileHandlerFields>(self);
        fields.filename = std::move(filename);
        fields.overwrite = overwrite;
    }

    static constexpr auto properties =
        glue::properties(property<TextKind, &FileHandlerFields::filename>("filename", "filename: str"),
                         property<BoolKind, &FileHandlerFields::overwrite>("overwrite", "overwrite: 'bool'"));
};

struct RotatingFileHandlerClass : ConfigClass<RotatingFileHandlerFields, Picklable::rotating_file_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.RotatingFileHandler";
    static constexpr auto init_signature = glue::signature(
        "__init__", glue::arg<glue::ExactStr>("filename"), pattern_arg(), level_arg("level", spdlog::level::trace),
        glue::arg<glue::SizeT>("max_size", std::size_t{1048576}), glue::arg<glue::SizeT>("max_files", std::size_t{3}));

    // A rotated file is never coloured and never overwritten at start.
    static void init(PyObject* self, glue::Ref filename, glue::Ref pattern, int level, std::size_t max_size,
                     std::size_t max_files) {
        glue::Ref level_member = level_to_python(level);
        // Arguments in FileHandler's order (filename, color, pattern, level, overwrite), so
        // FileHandler's `__init__` also refuses a NUL in the name here.
        init_base(module_state().rotating_file_handler.get(), self, filename.get(), Py_False, pattern.get(),
                  level_member.get(), Py_False);
        auto& fields = fields_of<RotatingFileHandlerFields>(self);
        fields.max_size = max_size;
        fields.max_files = max_files;
    }

    static constexpr auto properties =
        glue::properties(property<SizeKind, &RotatingFileHandlerFields::max_size>("max_size", "max_size: 'size_t'"),
                         property<SizeKind, &RotatingFileHandlerFields::max_files>("max_files", "max_files: 'size_t'"));
};

struct JsonFileHandlerClass : ConfigClass<JsonFileHandlerFields, Picklable::json_file_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.JsonFileHandler";
    static constexpr auto init_signature = glue::signature(
        "__init__", glue::arg<glue::ExactStr>("filename"), level_arg("level", spdlog::level::trace),
        glue::arg<glue::Bool>("overwrite", false), glue::arg<glue::SizeT>("max_size", std::size_t{0}),
        glue::arg<glue::SizeT>("max_files", std::size_t{0}));

    static void init(PyObject* self, glue::Ref filename, int level, bool overwrite, std::size_t max_size,
                     std::size_t max_files) {
        refuse_embedded_nul(filename.get());
        // Neither JSON class has a base `__init__`, so the level is checked here directly.
        level_to_python(level);  // a level outside the enumeration fails here
        // Replaces all five fields in one assignment, in the struct's declaration order.
        fields_of<JsonFileHandlerFields>(self) = {std::move(filename), level, overwrite, max_size, max_files};
    }

    static constexpr auto properties = glue::properties(
        property<TextKind, &JsonFileHandlerFields::filename>("filename", "filename: str"),
        property<LevelKind, &JsonFileHandlerFields::level>("level", "level: 'Level'"),
        property<BoolKind, &JsonFileHandlerFields::overwrite>("overwrite", "overwrite: 'bool'"),
        property<SizeKind, &JsonFileHandlerFields::max_size>("max_size", "max_size: 'size_t'"),
        property<SizeKind, &JsonFileHandlerFields::max_files>("max_files", "max_files: 'size_t'"));
};

struct JsonStdoutHandlerClass : ConfigClass<JsonStdoutHandlerFields, Picklable::json_stdout_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.JsonStdoutHandler";
    static constexpr auto init_signature = glue::signature("__init__", level_arg("level", spdlog::level::trace));

    static void init(PyObject* self, int level) {
        // The same check: the result is dropped, only a failure matters.
        level_to_python(level);
        fields_of<JsonStdoutHandlerFields>(self).level = level;
    }

    static constexpr auto properties =
        glue::properties(property<LevelKind, &JsonStdoutHandlerFields::level>("level", "level: 'Level'"));
};

struct DailyFileHandlerClass : ConfigClass<DailyFileHandlerFields, Picklable::daily_file_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.DailyFileHandler";
    static constexpr auto init_signature =
        glue::signature("__init__", glue::arg<glue::ExactStr>("filename"), glue::arg<glue::Int>("hour", 0),
                        glue::arg<glue::Int>("minute", 0), glue::arg<glue::SizeT>("max_files", std::size_t{0}),
                        pattern_arg(), level_arg("level", spdlog::level::trace));

    // Like a rotated file, a daily file is never coloured and never
    // overwritten: a restart on the same day appends to the day's file.
    static void init(PyObject* self, glue::Ref filename, int hour, int minute, std::size_t max_files,
                     glue::Ref pattern, int level) {
        // All three checks run before the base `__init__`, so an out-of-range value stores nothing
        // at all.
        check_hour(hour);
        check_minute(minute);
        check_max_daily_files(max_files);
        glue::Ref level_member = level_to_python(level);
        // Same positional order as the rotating handler: colour and overwrite are always False.
        init_base(module_state().daily_file_handler.get(), self, filename.get(), Py_False, pattern.get(),
                  level_member.get(), Py_False);
        auto& fields = fields_of<DailyFileHandlerFields>(self);
        fields.hour = hour;
        fields.minute = minute;
        fields.max_files = max_files;
    }

    static constexpr auto properties = glue::properties(
        property<CheckedIntKind<check_hour>, &DailyFileHandlerFields::hour>("hour", "hour: 'int'"),
        property<CheckedIntKind<check_minute>, &DailyFileHandlerFields::minute>("minute", "minute: 'int'"),
        property<CheckedSizeKind<check_max_daily_files>, &DailyFileHandlerFields::max_files>("max_files",
                                                                                          "max_files: 'size_t'"));
};

// The message part of a syslog record is the bare message: the record's
// header already carries its time, host, program and process.
constexpr const char* syslog_pattern = "%v";

struct SyslogHandlerClass : ConfigClass<SyslogHandlerFields, Picklable::syslog_handler> {
    static constexpr const char* name = "tarsk.pontil.pontil.SyslogHandler";
    static constexpr auto init_signature = glue::signature(
        "__init__", glue::arg<glue::ExactStr>("host", glue::ObjectDefault::text("127.0.0.1")),
        glue::arg<glue::Int>("port", 514), glue::arg<glue::ExactStr>("protocol", glue::ObjectDefault::text("udp")),
        glue::arg<glue::ExactStr>("facility", glue::ObjectDefault::text("user")),
        glue::arg<glue::ExactStr>("app_name", glue::ObjectDefault::none()), level_arg("level", spdlog::level::trace));

    static void init(PyObject* self, glue::Ref host, int port, glue::Ref protocol, glue::Ref facility,
                     glue::Ref app_name, int level) {
        // The port, protocol and facility are checked first; the setters run the same checks
        // later.
        check_port(port);
        check_protocol(protocol.get());
        check_facility(facility.get());
        // The fixed syslog pattern replaces the argument every other handler takes, and colour is
        // always off.
        glue::Ref pattern = glue::str(syslog_pattern);
        init_log_handler_part(module_state().syslog_handler.get(), self, false, pattern, level);
        auto& fields = fields_of<SyslogHandlerFields>(self);
        fields.host = std::move(host);
        fields.port = port;
        fields.protocol = std::move(protocol);
        fields.facility = std::move(facility);
        fields.app_name = std::move(app_name);
    }

    static constexpr auto properties = glue::properties(
        property<TextKind, &SyslogHandlerFields::host>("host", "host: str"),
        property<CheckedIntKind<check_port>, &SyslogHandlerFields::port>("port", "port: 'int'"),
        property<CheckedTextKind<check_protocol>, &SyslogHandlerFields::protocol>("protocol", "protocol: str"),
        property<CheckedTextKind<check_facility>, &SyslogHandlerFields::facility>("facility", "facility: str"),
        property<TextKind, &SyslogHandlerFields::app_name>("app_name", "app_name: str"));
};

struct ColorSchemeClass : ConfigClass<ColorSchemeFields, Picklable::color_scheme> {
    static constexpr const char* name = "tarsk.pontil.pontil.ColorScheme";
    static constexpr auto init_signature = glue::signature(
        "__init__", glue::arg<glue::Int>("trace_color", -1), glue::arg<glue::Int>("debug_color", -1),
        glue::arg<glue::Int>("info_color", -1), glue::arg<glue::Int>("warn_color", -1),
        glue::arg<glue::Int>("error_color", -1), glue::arg<glue::Int>("critical_color", -1));

    static void init(PyObject* self, int trace, int debug, int info, int warn, int error, int critical) {
        // Each colour defaults to -1 in the constructor; the six arguments are stored in
        // declaration order.
        fields_of<ColorSchemeFields>(self) = {trace, debug, info, warn, error, critical};
    }

    static constexpr auto properties = glue::properties(
        property<IntKind, &ColorSchemeFields::trace_color>("trace_color", "trace_color: 'int'"),
        property<IntKind, &ColorSchemeFields::debug_color>("debug_color", "debug_color: 'int'"),
        property<IntKind, &ColorSchemeFields::info_color>("info_color", "info_color: 'int'"),
        property<IntKind, &ColorSchemeFields::warn_color>("warn_color", "warn_color: 'int'"),
        property<IntKind, &ColorSchemeFields::error_color>("error_color", "error_color: 'int'"),
        property<IntKind, &ColorSchemeFields::critical_color>("critical_color", "critical_color: 'int'"));
};

}  // namespace

// Base classes are created before their derived classes, since a derived class needs its base type
// object when it is made.
void add_handler_classes(PyObject* module) {
    ModuleState& state = module_state();
    // `hold` returns the type it keeps, which then serves as the base of the following classes.
    PyTypeObject* log_handler = state.log_handler.hold(glue::add_class<LogHandlerClass>(module));
    state.stdout_handler.hold(glue::add_class<StdoutHandlerClass>(module, log_handler));
    state.stderr_handler.hold(glue::add_class<StderrHandlerClass>(module, log_handler));
    state.basic_console_handler.hold(glue::add_class<BasicConsoleHandlerClass>(module, log_handler));
    state.console_handler.hold(glue::add_class<ConsoleHandlerClass>(module, log_handler));
    PyTypeObject* file_handler = state.file_handler.hold(glue::add_class<FileHandlerClass>(module, log_handler));
    // RotatingFileHandler and DailyFileHandler derive from FileHandler, whose `__init__` their
    // constructors call through `super`.
    state.rotating_file_handler.hold(glue::add_class<RotatingFileHandlerClass>(module, file_handler));
    // JsonFileHandler, JsonStdoutHandler and ColorScheme are added without a base from this
    // module.
    state.json_file_handler.hold(glue::add_class<JsonFileHandlerClass>(module));
    state.json_stdout_handler.hold(glue::add_class<JsonStdoutHandlerClass>(module));
    state.daily_file_handler.hold(glue::add_class<DailyFileHandlerClass>(module, file_handler));
    state.syslog_handler.hold(glue::add_class<SyslogHandlerClass>(module, log_handler));
    state.color_scheme.hold(glue::add_class<ColorSchemeClass>(module));
}

}  // namespace pontil
