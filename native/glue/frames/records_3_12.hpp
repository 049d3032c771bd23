// CPython 3.12's frame records: the innermost still hangs from the thread's
// C frame and a record keeps its code in f_code; position and line come
// from the public PyUnstable_InterpreterFrame accessors. The code is read
// from the record itself: its accessor hands out a new reference per call.
#pragma once

namespace glue::frame_records {

inline _PyInterpreterFrame* innermost(PyThreadState* thread) noexcept { return thread->cframe->current_frame; }

inline PyCodeObject* code(_PyInterpreterFrame* frame) noexcept { return frame->f_code; }

// In bytes.
inline int instruction(_PyInterpreterFrame* frame) noexcept { return PyUnstable_InterpreterFrame_GetLasti(frame); }

inline int line(_PyInterpreterFrame* frame) noexcept { return PyUnstable_InterpreterFrame_GetLine(frame); }

// The records the interpreter pushes on entry from C belong to no Python code.
inline bool is_incomplete(_PyInterpreterFrame* frame) noexcept {
    return frame->owner == FRAME_OWNED_BY_CSTACK || _PyFrame_IsIncomplete(frame);
}

}  // namespace glue::frame_records
