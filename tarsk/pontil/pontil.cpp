// The logging module's shell: what importing tarsk.pontil.pontil creates, in order.
#include "bridge.hpp"
#include "handlers.hpp"
#include "level.hpp"
#include "logger.hpp"
#include "lookup.hpp"
#include "module_state.hpp"
#include "pickling.hpp"

#include <glue/module.hpp>

#include <cstdlib>

namespace pontil {
namespace {

glue::ModuleShell shell{"pontil", module_name};

void add_stdlib_modules(PyObject* module) {
    glue::check_status(PyModule_AddObjectRef(module, "py_logging", glue::import("logging").get()));
    glue::check_status(PyModule_AddObjectRef(module, "traceback", glue::import("traceback").get()));
}

// The convention of command-line tools: a NO_COLOR that is set and not empty
// turns colour off.
bool colour_refused() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

void exec_pontil(PyObject* module) {
    module_state().globals.hold(PyModule_GetDict(module));
    module_state().no_color = colour_refused();
    publish_lookup_entries(module);
    add_handler_classes(module);
    add_logger_class(module);
    add_background_logger_class(module);
    add_default_logger_class(module);
    add_level(module);
    add_stdlib_modules(module);
    add_py_log_handler(module);
    add_reconstructors(module);
}

}  // namespace
}  // namespace pontil

PyMODINIT_FUNC PyInit_pontil() {
    return glue::ModuleDefinition<pontil::shell, pontil::exec_pontil>::init();
}
