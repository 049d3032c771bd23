// Conversions of Python arguments and attribute values into C++ values, with
// the interpreter's usual error texts; a failed conversion throws with the
// Python error set.
//
//   int level = glue::to_int(value);                 // OverflowError beyond 32 bits
//   std::size_t size = glue::to_size_t(value);       // OverflowError when negative
//   std::string_view text = glue::utf8_of(name);     // lives as long as `name`
//
// Signatures (args.hpp) use these for their C-typed parameters.
#pragma once

#include "errors.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace glue {

// An `int` object for `object`: itself, or the result of its type's __int__
// (a float is truncated toward zero). Objects without __int__ are refused.
inline Ref integer_of(PyObject* object) {
    if (PyLong_Check(object)) return Ref::borrow(object);
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr)
        raise(PyExc_TypeError, "an integer is required");
    Ref result = check(number->nb_int(object));
    if (!PyLong_CheckExact(result.get()) && !PyLong_Check(result.get()))
        raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
    return result;
}

// A signed 32-bit integer; `type_name` names the C type in the overflow text.
inline std::int32_t to_int32(PyObject* object, const char* type_name = "int") {
    Ref integer = integer_of(object);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw error_already_set();
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return static_cast<std::int32_t>(value);
}

inline int to_int(PyObject* object) { return to_int32(object, "int"); }

// An unsigned 64-bit size; `type_name` names the C type in the error texts.
inline std::uint64_t to_unsigned64(PyObject* object, const char* type_name = "size_t") {
    Ref integer = integer_of(object);
    int overflow = 0;
    long long low = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    if (overflow < 0 || (overflow == 0 && low < 0))
        raise_format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    }
    return value;
}

inline std::size_t to_size_t(PyObject* object) { return to_unsigned64(object, "size_t"); }

// The truth value of any object.
inline bool to_bool(PyObject* object) { return check_status(PyObject_IsTrue(object)) != 0; }

// A parameter typed as a class: None passes; `exact` refuses subclasses.
// Text: "Argument 'name' has incorrect type (expected T, got U)".
inline void check_argument_type(PyObject* object, PyTypeObject* type, const char* name, bool exact) {
    if (object == Py_None) return;
    bool ok = exact ? Py_IS_TYPE(object, type) : PyObject_TypeCheck(object, type);
    if (!ok)
        raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     name, type->tp_name, Py_TYPE(object)->tp_name);
}

// A value that must be exactly of `type` or None, as attribute setters take it.
// Text: "Expected T, got U".
inline void expect_exact_or_none(PyObject* object, PyTypeObject* type) {
    if (object == Py_None || Py_IS_TYPE(object, type)) return;
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(object)->tp_name);
}

// The error of a method that encodes a string it was given as None.
[[noreturn]] inline void raise_none_has_no(const char* attribute) {
    raise_format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attribute);
}

// The UTF-8 form of an exact `str` (None raises the AttributeError of `encode`).
// The text belongs to the string and lives as long as it does.
inline std::string_view utf8_of(PyObject* text) {
    if (text == Py_None) raise_none_has_no("encode");
    // An ASCII string is its own UTF-8 form.
    if (PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text))
        return {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// Looks `name` up in `globals`, then in the builtins; NameError when absent.
inline Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found == nullptr && !PyErr_Occurred()) found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (found != nullptr) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw error_already_set();
}

}  // namespace glue
