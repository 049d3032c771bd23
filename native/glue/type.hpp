// Extension types: heap types made from specs, instances whose C++ state is
// constructed and destroyed in place, override look-up, pickling refusal.
#pragma once

#include "errors.hpp"

#include <new>

namespace glue {

// Creates the heap type of `spec` (with `base`, may be null) and binds it in
// the module under its short name. Returns a borrowed pointer kept alive by
// the module.
inline PyTypeObject* add_type(PyObject* module, PyType_Spec& spec, PyTypeObject* base = nullptr) {
    Ref type = check(PyType_FromModuleAndSpec(module, &spec, reinterpret_cast<PyObject*>(base)));
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    check_status(PyModule_AddObjectRef(module, _PyType_Name(type_object), type.get()));
    return type_object;
}

// Instances are `struct X { PyObject_HEAD ...; State state; }`: `state` holds
// every C++ member and is constructed after allocation and destroyed before
// the memory is freed.
template <class Object>
Object* allocate(PyTypeObject* type) {
    PyObject* raw = type->tp_alloc(type, 0);
    if (raw == nullptr) throw error_already_set();
    auto* object = reinterpret_cast<Object*>(raw);
    using State = decltype(object->state);
    try {
        new (&object->state) State();
    } catch (...) {
        type->tp_free(raw);
        throw;
    }
    return object;
}

template <class Object>
void destroy_and_free(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
    using State = decltype(Object::state);
    reinterpret_cast<Object*>(self)->state.~State();
    type->tp_free(self);
    Py_DECREF(type);
}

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

inline PyObject* refuse_reduce(PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

// `__reduce__` and `__setstate__` of classes that hold native resources.
inline constexpr PyMethodDef refuse_reduce_method = {"__reduce__", refuse_reduce, METH_NOARGS, nullptr};
inline constexpr PyMethodDef refuse_setstate_method = {"__setstate__", refuse_reduce, METH_O, nullptr};

// `__enter__` and `__exit__` of classes whose `close()` ends what they run:
// `with` hands out the object and calls `close()` on leaving, through
// attribute look-up so that a subclass's override runs. `__exit__` returns
// None, so an exception of the body passes through.
inline PyObject* enter_returns_self(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

inline PyObject* exit_calls_close(PyObject* self, PyObject* args) noexcept {
    if (PyTuple_GET_SIZE(args) != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", PyTuple_GET_SIZE(args));
        return nullptr;
    }
    PyObject* result = PyObject_CallMethod(self, "close", nullptr);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

inline constexpr PyMethodDef enter_method = {"__enter__", enter_returns_self, METH_NOARGS,
                                             "__enter__($self, /)\n--\n\nReturns the object itself."};
inline constexpr PyMethodDef exit_method = {
    "__exit__", exit_calls_close, METH_VARARGS,
    "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\nCalls close()."};

// Property deleters of fields that cannot be deleted.
[[noreturn]] inline void refuse_delete() { raise(PyExc_NotImplementedError, "__del__"); }

}  // namespace glue
