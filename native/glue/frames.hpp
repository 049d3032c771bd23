// The interpreter's executing frames, walked from the innermost outward, for
// the caller's file, line and function.
//
// Where the frame layout of the running version is known, frames are read
// in place (frames/in_place.hpp): no frame objects are created and no
// references taken, which the public frame API does on every step. Elsewhere
// (a version this code does not know, a free-threaded build, or the build
// switch GLUE_PORTABLE_FRAMES) the public frame API is walked instead
// (frames/portable.hpp): slower, with the same results. compat.hpp decides.
//
// Use only with the interpreter lock held, and only for frames that are still
// executing (those of the current call chain), for as long as they execute.
//
//   for (glue::ExecutingFrame frame = glue::ExecutingFrame::current(); frame; frame = frame.caller())
//       if (!is_logging_module(frame.code())) return {frame.code(), frame.line()};
//
// Both forms of ExecutingFrame offer:
//   current()            the innermost Python frame of this thread; empty
//                        when there is none
//   operator bool        whether the frame exists
//   caller()             the frame that called this one; empty at the outermost
//   code()               its code object (borrowed, alive while the frame runs)
//   instruction()        where it executes, as a position within its code;
//                        negative before its first instruction
//   line()               the line being executed
//   has_line_override()  whether line() may differ from what instruction()
//                        alone gives (a line set by a tracer or debugger), so
//                        a line found for (code, instruction) must not be reused
#pragma once

#include "compat.hpp"

#if GLUE_FRAME_RECORDS
#  include "frames/in_place.hpp"
#else
#  include "frames/portable.hpp"
#endif

namespace glue {

// The UTF-8 form of a str, or null when it cannot be encoded (the error is
// dropped). An ASCII string is its own UTF-8 form: no call needed.
inline const char* utf8_or_null(PyObject* text) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(text)) return static_cast<const char*>(PyUnicode_DATA(text));
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8 == nullptr) PyErr_Clear();
    return utf8;
}

}  // namespace glue
