/*
 * Three no-argument Python callables run around fork. Before the fork they lock the reader
 * registry, then the wake channels. The parent unlocks them in reverse order. The child instead
 * resets the wake senders and drops the parent's readers, and that step also releases the registry
 * lock.
 */
#include "fork_handlers.hpp"

#include "reader_registry.hpp"
#include "wake_channel.hpp"

#include <glue/threads.hpp>

namespace dravel {
namespace {

PyObject* before_fork(PyObject*, PyObject*) noexcept {
    lock_readers_for_fork();
    lock_wake_channels_for_fork();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_parent(PyObject*, PyObject*) noexcept {
    unlock_wake_channels_in_parent();
    unlock_readers_in_parent();
    Py_RETURN_NONE;
}

PyObject* after_fork_in_child(PyObject*, PyObject*) noexcept {
    reset_wake_senders_in_child();
    forget_parent_readers_in_child();
    Py_RETURN_NONE;
}

PyMethodDef before_def = {"_before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef parent_def = {"_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};
PyMethodDef child_def = {"_after_fork_in_child", after_fork_in_child, METH_NOARGS, nullptr};

}  // namespace

void install_fork_handlers() { glue::register_at_fork(before_def, parent_def, child_def); }

}  // namespace dravel
