/*
 * Builds the slot queues the bridge owns. import_slot_queue loads tarsk.ringel's SPSCQueue class.
 * make_slot_queue calls the class stored in module_state() with five keyword arguments taken from
 * QueueOptions. refuse_second_init guards constructors against replacing a queue already made.
 */
#include "slot_queue.hpp"

#include "module_state.hpp"

#include <glue/errors.hpp>

#include <array>

namespace dravel {
namespace {

// Returns borrowed singletons; vectorcall arguments are borrowed, so no new reference is needed.
PyObject* flag(bool value) { return value ? Py_True : Py_False; }

}  // namespace

// The table the import fills is not kept here.
glue::Ref import_slot_queue() {
    const QueueTable* table = nullptr;
    return glue::check(reinterpret_cast<PyObject*>(tarsk::ringel::import_spsc_queue(&table)));
}

glue::Ref make_slot_queue(const QueueOptions& options) {
    glue::Ref slot_size = glue::check(PyLong_FromSize_t(options.slot_size));
    glue::Ref capacity = glue::check(PyLong_FromSize_t(options.capacity));
    // With nargsf 0, every value is a keyword, matched by position to these names, so values[2] is
    // overwrite.
    glue::Ref names = glue::check(
        Py_BuildValue("(sssss)", "slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"));
    std::array<PyObject*, 5> values = {slot_size.get(), capacity.get(), flag(options.overwrite),
                                       flag(options.zerocopy), flag(options.block_on_full)};
    return glue::check(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(module_state().slot_queue.get()), values.data(), 0, names.get()));
}

// Py_None marks a queue field not yet set; any other value raises RuntimeError.
void refuse_second_init(PyObject* queue, const char* class_name) {
    if (queue != Py_None)
        glue::raise_format(PyExc_RuntimeError,
                           "%s.__init__() may be called only once: native producers may be pushing into its queue",
                           class_name);
}

}  // namespace dravel
