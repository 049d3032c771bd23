// Owned references to Python objects, and the exception that carries a pending
// Python error through C++ code up to the module boundary.
//
//   glue::Ref loop = glue::call(get_running_loop.get());      // a new reference, or throws
//   glue::Ref same = glue::Ref::borrow(borrowed_object);       // adds a reference
//   return loop.release();                                     // hands it to the interpreter
//
// A Ref drops its reference when it goes; module code takes and drops
// references only through Refs and the owned fields of classes (fields.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace glue {

// Thrown when a Python exception is already set; the boundary leaves it as is.
struct error_already_set final : std::exception {
    const char* what() const noexcept override { return "a Python exception is set"; }
};

// Owns one strong reference (or none). The only place module code increments
// or decrements reference counts.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(Py_XNewRef(other.ptr_)) {}
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference.
    static Ref steal(PyObject* ptr) noexcept {
        Ref ref;
        ref.ptr_ = ptr;
        return ref;
    }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* ptr) noexcept { return steal(Py_XNewRef(ptr)); }

    PyObject* get() const noexcept { return ptr_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }

    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    bool is_none() const noexcept { return ptr_ == Py_None; }

private:
    PyObject* ptr_ = nullptr;
};

// A new reference from a C API call, or the pending error thrown.
inline Ref check(PyObject* result) {
    if (result == nullptr) throw error_already_set();
    return Ref::steal(result);
}

// A status result of a C API call (0 or more is success).
inline int check_status(int status) {
    if (status < 0) throw error_already_set();
    return status;
}

// Replaces an owned object field of an extension instance; the old value is
// dropped after the new one is in, so its finaliser never sees a stale field.
inline void replace_field(PyObject*& field, Ref value) noexcept { Py_XSETREF(field, value.release()); }

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }

inline Ref getattr(PyObject* object, const char* name) {
    return check(PyObject_GetAttrString(object, name));
}
inline Ref getattr(PyObject* object, PyObject* name) {
    return check(PyObject_GetAttr(object, name));
}
inline void setattr(PyObject* object, const char* name, PyObject* value) {
    check_status(PyObject_SetAttrString(object, name, value));
}

// Calls `callable` with borrowed positional arguments.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    PyObject* argv[] = {nullptr, args...};
    return check(PyObject_Vectorcall(callable, argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls the method `name` of `self` with borrowed positional arguments.
template <class... Args>
Ref call_method(PyObject* self, const char* name, Args... args) {
    Ref method_name = check(PyUnicode_InternFromString(name));
    PyObject* argv[] = {self, args...};
    return check(PyObject_VectorcallMethod(method_name.get(), argv,
                                           (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

inline Ref import(const char* module_name) { return check(PyImport_ImportModule(module_name)); }

inline Ref str(const char* text) { return check(PyUnicode_FromString(text)); }

}  // namespace glue
