// What Logger and BackgroundLogger construction share: the constructor's
// parameters, the reading of handler configurations into the factory, and
// the adoption of the logger built from it.
#pragma once

#include "level.hpp"
#include "module_state.hpp"

#include <glue/args.hpp>
#include <tarsk/pontil.hpp>

#include <memory>
#include <string>

namespace pontil {

inline tarsk::pontil::LoggerObject* as_logger(PyObject* self) {
    return reinterpret_cast<tarsk::pontil::LoggerObject*>(self);
}

// What the level methods of Logger and its native subclasses read of an
// instance; each class's target adds its `type()`.
struct LoggerInstance {
    static const std::shared_ptr<spdlog::logger>& logger(PyObject* self) { return as_logger(self)->state.logger_ptr; }
    static const std::string& bound_fields(PyObject* self) { return as_logger(self)->state.bound.json; }
};

// The operation-table entry `get_spd_logger`: a copy of the instance's holder.
inline tarsk::SpdLogger get_spd_logger(PyObject* self) { return as_logger(self)->state.spd_logger; }

// Pattern of the console sink a Logger gets when given no handlers.
inline constexpr const char* fallback_pattern = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v";

// The constructor signature of Logger, with `more` parameters after its own.
template <class... More>
constexpr auto logger_signature(glue::Param<More>... more) {
    return glue::signature(
        "__cinit__", glue::arg<glue::ExactStr>("name"), level_arg("level", spdlog::level::trace),
        glue::arg<glue::ExactStr>("pattern", glue::ObjectDefault::text(fallback_pattern)),
        glue::arg<glue::ExactList>("handlers",
                                   glue::ObjectDefault::shared(module_state().default_handlers.slot(), "[]")),
        glue::arg<glue::InstanceOf>("color_scheme", glue::ObjectDefault::none(),
                                    glue::InstanceOf{module_state().color_scheme.slot(), "ColorScheme"}),
        glue::arg<glue::Bool>("set_default", false), glue::arg<glue::Bool>("intercept_stdlib_logging", true),
        more...);
}

// Level, sinks and colours of a new logger from the constructor's values:
// the configured handlers, or one colour console sink with `pattern` when
// `handlers` is None or empty.
void configure_factory(tarsk::LoggerFactory& factory, int level, PyObject* pattern, PyObject* handlers,
                       PyObject* color_scheme);

// Makes `logger` the one of the Logger `self`, and the process's default
// when `set_default` (routing `logging` to it when `intercept` too).
void adopt_logger(PyObject* self, std::shared_ptr<spdlog::logger> logger, bool set_default, bool intercept);

}  // namespace pontil
