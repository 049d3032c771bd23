// Pieces that several classes share: the methods of context managers and of
// classes that refuse pickling (ready to list in a declaration's `methods`),
// the look-up of a Python subclass's override, and the refusal to delete an
// attribute.
//
//   static constexpr auto methods = glue::callables(
//       glue::method<close>("close", glue::returns("void")),
//       glue::enter_method, glue::exit_method,            // `with obj:` calls close()
//       glue::refuse_reduce_method, glue::refuse_setstate_method);
//
//   if (glue::Ref override = glue::find_override(self, own_type, "close", glue::no_args_entry<close>))
//       glue::call(override.get());
#pragma once

#include "methods.hpp"

namespace glue {

// A Python-level override of the built-in method `name` of `self`: the bound
// attribute when `self`'s class is not `own_type` and the attribute is not the
// built-in function `builtin`; an empty Ref otherwise.
inline Ref find_override(PyObject* self, PyTypeObject* own_type, const char* name, PyCFunction builtin) {
    if (Py_IS_TYPE(self, own_type)) return {};
    Ref attribute = getattr(self, name);
    if (PyCFunction_Check(attribute.get()) &&
        reinterpret_cast<PyCFunctionObject*>(attribute.get())->m_ml->ml_meth == builtin)
        return {};
    return attribute;
}

namespace detail {

inline PyObject* refuse_reduce(PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

inline PyObject* enter_returns_self(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

inline PyObject* exit_calls_close(PyObject* self, PyObject* args) noexcept {
    if (PyTuple_GET_SIZE(args) != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", PyTuple_GET_SIZE(args));
        return nullptr;
    }
    return guarded([&] {
        call_method(self, "close");
        return none();
    });
}

}  // namespace detail

// `__reduce__` and `__setstate__` of classes that hold native resources.
inline constexpr Callable refuse_reduce_method =
    raw_method({"__reduce__", detail::refuse_reduce, METH_NOARGS, nullptr});
inline constexpr Callable refuse_setstate_method =
    raw_method({"__setstate__", detail::refuse_reduce, METH_O, nullptr});

// `__enter__` and `__exit__` of classes whose `close()` ends what they run:
// `with` hands out the object and calls `close()` on leaving, through
// attribute look-up so that a subclass's override runs. `__exit__` returns
// None, so an exception of the body passes through.
inline constexpr Callable enter_method = raw_method(
    {"__enter__", detail::enter_returns_self, METH_NOARGS, "__enter__($self, /)\n--\n\nReturns the object itself."});
inline constexpr Callable exit_method =
    raw_method({"__exit__", detail::exit_calls_close, METH_VARARGS,
                "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nCalls close()."});

// Property deleters of fields that cannot be deleted.
[[noreturn]] inline void refuse_delete() { raise(PyExc_NotImplementedError, "__del__"); }

}  // namespace glue
