// The logging module's shell: what importing tarsk.pontil.pontil creates, in order.
#include "bridge.hpp"
#include "handlers.hpp"
#include "level.hpp"
#include "logger.hpp"
#include "lookup.hpp"
#include "module_state.hpp"
#include "pickling.hpp"

#include <glue/module.hpp>

namespace pontil {

PyObject* module_globals = nullptr;

namespace {

glue::ModuleShell shell{"pontil", module_name};

void bind_stdlib_modules(PyObject* module) {
    glue::check_status(PyModule_AddObjectRef(module, "py_logging", glue::import("logging").get()));
    glue::check_status(PyModule_AddObjectRef(module, "traceback", glue::import("traceback").get()));
}

void exec_pontil(PyObject* module) {
    module_globals = PyModule_GetDict(module);
    publish_lookup_entries(module);
    add_handler_types(module);
    add_logger_type(module);
    add_default_logger_type(module);
    add_level(module);
    bind_stdlib_modules(module);
    add_pickle_methods();
    add_py_log_handler(module);
    set_logger_defaults();
    add_logger_level_methods();
    add_default_logger_level_methods();
    add_reconstructors(module);
}

}  // namespace
}  // namespace pontil

PyMODINIT_FUNC PyInit_pontil() {
    return glue::ModuleDefinition<pontil::shell, pontil::exec_pontil>::init();
}
