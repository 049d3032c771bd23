// CPython 3.11's frame records: the innermost hangs from the thread's C
// frame, a record keeps its code in f_code and its position in prev_instr.
// 3.11 has no public accessors for records; its internal inline helpers are
// used as they stand.
#pragma once

namespace glue::frame_records {

inline _PyInterpreterFrame* innermost(PyThreadState* thread) noexcept { return thread->cframe->current_frame; }

inline PyCodeObject* code(_PyInterpreterFrame* frame) noexcept { return frame->f_code; }

// In code units.
inline int instruction(_PyInterpreterFrame* frame) noexcept { return _PyInterpreterFrame_LASTI(frame); }

inline int line(_PyInterpreterFrame* frame) noexcept {
    return PyCode_Addr2Line(frame->f_code, instruction(frame) * static_cast<int>(sizeof(_Py_CODEUNIT)));
}

inline bool is_incomplete(_PyInterpreterFrame* frame) noexcept { return _PyFrame_IsIncomplete(frame); }

}  // namespace glue::frame_records
