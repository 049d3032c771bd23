// ExecutingFrame over the interpreter's own frame records, read in place.
// What differs between versions (where the innermost record hangs, where a
// record keeps its code and its position) is in one file per version; the
// walk, the completeness rule and the line override are shared.
#pragma once

#include "../compat.hpp"

#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

#if GLUE_FRAME_RECORDS == 311
#  include "records_3_11.hpp"
#elif GLUE_FRAME_RECORDS == 312
#  include "records_3_12.hpp"
#elif GLUE_FRAME_RECORDS == 313
#  include "records_3_13.hpp"
#else
#  error "no frame records for this version: frames.hpp walks the public frame API instead"
#endif

namespace glue {

class ExecutingFrame {
public:
    static ExecutingFrame current() noexcept {
        return ExecutingFrame(complete(frame_records::innermost(PyThreadState_Get())));
    }

    explicit operator bool() const noexcept { return frame_ != nullptr; }

    ExecutingFrame caller() const noexcept { return ExecutingFrame(complete(frame_->previous)); }

    PyCodeObject* code() const noexcept { return frame_records::code(frame_); }

    int instruction() const noexcept { return frame_records::instruction(frame_); }

    // A line set from Python (a tracer's or a debugger's) lives in the frame
    // object, when there is one.
    int line() const noexcept {
        if (has_line_override()) return frame_->frame_obj->f_lineno;
        return frame_records::line(frame_);
    }

    bool has_line_override() const noexcept {
        return frame_->frame_obj != nullptr && frame_->frame_obj->f_lineno != 0;
    }

private:
    explicit ExecutingFrame(_PyInterpreterFrame* frame) noexcept : frame_(frame) {}

    // Frames still being set up, and the interpreter's own entry frames, are
    // not part of the visible chain, as for PyFrame_GetBack.
    static _PyInterpreterFrame* complete(_PyInterpreterFrame* frame) noexcept {
        while (frame != nullptr && frame_records::is_incomplete(frame)) frame = frame->previous;
        return frame;
    }

    _PyInterpreterFrame* frame_;
};

}  // namespace glue
