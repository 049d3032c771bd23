/*
 * Defines the TarskPipe Python class: each object keeps a slot queue in its `queue` field and
 * three function pointers (`push_fn`, `pop_fn`, `release_fn`) that compiled code calls without the
 * GIL. Each entry reads the queue field and forwards to that queue's own operation table. `start`
 * installs the fixed-size entries before `__init__` runs; `init` builds the queue and then picks
 * fixed-size or variable-size entries. `close` is the only Python-level operation on the queue,
 * and it runs with the GIL released.
 */
#include "tarsk_pipe.hpp"

#include "module_state.hpp"
#include "slot_queue.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>
#include <tarsk/dravel.hpp>

namespace dravel {
namespace {

using tarsk::dravel::TarskPipeObject;

TarskPipeObject* pipe_of(PyObject* self) { return tarsk::dravel::as_tarsk_pipe(self); }

// Every entry works without the GIL. A pipe whose __init__ never ran has no
// queue and answers like a closed one.

template <QueuePush QueueTable::*Push>
int push_entry(PyObject* self, char const* data, std::size_t size) noexcept {
    // The field is read once, so the None check and the forwarded call see the same object.
    PyObject* queue = pipe_of(self)->queue;
    if (queue == Py_None) return no_queue_result;
    return (queue_ops(queue).*Push)(queue, data, size);
}

template <QueuePop QueueTable::*Pop>
int pop_entry(PyObject* self, char const** data, std::size_t* size) noexcept {
    PyObject* queue = pipe_of(self)->queue;
    if (queue == Py_None) return no_queue_result;
    return (queue_ops(queue).*Pop)(queue, data, size);
}

// Without a queue nothing can have been popped, so there is nothing to give back, and it answers 0
// like `release_var`.
int release(PyObject* self) noexcept {
    PyObject* queue = pipe_of(self)->queue;
    if (queue == Py_None) return 0;
    return queue_ops(queue).release(queue);
}

// A variable-size record stays readable until the next pop.
int release_var(PyObject*) noexcept { return 0; }

// Each template is instantiated once here, so the table and `select_entries` hand out the same
// function pointers.
constexpr auto push_blocking = push_entry<&QueueTable::push_blocking>;
constexpr auto push_var_blocking = push_entry<&QueueTable::push_var_blocking>;
constexpr auto pop_blocking = pop_entry<&QueueTable::pop_blocking>;
constexpr auto pop_var_blocking = pop_entry<&QueueTable::pop_var_blocking>;

// The table holds both entry sets in a fixed order; which set an object actually uses lives in its
// own pointers, set by `select_entries`.
constexpr tarsk::dravel::TarskPipeTable table = {
    push_blocking, push_var_blocking, pop_blocking, pop_var_blocking, release, release_var,
};

// `start` calls this with false, so a pipe whose `__init__` has not run already has working
// entries that see `Py_None`; `init` calls it again once the queue is in place.
void select_entries(TarskPipeObject* pipe, bool variable_size) {
    pipe->push_fn = variable_size ? push_var_blocking : push_blocking;
    pipe->pop_fn = variable_size ? pop_var_blocking : pop_blocking;
    pipe->release_fn = variable_size ? release_var : release;
}

// Closes the queue: a consumer waiting in pop_fn returns, and pushes are
// refused from then on.
void close(PyObject* self) {
    // A new reference, not the bare field, keeps the queue object alive for the span without the
    // GIL.
    glue::Ref queue = glue::Ref::borrow(pipe_of(self)->queue);
    if (queue.is_none()) return;
    Py_BEGIN_ALLOW_THREADS
    queue_ops(queue.get()).close(queue.get());
    Py_END_ALLOW_THREADS
}

struct TarskPipeClass {
    using Object = TarskPipeObject;
    static constexpr const char* name = "tarsk.utils.dravel.dravel.TarskPipe";
    // Lets Python code subclass TarskPipe.
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr auto owned = glue::fields(glue::field<&TarskPipeObject::queue>);
    static constexpr const tarsk::dravel::TarskPipeTable& table = dravel::table;
    static constexpr const char* table_name = tarsk::dravel::tarsk_pipe_table_name;

    static void start(TarskPipeObject& pipe) { select_entries(&pipe, false); }

    // Without arguments this gives a fixed-size queue of capacity 16384 with 2048-byte slots, no
    // zero-copy, no overwrite and no blocking on full.
    static constexpr auto init_signature = glue::signature(
        "TarskPipe", glue::arg<glue::SizeT>("capacity", 16384), glue::arg<glue::SizeT>("slot_size", 2048),
        glue::arg<glue::Bool>("zerocopy", false), glue::arg<glue::Bool>("overwrite", false),
        glue::arg<glue::Bool>("block_on_full", false), glue::arg<glue::Bool>("variable_size", false));

    static void init(PyObject* self, std::size_t capacity, std::size_t slot_size, bool zerocopy, bool overwrite,
                     bool block_on_full, bool variable_size) {
        TarskPipeObject* pipe = pipe_of(self);
        refuse_second_init(pipe->queue, "TarskPipe");
        // The options braces take slot_size before capacity, the reverse of the signature order;
        // keep the two matched when adding options.
        replace_field(pipe->queue, make_slot_queue({slot_size, capacity, overwrite, zerocopy, block_on_full}));
        // The entries are switched only after the new queue is stored, so a variable-size entry
        // never meets a fixed-size queue of this init.
        select_entries(pipe, variable_size);
    }

    static constexpr auto methods =
        glue::callables(glue::method<close>("close", glue::returns("void")), glue::enter_method, glue::exit_method,
                        glue::refuse_reduce_method, glue::refuse_setstate_method);
};

}  // namespace

void add_tarsk_pipe(PyObject* module) { glue::add_class<TarskPipeClass>(module); }

}  // namespace dravel
