// `flush` of Logger and DefaultLogger: the level methods leave records in the
// sinks' buffers; this hands them on to their files and consoles.
#pragma once

#include <glue/methods.hpp>

namespace pontil {

// Flushes every sink of the Logger `self`.
void flush_logger(PyObject* self);
// Flushes every sink of the registry's default logger.
void flush_default_logger(PyObject* self);

// `Logger.flush(self)` and `DefaultLogger.flush(self)`.
inline constexpr glue::Callable logger_flush_method = glue::method<flush_logger>("flush", glue::returns("void"));
inline constexpr glue::Callable default_logger_flush_method =
    glue::method<flush_default_logger>("flush", glue::returns("void"));

}  // namespace pontil
