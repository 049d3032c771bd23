/*
 * Defines the AsyncQueue class. The constructor builds a slot queue, an asyncio Lock and a
 * Condition sharing it, and resolves the event loop. start_dispatcher stores a callback and
 * schedules the private dispatch coroutine as a task on that loop. The published operation table
 * routes native callers through start_dispatcher_entry, which defers to a Python subclass override
 * when there is one.
 */
#include "async_queue.hpp"

#include "async_support.hpp"
#include "slot_queue.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>

namespace dravel {

namespace {

// --- start_dispatcher ------------------------------------------------------

bool is_running_task(PyObject* task) {
    // A finished or cancelled task counts as not running, so start_dispatcher may replace it with
    // a new one; None means no task was ever started.
    return task != Py_None && !glue::to_bool(glue::call_method(task, "done").get());
}

void start_dispatcher(PyObject* self, PyObject* callback) {
    AsyncQueueObject* queue = async_queue_of(self);
    // q stays None until init has run, for example on an instance made only through __new__.
    if (queue->q == Py_None) glue::raise(PyExc_RuntimeError, "AsyncQueue.__init__() has not been called");
    // Two dispatch tasks would compete for every message, and shutdown
    // would stop only the newer one.
    if (is_running_task(queue->task))
        glue::raise(PyExc_RuntimeError,
                    "AsyncQueue.start_dispatcher() called while its dispatch task is running; "
                    "await shutdown() first");
    // The callback is stored before the task exists; the dispatch loop reads this field afresh for
    // each message.
    replace_field(queue->callback, glue::Ref::borrow(callback));
    // Calling the mangled private method only creates the coroutine. create_task then schedules it
    // on the queue's own loop, which need not be the one currently running.
    glue::Ref coroutine = glue::call_method(self, "_AsyncQueue__dispatch");
    glue::Ref loop = glue::Ref::borrow(queue->loop);
    replace_field(queue->task, glue::call_method(loop.get(), "create_task", coroutine.get()));
}

// Unless skip_override is set, a start_dispatcher defined by a Python subclass (found as differing
// from the builtin entry) is called instead, so native callers see the same behaviour as Python
// callers.
PyObject* start_dispatcher_entry(PyObject* self, PyObject* callback, int skip_override) noexcept {
    return glue::guarded([&] {
        if (!skip_override) {
            PyTypeObject* own_type = module_state().async_queue.get();
            auto builtin = glue::one_arg_entry<start_dispatcher>;
            if (glue::Ref override = glue::find_override(self, own_type, "start_dispatcher", builtin))
                return glue::call(override.get(), callback);
        }
        start_dispatcher(self, callback);
        return glue::none();
    });
}

// The table's single entry is start_dispatcher_entry.
constexpr tarsk::dravel::AsyncQueueTable table = {start_dispatcher_entry};

// --- the class -------------------------------------------------------------

glue::Ref running_loop_for_constructor() {
    // Without a loop argument the queue must be built inside a running loop. get_running_loop
    // raises RuntimeError otherwise, and that error is replaced by a clearer RuntimeError raised
    // while the original is being handled. Other exceptions propagate unchanged.
    try {
        return glue::call(asyncio_attribute("get_running_loop").get());
    } catch (const glue::error_already_set&) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;
    }
    glue::Ref error = glue::take_pending_exception();
    glue::HandlingException handling(error.get());
    glue::raise(PyExc_RuntimeError, "AsyncQueue must be created inside a running event loop.");
}

// Deallocation only releases the fields: the dispatch task and the slot
// queue live on while others hold them.
struct AsyncQueueClass {
    using Object = AsyncQueueObject;
    static constexpr const char* name = "tarsk.utils.dravel.dravel.AsyncQueue";
    // Subclassing is allowed, which is why start_dispatcher_entry looks for overrides.
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    // These fields are released at deallocation. room_waiters sits inside the state struct, hence
    // its two-step member path.
    static constexpr auto owned = glue::fields(
        glue::field<&AsyncQueueObject::q>, glue::field<&AsyncQueueObject::loop>,
        glue::field<&AsyncQueueObject::callback>, glue::field<&AsyncQueueObject::lock>,
        glue::field<&AsyncQueueObject::notify_cond>, glue::field<&AsyncQueueObject::task>,
        glue::field<&AsyncQueueObject::state, &tarsk::dravel::AsyncQueueState::room_waiters>);
    static constexpr const tarsk::dravel::AsyncQueueTable& table = dravel::table;
    static constexpr const char* table_name = tarsk::dravel::async_queue_table_name;

    // With the defaults, the queue has 16384 slots of 1024 bytes each, does not overwrite, is not
    // zerocopy and does not block when full. A loop of None means the running loop.
    static constexpr auto init_signature = glue::signature(
        "AsyncQueue", glue::arg<glue::Object>("loop", glue::ObjectDefault::none()),
        glue::arg<glue::SizeT>("slot_size", 1024), glue::arg<glue::SizeT>("capacity", 16384),
        glue::arg<glue::Bool>("overwrite", false), glue::arg<glue::Bool>("zerocopy", false),
        glue::arg<glue::Bool>("block_on_full", false));

    static void init(PyObject* self, glue::Ref loop, std::size_t slot_size, std::size_t capacity, bool overwrite,
                     bool zerocopy, bool block_on_full) {
        AsyncQueueObject* queue = async_queue_of(self);
        // The slot queue itself never waits for room: it is pushed to on the
        // loop's thread, where the consumers that make room also run. With
        // block_on_full the push coroutines wait on the loop instead.
        replace_field(queue->q, make_slot_queue({slot_size, capacity, overwrite, zerocopy, false}));
        queue->state.block_on_full = block_on_full;
        // The Lock must exist before the Condition is built on it. The loop is resolved last, so a
        // missing running loop raises after q and lock are already set.
        replace_field(queue->lock, glue::call(asyncio_attribute("Lock").get()));
        replace_field(queue->notify_cond, glue::call(asyncio_attribute("Condition").get(), queue->lock));
        replace_field(queue->loop, loop.is_none() ? running_loop_for_constructor() : std::move(loop));
    }

    static constexpr auto methods = glue::callables(
        glue::method<start_dispatcher>("start_dispatcher", glue::one_arg("callback")),
        glue::method<async_queue_reduce>("__reduce__", glue::undocumented),
        glue::method<async_queue_setstate>("__setstate__", glue::one_arg("state"), glue::undocumented));

    static inline const auto& coroutine_methods = async_queue_coroutine_methods;
};

}  // namespace

// Returns the new type, which is needed for override lookups and unpickling.
PyTypeObject* add_async_queue(PyObject* module) { return glue::add_class<AsyncQueueClass>(module); }

}  // namespace dravel
