// `Logger`, `BackgroundLogger` and `DefaultLogger`: the logger classes of the module.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Each creates its class with its operation table, binds it in the module
// and holds it in the module state.
void add_logger_class(PyObject* module);
void add_default_logger_class(PyObject* module);
// After add_logger_class: BackgroundLogger derives from Logger.
void add_background_logger_class(PyObject* module);

}  // namespace pontil
