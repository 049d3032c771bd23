// Process-wide state of the message bridge (it lives in one interpreter per
// process, so its state is plain globals set once at import).
#pragma once

#include <glue/ref.hpp>

namespace dravel {

// The module's globals dict; `logger` and `sys` are looked up here at each
// use, so rebinding them works.
extern PyObject* module_globals;

// The module's full name, the `__module__` of its classes.
inline constexpr const char* module_name = "tarsk.utils.dravel.dravel";

// The module global `name` (then the builtins); NameError when absent.
glue::Ref module_global(const char* name);

using glue::replace_field;

}  // namespace dravel
