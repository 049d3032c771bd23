// Letting other Python threads run while this one waits for native work that
// needs no interpreter (a lock, a queue with room, another thread's writes).
#pragma once

#include <Python.h>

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

}  // namespace glue
