// The one place that maps each CPython version's C API onto the calls the
// glue and the modules make: version tests (PY_VERSION_HEX) appear here and
// nowhere else. Each shim uses the public form where the version at hand
// has one, and says why when it cannot.
//
//   glue::compat::set_raised_exception(glue::compat::take_raised_exception());
//   if (glue::compat::is_finalizing()) return;
//   PyMemberDef row = {"__name__", Py_T_OBJECT_EX, offsetof(Object, name), Py_READONLY, nullptr};
//
// Frame records: GLUE_FRAME_RECORDS names the interpreter's own frame
// layout that frames.hpp reads in place (311, 312 or 313), or is 0 when
// frames are read through the public frame API: on versions this code does
// not know, on free-threaded builds, and when GLUE_PORTABLE_FRAMES is
// defined (the build switch that keeps the public path tested).
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#  error "tarsk needs CPython 3.11 or later"
#endif

#if defined(GLUE_PORTABLE_FRAMES) || defined(Py_GIL_DISABLED)
#  define GLUE_FRAME_RECORDS 0
#elif PY_VERSION_HEX < 0x030C0000
#  define GLUE_FRAME_RECORDS 311
#elif PY_VERSION_HEX < 0x030D0000
#  define GLUE_FRAME_RECORDS 312
#elif PY_VERSION_HEX < 0x030E0000
#  define GLUE_FRAME_RECORDS 313
#else
#  define GLUE_FRAME_RECORDS 0
#endif

// Member types under the names 3.12 made public; 3.11 has them only in the
// old structmember.h spelling.
#if PY_VERSION_HEX < 0x030C0000
#  include <structmember.h>
#  define Py_T_OBJECT_EX T_OBJECT_EX
#  define Py_T_PYSSIZET T_PYSSIZET
#  define Py_READONLY READONLY
#endif

// The module slot by which 3.12 and later ask whether a module may be loaded
// into interpreters other than the first.
#if PY_VERSION_HEX >= 0x030C0000
#  define GLUE_HAS_MULTIPLE_INTERPRETERS_SLOT 1
#else
#  define GLUE_HAS_MULTIPLE_INTERPRETERS_SLOT 0
#endif

namespace glue::compat {

// Takes the raised exception out of the error indicator as one exception
// object with its traceback attached (a new reference), or null when none is
// raised; the indicator is cleared.
inline PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Raises `exception` (an exception object or null for none), taking over the
// reference.
inline void set_raised_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (exception == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Whether the interpreter is finalising. 3.11 and 3.12 have no public test:
// their private one is the only answer that costs no Python call, and the
// readers ask it on every wait.
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace glue::compat
