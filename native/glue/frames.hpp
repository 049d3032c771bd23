// The interpreter's executing frames, read in place: no frame objects are
// created and no references taken, which the public frame API does on every
// step (PyEval_GetFrame and PyFrame_GetBack materialise a frame object for
// each frame they return). Reading the interpreter's own frame records needs
// its internal header; its layout is fixed within one minor version, which is
// the version the modules are built for.
//
// Use only with the interpreter lock held, and only for frames that are still
// executing (those of the current call chain), for as long as they execute.
//
//   for (glue::ExecutingFrame frame = glue::ExecutingFrame::current(); frame; frame = frame.caller())
//       if (!is_logging_module(frame.code())) return {frame.code(), frame.line()};
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#  error "glue/frames.hpp reads the frame records of CPython 3.11"
#endif

#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

namespace glue {

class ExecutingFrame {
public:
    // The innermost Python frame of this thread: the Python code that called
    // into the module. Empty when there is none.
    static ExecutingFrame current() noexcept { return ExecutingFrame(complete(PyThreadState_Get()->cframe->current_frame)); }

    explicit operator bool() const noexcept { return frame_ != nullptr; }

    // The frame that called this one; empty at the outermost frame.
    ExecutingFrame caller() const noexcept { return ExecutingFrame(complete(frame_->previous)); }

    PyCodeObject* code() const noexcept { return frame_->f_code; }

    // Index of the instruction the frame executes (in code units); negative
    // before its first instruction.
    int instruction() const noexcept { return _PyInterpreterFrame_LASTI(frame_); }

    // The line being executed. A line set from Python (a debugger's jump)
    // lives in the frame object, when there is one.
    int line() const noexcept {
        if (frame_->frame_obj != nullptr && frame_->frame_obj->f_lineno != 0) return frame_->frame_obj->f_lineno;
        return PyCode_Addr2Line(code(), instruction() * static_cast<int>(sizeof(_Py_CODEUNIT)));
    }

    // Whether line() may differ from what the instruction alone gives.
    bool has_line_override() const noexcept {
        return frame_->frame_obj != nullptr && frame_->frame_obj->f_lineno != 0;
    }

private:
    explicit ExecutingFrame(_PyInterpreterFrame* frame) noexcept : frame_(frame) {}

    // Frames still being set up are not part of the visible chain, as for
    // PyEval_GetFrame and PyFrame_GetBack.
    static _PyInterpreterFrame* complete(_PyInterpreterFrame* frame) noexcept {
        while (frame != nullptr && _PyFrame_IsIncomplete(frame)) frame = frame->previous;
        return frame;
    }

    _PyInterpreterFrame* frame_;
};

// The UTF-8 form of a str, or null when it cannot be encoded (the error is
// dropped). An ASCII string is its own UTF-8 form: no call needed.
inline const char* utf8_or_null(PyObject* text) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(text)) return static_cast<const char*>(PyUnicode_DATA(text));
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8 == nullptr) PyErr_Clear();
    return utf8;
}

}  // namespace glue
