// Letting other Python threads run while this one waits for native work that
// needs no interpreter (a lock, a queue with room, another thread's writes),
// and taking part in os.fork().
#pragma once

#include "errors.hpp"

namespace glue {

// Whether this thread holds the interpreter lock. Usable from any thread at
// any time, also before the interpreter starts and after it has finished.
inline bool holds_interpreter_lock() noexcept { return Py_IsInitialized() && PyGILState_Check(); }

// Releases the interpreter lock for its lifetime when `release` is true (the
// caller holds the lock); does nothing otherwise.
class InterpreterLockReleased {
public:
    explicit InterpreterLockReleased(bool release) noexcept : saved_(release ? PyEval_SaveThread() : nullptr) {}
    ~InterpreterLockReleased() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
    }
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* saved_;
};

// Registers the three functions with `os.register_at_fork`, which the
// interpreter runs around every os.fork() (multiprocessing's fork start
// method too). The rows must live as long as the process.
inline void register_at_fork(PyMethodDef& before, PyMethodDef& after_in_parent, PyMethodDef& after_in_child) {
    Ref before_function = check(PyCFunction_New(&before, nullptr));
    Ref parent_function = check(PyCFunction_New(&after_in_parent, nullptr));
    Ref child_function = check(PyCFunction_New(&after_in_child, nullptr));
    Ref os = import("os");
    Ref register_function = check(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref no_arguments = check(PyTuple_New(0));
    Ref keywords = check(Py_BuildValue("{sOsOsO}", "before", before_function.get(), "after_in_parent",
                                       parent_function.get(), "after_in_child", child_function.get()));
    check(PyObject_Call(register_function.get(), no_arguments.get(), keywords.get()));
}

}  // namespace glue
