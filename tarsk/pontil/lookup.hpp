// Look-up entries through which other compiled modules fetch shared native
// loggers by name; published in the module's `__capi__`.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Publishes `get_logger_by_name`, `get_logger_ptr` and `get_logger`.
void publish_lookup_entries(PyObject* module);

}  // namespace pontil
