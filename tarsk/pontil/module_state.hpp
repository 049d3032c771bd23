// Process-wide state of the logging module: the objects it makes or imports
// at import and uses afterwards, and the names it looks up. The module lives
// in one interpreter per process, so there is one state, reached through
// `module_state()`.
#pragma once

#include <glue/held.hpp>
#include <glue/names.hpp>

namespace pontil {

// The module's full name, the `__module__` of its classes.
inline constexpr const char* module_name = "tarsk.pontil.pontil";

// Interned names of module globals and of the attributes the bridge from
// `logging` reads.
struct ModuleNames {
    glue::Name level{"Level"};
    glue::Name py_logging{"py_logging"};
    glue::Name traceback{"traceback"};
    glue::Name py_log_handler{"PyLogHandler"};

    glue::Name get_message{"getMessage"};
    glue::Name encode{"encode"};
    glue::Name levelno{"levelno"};
    glue::Name exc_info{"exc_info"};
    glue::Name stack_info{"stack_info"};

    // A PyLogHandler's `logging` level numbers, one attribute per native level.
    glue::Name critical_bound{"_critical"};
    glue::Name error_bound{"_error"};
    glue::Name warn_bound{"_warn"};
    glue::Name info_bound{"_info"};
    glue::Name debug_bound{"_debug"};
};

struct ModuleState {
    // The module's globals. `Level`, `py_logging`, `traceback`, `PyLogHandler`
    // and the reconstructors are looked up there at each use, so rebinding
    // them in the module works.
    glue::Held<PyObject> globals;

    // The classes as the module created them. Handler constructors start
    // their `super()` calls from them, and Logger construction, override
    // dispatch and the pickle reconstructors test against them, whatever
    // the module's names are later bound to.
    glue::Held<PyTypeObject> log_handler;
    glue::Held<PyTypeObject> stdout_handler;
    glue::Held<PyTypeObject> stderr_handler;
    glue::Held<PyTypeObject> basic_console_handler;
    glue::Held<PyTypeObject> console_handler;
    glue::Held<PyTypeObject> file_handler;
    glue::Held<PyTypeObject> rotating_file_handler;
    glue::Held<PyTypeObject> json_file_handler;
    glue::Held<PyTypeObject> json_stdout_handler;
    glue::Held<PyTypeObject> daily_file_handler;
    glue::Held<PyTypeObject> syslog_handler;
    glue::Held<PyTypeObject> color_scheme;
    glue::Held<PyTypeObject> logger;
    glue::Held<PyTypeObject> background_logger;
    glue::Held<PyTypeObject> default_logger;
    glue::Held<PyObject> py_log_handler;  // a Python class derived from logging.Handler

    // The empty handler list every Logger construction without `handlers`
    // shares; never modified.
    glue::Held<PyObject> default_handlers;

    ModuleNames names;

    // The environment's NO_COLOR, set and not empty when the module was
    // imported: console sinks then write no colour codes at all.
    bool no_color = false;
};

namespace detail {
// Nothing in it needs construction at run time, so it is ready before any
// other static object could use it.
inline constinit ModuleState module_state;
}  // namespace detail

constexpr ModuleState& module_state() { return detail::module_state; }

}  // namespace pontil
