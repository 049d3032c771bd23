// Pickle support of the handler configurations, ColorScheme and DefaultLogger:
// `__reduce__` names a module-level reconstructor `__unpickle_<Class>` and a
// checksum of the class's field names, so a pickle written with one field
// layout is refused by a module with another.
#pragma once

#include <glue/ref.hpp>

namespace pontil {

// Gives each picklable class its `__reduce__` and `__setstate__`; the classes
// must exist.
void add_pickle_methods();

// Binds the reconstructors `__unpickle_<Class>` in the module.
void add_reconstructors(PyObject* module);

}  // namespace pontil
