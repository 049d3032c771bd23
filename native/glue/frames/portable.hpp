// ExecutingFrame over the public frame API, for interpreters whose frame
// records this code does not read in place: each step materialises a frame
// object and holds a reference to it. The public API cannot tell a line set
// by a tracer from the one the instruction gives, so every frame reports a
// possible override and no line is reused.
#pragma once

#include "../compat.hpp"
#include "../ref.hpp"

#include <utility>

namespace glue {

class ExecutingFrame {
public:
    static ExecutingFrame current() noexcept {
        return ExecutingFrame(Ref::steal(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(PyThreadState_Get()))));
    }

    explicit operator bool() const noexcept { return bool(frame_); }

    ExecutingFrame caller() const noexcept {
        return ExecutingFrame(Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame()))));
    }

    PyCodeObject* code() const noexcept { return reinterpret_cast<PyCodeObject*>(code_.get()); }

    // In bytes.
    int instruction() const noexcept { return PyFrame_GetLasti(frame()); }

    int line() const noexcept { return PyFrame_GetLineNumber(frame()); }

    bool has_line_override() const noexcept { return true; }

private:
    explicit ExecutingFrame(Ref frame) noexcept : frame_(std::move(frame)) {
        if (frame_) code_ = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(this->frame())));
    }

    PyFrameObject* frame() const noexcept { return reinterpret_cast<PyFrameObject*>(frame_.get()); }

    Ref frame_;
    Ref code_;
};

}  // namespace glue
