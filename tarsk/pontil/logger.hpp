// `Logger` and `DefaultLogger`: the two logger classes of the module.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Set when the types are created at import.
extern PyTypeObject* logger_type;
extern PyTypeObject* default_logger_type;

// Create each class with its operation table and bind it in the module.
void add_logger_type(PyObject* module);
void add_default_logger_type(PyObject* module);

// Makes the defaults of the Logger constructor: the empty handler list that
// every construction without `handlers` shares.
void set_logger_defaults();

// Attach the six level methods to each class.
void add_logger_level_methods();
void add_default_logger_level_methods();

}  // namespace pontil
