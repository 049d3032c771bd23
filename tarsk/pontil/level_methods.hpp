// The six level methods shared by Logger and DefaultLogger, in two forms: the
// Python methods and the entries of the native operation tables.
//
// A class plugs in as a `Target`:
//   static PyTypeObject* type();   the class (for override dispatch)
//   static void write(PyObject* self, PyObject* msg, int level, Colors colors);
#pragma once

#include "record_writing.hpp"

#include <glue/methods.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

#include <array>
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

// The text a message is written as: the UTF-8 form of `msg` up to its first
// NUL. It lives as long as `msg`. None raises the AttributeError of `encode`.
std::string_view message_text(PyObject* msg);

// Writes `text` at `level` through `logger` when the logger's level admits
// it: colours, caller location and records are made only then. A background
// logger queues the record instead.
void write_if_admitted(const spdlog::logger& logger, int level, std::string_view text, Colors colors);

namespace detail {

Colors colors_of(const tarsk::pontil::ColorOptions* options);

// Calls a Python subclass's own `name` method of `self` with the call's
// arguments and returns true; false when `self` uses the built-in one.
bool call_override(PyObject* self, PyTypeObject* own_type, const char* name, PyCFunction builtin,
                   PyObject* msg, Colors colors);

template <int Level>
inline constexpr auto level_signature =
    glue::signature(level_method_names[Level], glue::arg<glue::ExactStr>("msg"), glue::arg<glue::Int>("fg_color", -1),
                    glue::arg<glue::Int>("bg_color", -1), glue::arg<glue::Int>("effect", -1));

template <class Target, int Level>
void write_message(PyObject* self, const glue::Ref& msg, int fg_color, int bg_color, int effect) {
    Target::write(self, msg.get(), Level, Colors{fg_color, bg_color, effect});
}

}  // namespace detail

// The Python method `Target.<level>(msg, fg_color=-1, bg_color=-1, effect=-1)`.
template <class Target, int Level>
constexpr glue::Callable level_method() {
    return glue::method<detail::level_signature<Level>, detail::write_message<Target, Level>>(glue::returns("void"));
}

// A class's method list: the six level methods, then `more`.
template <class Target, class... More>
constexpr auto with_level_methods(More... more) {
    return glue::callables(level_method<Target, 0>(), level_method<Target, 1>(), level_method<Target, 2>(),
                           level_method<Target, 3>(), level_method<Target, 4>(), level_method<Target, 5>(), more...);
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
        Target::write(self, msg, Level, colors);
    });
}

}  // namespace pontil
