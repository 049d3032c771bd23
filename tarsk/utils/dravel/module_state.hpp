// Process-wide state of the message bridge. It lives in one interpreter per
// process, so its state is one struct, filled once at import and reached
// through `module_state()`.
#pragma once

#include <glue/held.hpp>
#include <glue/names.hpp>
#include <glue/ref.hpp>

namespace dravel {

struct ModuleState {
    // The module's globals dict; `asyncio`, `logger` and `sys` are looked up
    // here at each use, so rebinding them works.
    glue::Held<PyObject> globals;

    // The classes as the module created them: override dispatch and the
    // pickle reconstructor test against them, whatever the module's names
    // are later bound to.
    glue::Held<PyTypeObject> sync_dispatcher;
    glue::Held<PyTypeObject> async_dispatcher;
    glue::Held<PyTypeObject> async_queue;
    glue::Held<PyTypeObject> wake_waiter;  // not bound in the module

    // `DispatcherStats`, the named tuple of the dispatchers' `stats`.
    glue::Held<PyObject> dispatcher_stats;

    // `SPSCQueue` of tarsk.ringel.ringel, the queue every class owns.
    glue::Held<PyTypeObject> slot_queue;

    // Names of module globals.
    glue::Name asyncio{"asyncio"};
    glue::Name logger{"logger"};
    glue::Name sys{"sys"};
    glue::Name unpickle_async_queue{"__unpickle_AsyncQueue"};
    // Attribute names.
    glue::Name call_soon{"call_soon"};
    glue::Name waiters{"_waiters"};
};

namespace detail {
// Nothing in it needs construction at run time, so it is ready before any
// other static object could use it.
inline constinit ModuleState module_state;
}  // namespace detail

constexpr ModuleState& module_state() { return detail::module_state; }

// The module's full name, the `__module__` of its classes.
inline constexpr const char* module_name = "tarsk.utils.dravel.dravel";

// The module global `name` (then the builtins); NameError when absent.
glue::Ref module_global(glue::Name& name);

using glue::replace_field;

}  // namespace dravel
