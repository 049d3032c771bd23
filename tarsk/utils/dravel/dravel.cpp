// The message bridge's shell: what importing tarsk.utils.dravel.dravel
// creates, in order.
#include "async_dispatcher.hpp"
#include "async_queue.hpp"
#include "cbuffer_view.hpp"
#include "conversions.hpp"
#include "dispatcher_stats.hpp"
#include "fork_handlers.hpp"
#include "module_state.hpp"
#include "reader_registry.hpp"
#include "setup_socket.hpp"
#include "slot_queue.hpp"
#include "sync_dispatcher.hpp"
#include "tarsk_pipe.hpp"
#include "wake_watch.hpp"

#include <glue/convert.hpp>
#include <glue/module.hpp>

namespace dravel {

// Uses the globals dict held in exec_dravel, so it works only once import has reached that step.
glue::Ref module_global(glue::Name& name) { return glue::lookup_global(module_state().globals.get(), name.get()); }

namespace {

glue::ModuleShell shell{"dravel", module_name};

// `from tarsk.pontil import DefaultLogger`: the package must offer the name.
glue::Ref import_default_logger() {
    glue::Ref name = glue::str("DefaultLogger");
    glue::Ref fromlist = glue::check(PyTuple_Pack(1, name.get()));
    glue::Ref package =
        glue::check(PyImport_ImportModuleLevel("tarsk.pontil", module_state().globals.get(), nullptr, fromlist.get(), 0));
    PyObject* found = PyObject_GetAttr(package.get(), name.get());
    // A missing name becomes ImportError, as `from ... import` raises. Any other failure passes
    // through check unchanged.
    if (found == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        glue::raise_format(PyExc_ImportError, "cannot import name %S", name.get());
    }
    return glue::check(found);
}

void bind(PyObject* module, const char* name, const glue::Ref& value) {
    glue::check_status(PyModule_AddObjectRef(module, name, value.get()));
}

void bind_module_globals(PyObject* module) {
    glue::Ref default_logger = import_default_logger();
    bind(module, "DefaultLogger", default_logger);
    bind(module, "asyncio", glue::import("asyncio"));
    bind(module, "sys", glue::import("sys"));
    // The module's `logger` is one instance, made by calling DefaultLogger with no arguments.
    bind(module, "logger", glue::call(default_logger.get()));
}

void exec_dravel(PyObject* module) {
    ModuleState& state = module_state();
    // Held first, because module_global and the import of tarsk.pontil both depend on it.
    state.globals.hold(PyModule_GetDict(module));
    // The SPSCQueue class is fetched before any class that owns such a queue is created.
    state.slot_queue.hold(import_slot_queue());
    publish_conversions(module);
    state.wake_waiter.hold(make_wake_waiter_class(module));
    add_dispatcher_stats(module);
    state.async_dispatcher.hold(add_async_dispatcher(module));
    state.sync_dispatcher.hold(add_sync_dispatcher(module));
    add_tarsk_pipe(module);
    add_cbuffer_view(module);
    state.async_queue.hold(add_async_queue(module));
    bind_module_globals(module);
    add_setup_socket(module);
    add_async_queue_unpickle(module);
    // Registered only after every class exists, so the atexit hook can stop readers of both
    // dispatcher kinds.
    stop_readers_at_exit();
    install_fork_handlers();
}

}  // namespace
}  // namespace dravel

PyMODINIT_FUNC PyInit_dravel() {
    return glue::ModuleDefinition<dravel::shell, dravel::exec_dravel>::init();
}
