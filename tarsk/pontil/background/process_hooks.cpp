#include "process_hooks.hpp"

#include "worker.hpp"

#include <glue/errors.hpp>
#include <glue/threads.hpp>

namespace pontil::background {
namespace {

PyObject* write_everything_at_exit(PyObject*, PyObject*) noexcept {
    {
        glue::InterpreterLockReleased released(true);
        Worker::instance().write_everything();
    }
    Py_RETURN_NONE;
}

PyObject* before_fork(PyObject*, PyObject*) noexcept {
    // The worker never needs the interpreter; keeping the lock keeps other
    // Python threads from logging into the queues being emptied.
    Worker::instance().before_fork();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) noexcept {
    Worker::instance().after_fork_in_parent();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_child(PyObject*, PyObject*) noexcept {
    Worker::instance().after_fork_in_child();
    Py_RETURN_NONE;
}

PyMethodDef exit_def = {"_write_background_records", write_everything_at_exit, METH_NOARGS, nullptr};
PyMethodDef before_def = {"_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef parent_def = {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};
PyMethodDef child_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

void register_at_exit() {
    glue::Ref hook = glue::check(PyCFunction_New(&exit_def, nullptr));
    glue::Ref atexit = glue::import("atexit");
    glue::call_method(atexit.get(), "register", hook.get());
}

}  // namespace

void install_process_hooks() {
    // Called with the interpreter lock held, which orders the calls.
    static bool installed = false;
    if (installed) return;
    register_at_exit();
    glue::register_at_fork(before_def, parent_def, child_def);
    installed = true;
}

}  // namespace pontil::background
