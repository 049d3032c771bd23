// Module shells: multi-phase initialisation, one interpreter per process, one
// initialisation per process, registration in sys.modules under the full name.
// The exec function only adds what the module offers, finished.
//
//   glue::ModuleShell shell{"pipe", "pkg.pipe"};
//   void exec_pipe(PyObject* module) { glue::add_class<PipeClass>(module); }
//   PyMODINIT_FUNC PyInit_pipe() { return glue::ModuleDefinition<shell, exec_pipe>::init(); }
#pragma once

#include "errors.hpp"

namespace glue {

// Process-wide record of one extension module.
struct ModuleShell {
    const char* short_name;  // "pontil"
    const char* full_name;   // "tarsk.pontil.pontil"
    PY_INT64_T interpreter_id = -1;
    PyObject* module = nullptr;  // the initialised module object, kept alive
};

namespace detail {

inline bool refuse_other_interpreter(ModuleShell& shell) {
    PY_INT64_T current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (current == -1) return true;
    if (shell.interpreter_id == -1) shell.interpreter_id = current;
    if (shell.interpreter_id == current) return false;
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return true;
}

inline void copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                                bool skip_none) {
    Ref value = check(PyObject_GetAttrString(spec, from));
    if (skip_none && value.is_none()) return;
    check_status(PyDict_SetItemString(dict, to, value.get()));
}

inline Ref create_from_spec(PyObject* spec) {
    Ref name = check(PyObject_GetAttrString(spec, "name"));
    Ref module = check(PyModule_NewObject(name.get()));
    PyObject* dict = PyModule_GetDict(module.get());
    copy_spec_attribute(spec, dict, "loader", "__loader__", false);
    copy_spec_attribute(spec, dict, "origin", "__file__", false);
    copy_spec_attribute(spec, dict, "parent", "__package__", false);
    copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true);
    return module;
}

// The module again, for a repeated import. The interpreter clears the state
// pointer of the module a create slot returns and executes it anew, which
// allocates a fresh state block; the block of the earlier execution is
// released here, as nothing else would release it.
inline PyObject* reuse_module(PyObject* module) {
    PyMem_Free(PyModule_GetState(module));
    return Py_NewRef(module);
}

inline void register_in_sys_modules(const char* full_name, PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* present = PyDict_GetItemString(modules, full_name);
    if (present == nullptr) check_status(PyDict_SetItemString(modules, full_name, module));
}

}  // namespace detail

// Module definition whose body is `Exec(module)`; Exec throws on failure.
template <ModuleShell& Shell, void (*Exec)(PyObject*)>
struct ModuleDefinition {
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
        if (detail::refuse_other_interpreter(Shell)) return nullptr;
        if (Shell.module != nullptr) return detail::reuse_module(Shell.module);
        return guarded([&] { return detail::create_from_spec(spec); });
    }

    static int exec(PyObject* module) noexcept {
        if (Shell.module == module) return 0;
        if (Shell.module != nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.",
                         Shell.short_name);
            return -1;
        }
        Shell.module = Py_NewRef(module);
        int status = guarded([&] {
            detail::register_in_sys_modules(Shell.full_name, module);
            Exec(module);
            return 0;
        });
        // A failed import leaves nothing behind: the next attempt starts afresh.
        if (status < 0) Py_CLEAR(Shell.module);
        return status;
    }

    // create refuses every interpreter but the first with the module's own
    // message. Telling the interpreter that any kind of interpreter may load
    // the module lets that message through, where it would otherwise refuse
    // before create runs, with its own.
    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(&create)},
        {Py_mod_exec, reinterpret_cast<void*>(&exec)},
#if GLUE_HAS_MULTIPLE_INTERPRETERS_SLOT
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
        {0, nullptr},
    };

    static inline PyModuleDef definition = {
        PyModuleDef_HEAD_INIT, Shell.short_name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };

    static PyObject* init() noexcept { return PyModuleDef_Init(&definition); }
};

}  // namespace glue
