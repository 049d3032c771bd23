// Pickling of classes whose state travels as a tuple of fields, guarded by a
// checksum of the field layout. `__reduce__` names a module-level
// reconstructor, the class and the checksum; the reconstructor refuses a
// pickle written with another field layout, and `__setstate__` takes the
// tuple back.
//
//   constexpr glue::LayoutChecksums checksums{{0xb5fb52f, 0x4bd5b12, 0x5d4ebbc}};
//   // __reduce__:
//   return glue::reduction(reconstructor.get(), self, checksums.written(), state.get(), through_setstate);
//   // the reconstructor:
//   checksums.check(given, "_callback, _lock, _loop");  // PickleError unless accepted
//   // __setstate__:
//   glue::expect_state_tuple(state);
#pragma once

#include "convert.hpp"

#include <array>
#include <cstdint>

namespace glue {

// The first 28 bits of three digests of the field names: the first is
// written, all three are accepted.
struct LayoutChecksums {
    std::array<std::int32_t, 3> accepted;

    constexpr std::int32_t written() const { return accepted[0]; }

    // PickleError "Incompatible checksums (...)" unless `given` is accepted;
    // `members` lists the field names the checksums are made from.
    void check(std::int32_t given, const char* members) const {
        for (std::int32_t checksum : accepted)
            if (checksum == given) return;
        Ref pickle_error = getattr(import("pickle").get(), "PickleError");
        Ref format = str("Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))");
        Ref values = glue::check(Py_BuildValue("(iiiis)", given, accepted[0], accepted[1], accepted[2], members));
        Ref message = glue::check(PyUnicode_Format(format.get(), values.get()));
        PyErr_SetObject(pickle_error.get(), message.get());
        throw error_already_set();
    }
};

// `self.__dict__`, or None when `self` has none (an instance of the class
// itself, not of a Python subclass).
inline Ref instance_dict_or_none(PyObject* self) {
    PyObject* dict = PyObject_GetAttrString(self, "__dict__");
    if (dict != nullptr) return Ref::steal(dict);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error_already_set();
    PyErr_Clear();
    return none();
}

// (reconstructor, (class of self, checksum, None), state) when the state
// must go through `__setstate__`, else (reconstructor, (class of self,
// checksum, state)).
inline Ref reduction(PyObject* reconstructor, PyObject* self, std::int32_t checksum, PyObject* state,
                     bool through_setstate) {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref written = check(PyLong_FromLong(checksum));
    if (through_setstate)
        return check(Py_BuildValue("(O(OOO)O)", reconstructor, type, written.get(), Py_None, state));
    return check(Py_BuildValue("(O(OOO))", reconstructor, type, written.get(), state));
}

// The state `__setstate__` takes: a tuple, not None.
inline void expect_state_tuple(PyObject* state) {
    if (state == Py_None)
        raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
    expect_exact_or_none(state, &PyTuple_Type);
}

// Merges `extra`, the instance dict a pickle carried after the fields, into
// `self.__dict__` when it holds anything.
inline void merge_instance_dict(PyObject* self, PyObject* extra) {
    if (!to_bool(extra)) return;
    Ref dict = getattr(self, "__dict__");
    call_method(dict.get(), "update", extra);
}

}  // namespace glue
