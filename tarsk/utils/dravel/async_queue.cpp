#include "async_queue.hpp"

#include "async_support.hpp"
#include "slot_queue.hpp"

#include <glue/args.hpp>
#include <glue/capsule.hpp>
#include <glue/type.hpp>

namespace dravel {

PyTypeObject* async_queue_type = nullptr;

namespace {

// --- start_dispatcher ------------------------------------------------------

bool is_running_task(PyObject* task) {
    return task != Py_None && !glue::to_bool(glue::call_method(task, "done").get());
}

void start_dispatcher(PyObject* self, PyObject* callback) {
    AsyncQueueObject* queue = async_queue_of(self);
    if (queue->q == Py_None) glue::raise(PyExc_RuntimeError, "AsyncQueue.__init__() has not been called");
    // Two dispatch tasks would compete for every message, and shutdown
    // would stop only the newer one.
    if (is_running_task(queue->task))
        glue::raise(PyExc_RuntimeError,
                    "AsyncQueue.start_dispatcher() called while its dispatch task is running; "
                    "await shutdown() first");
    replace_field(queue->callback, glue::Ref::borrow(callback));
    glue::Ref coroutine = glue::call_method(self, "_AsyncQueue__dispatch");
    glue::Ref loop = glue::Ref::borrow(queue->loop);
    replace_field(queue->task, glue::call_method(loop.get(), "create_task", coroutine.get()));
}

PyObject* start_dispatcher_method(PyObject* self, PyObject* callback) noexcept {
    return glue::guarded([&] {
        start_dispatcher(self, callback);
        return glue::none();
    });
}

PyObject* start_dispatcher_entry(PyObject* self, PyObject* callback, int skip_override) noexcept {
    return glue::guarded([&] {
        if (!skip_override) {
            if (glue::Ref override =
                    glue::find_override(self, async_queue_type, "start_dispatcher", start_dispatcher_method))
                return glue::call(override.get(), callback);
        }
        start_dispatcher(self, callback);
        return glue::none();
    });
}

constexpr tarsk::dravel::AsyncQueueTable table = {start_dispatcher_entry};

// --- construction ----------------------------------------------------------

PyObject* queue_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return glue::guarded([&] {
        AsyncQueueObject* queue = glue::allocate<AsyncQueueObject>(type);
        queue->table = &table;
        queue->q = Py_NewRef(Py_None);
        queue->loop = Py_NewRef(Py_None);
        queue->callback = Py_NewRef(Py_None);
        queue->lock = Py_NewRef(Py_None);
        queue->notify_cond = Py_NewRef(Py_None);
        queue->task = Py_NewRef(Py_None);
        queue->running = 0;
        queue->state.room_waiters = Py_NewRef(Py_None);
        return glue::Ref::steal(reinterpret_cast<PyObject*>(queue));
    });
}

glue::Ref running_loop_for_constructor() {
    try {
        return glue::call(asyncio_attribute("get_running_loop").get());
    } catch (const glue::error_already_set&) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;
    }
    glue::Ref error = glue::take_pending_exception();
    glue::HandlingException handling(error.get());
    glue::raise(PyExc_RuntimeError, "AsyncQueue must be created inside a running event loop.");
}

int queue_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        using namespace glue;
        static const auto sig = signature("AsyncQueue", arg<Object>("loop", ObjectDefault::none()),
                                          arg<SizeT>("slot_size", 1024), arg<SizeT>("capacity", 16384),
                                          arg<Bool>("overwrite", false), arg<Bool>("zerocopy", false),
                                          arg<Bool>("block_on_full", false));
        auto [loop, slot_size, capacity, overwrite, zerocopy, block_on_full] = sig.parse(args, kwargs);
        AsyncQueueObject* queue = async_queue_of(self);
        // The slot queue itself never waits for room: it is pushed to on the
        // loop's thread, where the consumers that make room also run. With
        // block_on_full the push coroutines wait on the loop instead.
        replace_field(queue->q, make_slot_queue({slot_size, capacity, overwrite, zerocopy, false}));
        queue->state.block_on_full = block_on_full;
        replace_field(queue->lock, glue::call(asyncio_attribute("Lock").get()));
        replace_field(queue->notify_cond, glue::call(asyncio_attribute("Condition").get(), queue->lock));
        replace_field(queue->loop, loop.is_none() ? running_loop_for_constructor() : std::move(loop));
        return 0;
    });
}

// --- finalisation and the cycle collector ----------------------------------

// Deallocation only releases the fields: the dispatch task and the slot
// queue live on while others hold them.
void queue_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    AsyncQueueObject* queue = async_queue_of(self);
    Py_CLEAR(queue->q);
    Py_CLEAR(queue->loop);
    Py_CLEAR(queue->callback);
    Py_CLEAR(queue->lock);
    Py_CLEAR(queue->notify_cond);
    Py_CLEAR(queue->task);
    Py_CLEAR(queue->state.room_waiters);
    glue::destroy_and_free<AsyncQueueObject>(self);
}

int queue_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    AsyncQueueObject* queue = async_queue_of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(queue->q);
    Py_VISIT(queue->loop);
    Py_VISIT(queue->callback);
    Py_VISIT(queue->lock);
    Py_VISIT(queue->notify_cond);
    Py_VISIT(queue->task);
    Py_VISIT(queue->state.room_waiters);
    return 0;
}

int queue_clear(PyObject* self) noexcept {
    AsyncQueueObject* queue = async_queue_of(self);
    replace_field(queue->q, glue::none());
    replace_field(queue->loop, glue::none());
    replace_field(queue->callback, glue::none());
    replace_field(queue->lock, glue::none());
    replace_field(queue->notify_cond, glue::none());
    replace_field(queue->task, glue::none());
    replace_field(queue->state.room_waiters, glue::none());
    return 0;
}

PyMethodDef methods[] = {
    {"start_dispatcher", start_dispatcher_method, METH_O, "AsyncQueue.start_dispatcher(self, callback)"},
    {"__reduce__", async_queue_reduce, METH_NOARGS, nullptr},
    {"__setstate__", async_queue_setstate, METH_O, nullptr},
    {},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, bool overwrite=False, "
                       "bool zerocopy=False, bool block_on_full=False)")},
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_init, reinterpret_cast<void*>(queue_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(queue_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(queue_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "tarsk.utils.dravel.dravel.AsyncQueue", sizeof(AsyncQueueObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots,
};

}  // namespace

void add_async_queue(PyObject* module) {
    async_queue_type = glue::add_type(module, spec);
    glue::publish_table(async_queue_type, &table, tarsk::dravel::async_queue_table_name);
}

}  // namespace dravel
