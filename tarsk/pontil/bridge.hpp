// The bridge from Python's standard `logging` package into the default
// native logger.
#pragma once

#include <glue/ref.hpp>

#include <string>

namespace pontil {

// Creates the class `PyLogHandler` (a `logging.Handler` whose `emit` writes
// each record through the default logger) and binds it in the module.
void add_py_log_handler(PyObject* module);

// The text the standard library's `logging` writes after a record's message
// for `exception` (`traceback.format_exception` of the module's `traceback`
// global, without the final line break).
std::string exception_text(PyObject* exception);

// Makes a fresh PyLogHandler the only handler of Python's root logger, with
// the root logger at DEBUG.
void redirect_pylog();

}  // namespace pontil
