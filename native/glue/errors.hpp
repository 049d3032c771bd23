// The module boundary: no C++ exception ever crosses into the interpreter.
// Module code throws (`glue::raise`, or `error_already_set` when a C API
// call has set the error); every entry the interpreter calls runs its body
// in `guarded`, which turns what was thrown into the Python exception and
// the entry's error result.
//
//   PyObject* entry(PyObject* self, PyObject* arg) noexcept {
//       return glue::guarded([&] {
//           if (arg == Py_None) glue::raise(PyExc_TypeError, "None is not accepted");
//           return glue::call_method(self, "close");   // a Ref, handed over as the result
//       });
//   }
//
// Declared methods (methods.hpp) get this boundary without writing it.
#pragma once

#include "compat.hpp"
#include "ref.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <unistd.h>

namespace glue {

// Once the interpreter finalises, a thread that asks for the GIL is ended by
// unwinding its stack (pthread_exit). That unwinding can neither be stopped
// by a handler nor pass the noexcept entries of the modules, either of which
// ends the process. A thread it reaches in a handler here waits instead for
// the process to end, holding nothing of the interpreter's, as later
// interpreters make such threads do themselves.
// Call only from inside a catch handler. The unwinding carries no C++ object,
// so the runtime binds the handler's reference to null by design; the
// undefined-behaviour sanitizer's check of that binding is left out here.
[[gnu::no_sanitize_undefined]] inline void wait_if_thread_is_being_ended() noexcept {
#if defined(__GLIBCXX__)
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    } catch (...) {
    }
#endif
}

// Turns the exception being handled into a Python exception. A Python
// exception that is already pending wins and the C++ one is dropped.
// Call only from inside a catch handler.
inline void translate_current_exception() noexcept {
    wait_if_thread_is_being_ended();
    if (PyErr_Occurred()) return;
    try {
        throw;
    } catch (const error_already_set&) {
        PyErr_SetString(PyExc_SystemError, "error reported without a Python exception set");
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// What a guarded body's result becomes for the interpreter: a Ref is handed
// over as a new reference (null on failure), an int status is -1 on failure.
template <class R>
struct boundary_result {
    static R pass(R value) noexcept { return value; }
    static R failure() noexcept { return R(-1); }
};
template <>
struct boundary_result<Ref> {
    static PyObject* pass(Ref value) noexcept { return value.release(); }
    static PyObject* failure() noexcept { return nullptr; }
};
template <>
struct boundary_result<void> {};

// Runs `body` and converts any exception it throws into a Python exception.
// Returns the body's result in the interpreter's form, or its error indicator.
template <class Body>
auto guarded(Body&& body) noexcept {
    using R = std::invoke_result_t<Body>;
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            translate_current_exception();
        }
    } else {
        try {
            return boundary_result<R>::pass(body());
        } catch (...) {
            translate_current_exception();
            return boundary_result<R>::failure();
        }
    }
}

// Runs `body` for an entry whose result type has no error value: on an
// exception the Python error is set and `fallback` is returned, and the
// caller tests PyErr_Occurred().
template <class R, class Body>
R guarded_or(R fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return fallback;
    }
}

// Prints `exception` and its traceback to standard error as an uncaught
// exception is printed, but without the process exit that PyErr_PrintEx
// makes of SystemExit.
inline void display_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_DisplayException(exception);
#else
    PyObject* traceback = PyException_GetTraceback(exception);
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, traceback);
    Py_XDECREF(traceback);
#endif
}

// Reports the pending exception to the unraisable hook, attributed to
// `qualname`, and clears it. With `print_traceback` the exception and its
// traceback are first printed to standard error.
inline void report_unraisable(const char* qualname, bool print_traceback = false) noexcept {
    PyObject* exception = compat::take_raised_exception();
    if (print_traceback && exception != nullptr) display_exception(exception);
    PyObject* context = PyUnicode_FromString(qualname);
    compat::set_raised_exception(exception);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

// Keeps a pending exception aside while cleanup code runs, then restores it.
class SavedError {
public:
    SavedError() noexcept : exception_(compat::take_raised_exception()) {}
    ~SavedError() { compat::set_raised_exception(exception_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* exception_;
};

// Takes the pending exception as one normalised exception object carrying
// its traceback, and clears it.
inline Ref take_pending_exception() noexcept { return Ref::steal(compat::take_raised_exception()); }

// While alive, makes `exception` the one being handled, as inside an `except`
// block: exceptions raised meanwhile get it as their __context__, and
// sys.exc_info() returns it. The previously handled exception comes back at
// the end of the scope.
class HandlingException {
public:
    explicit HandlingException(PyObject* exception) noexcept : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception);
    }
    ~HandlingException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    PyObject* previous_;
};

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw error_already_set();
}

template <class... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw error_already_set();
}

}  // namespace glue
