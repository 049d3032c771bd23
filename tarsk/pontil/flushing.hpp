// `flush` and `flush_on` of Logger and DefaultLogger: the level methods leave
// records in the sinks' buffers; `flush` hands them on to their files and
// consoles now, `flush_on` makes every record at or above a level do so
// before its call returns.
#pragma once

#include "level.hpp"

#include <glue/methods.hpp>

namespace pontil {

// Flushes every sink of the Logger `self`.
void flush_logger(PyObject* self);
// Flushes every sink of the registry's default logger.
void flush_default_logger(PyObject* self);

// Sets the flush level of the Logger `self`'s logger.
void flush_logger_on(PyObject* self, int level);
// Sets the flush level of the logger that is the default now; a logger made
// default later keeps its own.
void flush_default_logger_on(PyObject* self, int level);

// `Logger.flush(self)` and `DefaultLogger.flush(self)`.
inline constexpr glue::Callable logger_flush_method = glue::method<flush_logger>("flush", glue::returns("void"));
inline constexpr glue::Callable default_logger_flush_method =
    glue::method<flush_default_logger>("flush", glue::returns("void"));

// `Logger.flush_on(self, Level level)` and `DefaultLogger.flush_on(self, Level level)`.
inline constexpr auto flush_on_signature =
    glue::signature("flush_on", glue::arg<glue::Int>("level").shown_as("Level"));
inline constexpr glue::Callable logger_flush_on_method =
    glue::method<flush_on_signature, flush_logger_on>(glue::returns("void"));
inline constexpr glue::Callable default_logger_flush_on_method =
    glue::method<flush_on_signature, flush_default_logger_on>(glue::returns("void"));

}  // namespace pontil
