// `Logger` and `DefaultLogger`: the two logger classes of the module.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Set when the types are created at import.
extern PyTypeObject* logger_type;
extern PyTypeObject* default_logger_type;

// Creates `DefaultLogger` with its operation table and binds it in the module.
void add_default_logger_type(PyObject* module);

}  // namespace pontil
