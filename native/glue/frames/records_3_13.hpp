// CPython 3.13's frame records: the innermost hangs from the thread state
// itself, a record keeps its code in f_executable; position and line come
// from the public PyUnstable_InterpreterFrame accessors. The code is read
// from the record itself: its accessor hands out a new reference per call.
#pragma once

namespace glue::frame_records {

inline _PyInterpreterFrame* innermost(PyThreadState* thread) noexcept { return thread->current_frame; }

// Complete records (the only ones the walk stops at) always run code.
inline PyCodeObject* code(_PyInterpreterFrame* frame) noexcept { return _PyFrame_GetCode(frame); }

// In bytes.
inline int instruction(_PyInterpreterFrame* frame) noexcept { return PyUnstable_InterpreterFrame_GetLasti(frame); }

inline int line(_PyInterpreterFrame* frame) noexcept { return PyUnstable_InterpreterFrame_GetLine(frame); }

// 3.13's own test already passes over the records of entries from C.
inline bool is_incomplete(_PyInterpreterFrame* frame) noexcept { return _PyFrame_IsIncomplete(frame); }

}  // namespace glue::frame_records
