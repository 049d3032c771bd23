// The bridge from Python's standard `logging` package into the default
// native logger.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Creates the class `PyLogHandler` (a `logging.Handler` whose `emit` writes
// each record through the default logger) and binds it in the module.
void add_py_log_handler(PyObject* module);

// Makes a fresh PyLogHandler the only handler of Python's root logger, with
// the root logger at DEBUG.
void redirect_pylog();

}  // namespace pontil
