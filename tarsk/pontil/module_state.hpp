// Process-wide state of the logging module (it lives in one interpreter per
// process, so its state is plain globals set once at import).
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// The module's globals dict; names such as `Level`, `py_logging` and
// `PyLogHandler` are looked up here at each use, so rebinding them works.
extern PyObject* module_globals;

// The module's full name, the `__module__` of its classes.
inline constexpr const char* module_name = "tarsk.pontil.pontil";

}  // namespace pontil
