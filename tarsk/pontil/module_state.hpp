// Process-wide state of the logging module: the objects it makes or imports
// at import and uses afterwards, and the names it looks up. The module lives
// in one interpreter per process, so there is one state, reached through
// `module_state()`.
#pragma once

#include <glue/names.hpp>
#include <glue/ref.hpp>

namespace pontil {

// The module's full name, the `__module__` of its classes.
inline constexpr const char* module_name = "tarsk.pontil.pontil";

// A strong reference held for the life of the process. Signatures may keep
// the address of its slot (a shared default value, a class to test against).
// It is never released: static objects outlive the interpreter.
template <class T>
class Held {
public:
    T* get() const { return object_; }
    constexpr T* const* slot() const { return &object_; }

    // Holds `object` (a borrowed reference) and returns it. What was held
    // before is dropped, once the new object is in: an import that failed
    // makes everything anew when it is tried again.
    T* hold(T* object) {
        glue::Ref kept = glue::Ref::borrow(reinterpret_cast<PyObject*>(object));
        glue::Ref previous = glue::Ref::steal(reinterpret_cast<PyObject*>(object_));
        object_ = reinterpret_cast<T*>(kept.release());
        return object_;
    }

private:
    T* object_ = nullptr;
};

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
    Held<PyObject> globals;

    // The classes as the module created them. Handler constructors start
    // their `super()` calls from them, and Logger construction, override
    // dispatch and the pickle reconstructors test against them, whatever
    // the module's names are later bound to.
    Held<PyTypeObject> log_handler;
    Held<PyTypeObject> stdout_handler;
    Held<PyTypeObject> stderr_handler;
    Held<PyTypeObject> basic_console_handler;
    Held<PyTypeObject> console_handler;
    Held<PyTypeObject> file_handler;
    Held<PyTypeObject> rotating_file_handler;
    Held<PyTypeObject> color_scheme;
    Held<PyTypeObject> logger;
    Held<PyTypeObject> default_logger;
    Held<PyObject> py_log_handler;  // a Python class derived from logging.Handler

    // The empty handler list every Logger construction without `handlers`
    // shares; never modified.
    Held<PyObject> default_handlers;

    ModuleNames names;
};

namespace detail {
// Nothing in it needs construction at run time, so it is ready before any
// other static object could use it.
inline constinit ModuleState module_state;
}  // namespace detail

constexpr ModuleState& module_state() { return detail::module_state; }

}  // namespace pontil
