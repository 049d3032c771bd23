// Small pieces shared by the classes whose methods are coroutines
// (AsyncDispatcher, AsyncQueue).
#pragma once

#include "module_state.hpp"

#include <glue/coroutine.hpp>

namespace dravel {

// The exception being handled, as a Python exception taken out of the error
// indicator, for `glue::AsyncWith::exit`. Call only inside a catch handler.
inline glue::PendingError handled_error() noexcept {
    glue::translate_current_exception();
    return glue::PendingError::fetch();
}

// An attribute of the module-level `asyncio` (looked up at each use, so a
// rebinding of the name is followed).
inline glue::Ref asyncio_attribute(const char* name) {
    return glue::getattr(module_global(module_state().asyncio).get(), name);
}

// Calls the callable held in an object's field with one argument. The call
// holds its own reference, so the callable survives a field replaced meanwhile.
inline glue::Ref call_field(PyObject* field, PyObject* argument) {
    glue::Ref callable = glue::Ref::borrow(field);
    return glue::call(callable.get(), argument);
}

}  // namespace dravel
