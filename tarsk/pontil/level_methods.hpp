// The logging methods shared by the logger classes: the six level methods in
// two forms (the Python methods and the entries of the native operation
// tables), and `warning`, `exception`, `log` and `is_enabled_for`.
//
// A class plugs in as a `Target`:
//   static PyTypeObject* type();          the class (for override dispatch)
//   static auto logger(PyObject* self);   its spdlog logger now (a shared_ptr,
//                                         or a reference to one)
//   static const std::string& bound_fields(PyObject* self);
//                                         the JSON members `bind` gave it
#pragma once

#include "json/record_extras.hpp"
#include "record_writing.hpp"

#include <glue/methods.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

#include <array>
#include <string>
#include <string_view>

namespace pontil {

inline constexpr std::array<const char*, 6> level_method_names = {"trace", "debug", "info",
                                                                  "warn",  "error", "critical"};

// Colour codes of one call; -1 adds no code.
struct Colors {
    int fg_color = -1;
    int bg_color = -1;
    int effect = -1;
};

// The text a message is written as: the UTF-8 form of `msg`, whole (NULs
// included), with any lone surrogate written as its backslash escape
// ("\udcff") rather than refused. It lives as long as `msg` and this object.
// None raises the AttributeError of `encode`.
// JSON sinks get the exact text instead (lone surrogates in their three-byte
// form), through the extras.
class MessageText {
public:
    explicit MessageText(PyObject* msg);
    std::string_view view() const { return text_; }
    // Whether the exact text differs from view() (lone surrogates).
    bool has_exact() const { return static_cast<bool>(escaped_); }
    // The message as JSON sinks take it, exact, kept alive by `holder`.
    std::string_view exact(glue::Ref& holder) const;

private:
    PyObject* msg_;
    glue::Ref escaped_;  // the escaped bytes, for a text with lone surrogates
    std::string_view text_;
};

// Writes `text` at `level` through `logger` when the logger's level admits
// it: colours, caller location, extras (the exact text, the bound `fields`)
// and records are made only then. A background logger queues the record
// instead.
void write_if_admitted(const spdlog::logger& logger, int level, const MessageText& text, Colors colors,
                       const std::string& fields);

// `Target`'s write of one message at `level`.
template <class Target>
void write_message_of(PyObject* self, PyObject* msg, int level, Colors colors) {
    const MessageText text(msg);
    write_if_admitted(*Target::logger(self), level, text, colors, Target::bound_fields(self));
}

// As write_if_admitted at error level, with the traceback of the exception
// being handled after the text, when there is one.
void write_with_handled_exception(const spdlog::logger& logger, const MessageText& text, Colors colors,
                                  const std::string& fields);

// `level` as a level a record can have (trace to critical); ValueError otherwise.
int record_level(int level);

// Whether `logger` writes records at `level` (false outside trace to critical).
bool is_enabled_for(const spdlog::logger& logger, int level);

namespace detail {

Colors colors_of(const tarsk::pontil::ColorOptions* options);

// Calls a Python subclass's own `name` method of `self` with the call's
// arguments and returns true; false when `self` uses the built-in one.
bool call_override(PyObject* self, PyTypeObject* own_type, const char* name, PyCFunction builtin,
                   PyObject* msg, Colors colors);

// The signature of a method that writes a message: `leading` parameters,
// then the message and its colour codes.
template <class... Leading>
constexpr auto message_signature(const char* name, glue::Param<Leading>... leading) {
    return glue::signature(name, leading..., glue::arg<glue::ExactStr>("msg"), glue::arg<glue::Int>("fg_color", -1),
                           glue::arg<glue::Int>("bg_color", -1), glue::arg<glue::Int>("effect", -1));
}

constexpr auto level_parameter() { return glue::arg<glue::Int>("level").shown_as("Level"); }

template <int Level>
inline constexpr auto level_signature = message_signature(level_method_names[Level]);
inline constexpr auto warning_signature = message_signature("warning");
inline constexpr auto exception_signature = message_signature("exception");
inline constexpr auto log_signature = message_signature("log", level_parameter());
inline constexpr auto is_enabled_for_signature = glue::signature("is_enabled_for", level_parameter());

template <class Target, int Level>
void write_message(PyObject* self, const glue::Ref& msg, int fg_color, int bg_color, int effect) {
    write_message_of<Target>(self, msg.get(), Level, Colors{fg_color, bg_color, effect});
}

template <class Target>
void write_exception(PyObject* self, const glue::Ref& msg, int fg_color, int bg_color, int effect) {
    const MessageText text(msg.get());
    write_with_handled_exception(*Target::logger(self), text, Colors{fg_color, bg_color, effect},
                                 Target::bound_fields(self));
}

template <class Target>
void write_at(PyObject* self, int level, const glue::Ref& msg, int fg_color, int bg_color, int effect) {
    write_message_of<Target>(self, msg.get(), record_level(level), Colors{fg_color, bg_color, effect});
}

template <class Target>
glue::Ref answer_is_enabled_for(PyObject* self, int level) {
    return glue::Ref::borrow(is_enabled_for(*Target::logger(self), level) ? Py_True : Py_False);
}

}  // namespace detail

// The Python method `Target.<level>(msg, fg_color=-1, bg_color=-1, effect=-1)`.
template <class Target, int Level>
constexpr glue::Callable level_method() {
    return glue::method<detail::level_signature<Level>, detail::write_message<Target, Level>>(glue::returns("void"));
}

// A class's method list: the six level methods, `warning` (the same as
// `warn`), `exception`, `log` and `is_enabled_for`, then `more`.
template <class Target, class... More>
constexpr auto with_level_methods(More... more) {
    return glue::callables(
        level_method<Target, 0>(), level_method<Target, 1>(), level_method<Target, 2>(), level_method<Target, 3>(),
        level_method<Target, 4>(), level_method<Target, 5>(),
        glue::method<detail::warning_signature, detail::write_message<Target, 3>>(glue::returns("void")),
        glue::method<detail::exception_signature, detail::write_exception<Target>>(glue::returns("void")),
        glue::method<detail::log_signature, detail::write_at<Target>>(glue::returns("void")),
        glue::method<detail::is_enabled_for_signature, detail::answer_is_enabled_for<Target>>(glue::returns("bool")),
        more...);
}

// The operation-table entry of a level: with `skip_override` 0 a Python
// subclass's override of the method runs instead of the native body.
template <class Target, int Level>
void level_entry(PyObject* self, PyObject* msg, int skip_override,
                 tarsk::pontil::ColorOptions* options) noexcept {
    glue::guarded([&] {
        Colors colors = detail::colors_of(options);
        if (!skip_override && detail::call_override(self, Target::type(), level_method_names[Level],
                                                    level_method<Target, Level>().entry(), msg, colors))
            return;
        glue::check_argument_type(msg, &PyUnicode_Type, "msg", true);
        write_message_of<Target>(self, msg, Level, colors);
    });
}

}  // namespace pontil
