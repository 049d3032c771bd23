// Pickle support of the handler configurations, ColorScheme and DefaultLogger:
// `__reduce__` names a module-level reconstructor `__unpickle_<Class>` and a
// checksum of the class's field names, so a pickle written with one field
// layout is refused by a module with another.
#pragma once

#include <glue/methods.hpp>

#include <utility>

namespace pontil {

// The picklable classes, in the order of their reconstructors.
enum class Picklable {
    log_handler,
    stdout_handler,
    stderr_handler,
    basic_console_handler,
    console_handler,
    file_handler,
    rotating_file_handler,
    json_file_handler,
    json_stdout_handler,
    color_scheme,
    default_logger,
    daily_file_handler,
    syslog_handler,
};

// (reconstructor, arguments[, state]) of `self`, an instance of the class.
glue::Ref reduce(Picklable picklable, PyObject* self);

// Stores a state that `reduce` made.
void set_state(Picklable picklable, PyObject* self, glue::Ref state);

namespace detail {

template <Picklable Class>
glue::Ref reduce_body(PyObject* self) {
    return reduce(Class, self);
}

template <Picklable Class>
void set_state_body(PyObject* self, glue::Ref state) {
    set_state(Class, self, std::move(state));
}

inline constexpr auto setstate_signature = glue::signature("__setstate__", glue::arg<glue::Object>("__state"));

}  // namespace detail

// `__reduce__` and `__setstate__` of a picklable class, for its method list.
template <Picklable Class>
constexpr glue::Callable reduce_method() {
    return glue::method<detail::reduce_body<Class>>("__reduce__", glue::undocumented);
}

template <Picklable Class>
constexpr glue::Callable setstate_method() {
    return glue::method<detail::setstate_signature, detail::set_state_body<Class>>(glue::undocumented);
}

// Binds the reconstructors `__unpickle_<Class>` in the module.
void add_reconstructors(PyObject* module);

}  // namespace pontil
