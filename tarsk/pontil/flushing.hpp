// `flush` of Logger and DefaultLogger: the level methods leave records in the
// sinks' buffers; this hands them on to their files and consoles.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// `Logger.flush(self)`: flushes every sink of the logger.
extern PyMethodDef logger_flush_method;
// `DefaultLogger.flush(self)`: flushes every sink of the registry's default logger.
extern PyMethodDef default_logger_flush_method;

}  // namespace pontil
