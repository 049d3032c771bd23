#include "tarsk_pipe.hpp"

#include "slot_queue.hpp"

#include <glue/args.hpp>
#include <glue/capsule.hpp>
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

int release(PyObject* self) noexcept {
    PyObject* queue = pipe_of(self)->queue;
    if (queue == Py_None) return 0;
    return queue_ops(queue).release(queue);
}

// A variable-size record stays readable until the next pop.
int release_var(PyObject*) noexcept { return 0; }

constexpr auto push_blocking = push_entry<&QueueTable::push_blocking>;
constexpr auto push_var_blocking = push_entry<&QueueTable::push_var_blocking>;
constexpr auto pop_blocking = pop_entry<&QueueTable::pop_blocking>;
constexpr auto pop_var_blocking = pop_entry<&QueueTable::pop_var_blocking>;

constexpr tarsk::dravel::TarskPipeTable table = {
    push_blocking, push_var_blocking, pop_blocking, pop_var_blocking, release, release_var,
};

void select_entries(TarskPipeObject* pipe, bool variable_size) {
    pipe->push_fn = variable_size ? push_var_blocking : push_blocking;
    pipe->pop_fn = variable_size ? pop_var_blocking : pop_blocking;
    pipe->release_fn = variable_size ? release_var : release;
}

PyObject* pipe_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    TarskPipeObject* pipe = pipe_of(self);
    pipe->table = &table;
    pipe->queue = Py_NewRef(Py_None);
    select_entries(pipe, false);
    return self;
}

int pipe_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        using namespace glue;
        static const auto sig =
            signature("TarskPipe", arg<SizeT>("capacity", 16384), arg<SizeT>("slot_size", 2048),
                      arg<Bool>("zerocopy", false), arg<Bool>("overwrite", false),
                      arg<Bool>("block_on_full", false), arg<Bool>("variable_size", false));
        auto [capacity, slot_size, zerocopy, overwrite, block_on_full, variable_size] = sig.parse(args, kwargs);
        TarskPipeObject* pipe = pipe_of(self);
        refuse_second_init(pipe->queue, "TarskPipe");
        Ref queue = make_slot_queue({slot_size, capacity, overwrite, zerocopy, block_on_full});
        Py_SETREF(pipe->queue, queue.release());
        select_entries(pipe, variable_size);
        return 0;
    });
}

void pipe_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(pipe_of(self)->queue);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int pipe_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(pipe_of(self)->queue);
    return 0;
}

int pipe_clear(PyObject* self) noexcept {
    Py_SETREF(pipe_of(self)->queue, Py_NewRef(Py_None));
    return 0;
}

PyMethodDef methods[] = {glue::refuse_reduce_method, glue::refuse_setstate_method, {}};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("TarskPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
                       "bool overwrite=False, bool block_on_full=False, bool variable_size=False)")},
    {Py_tp_new, reinterpret_cast<void*>(pipe_new)},
    {Py_tp_init, reinterpret_cast<void*>(pipe_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pipe_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pipe_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pipe_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "tarsk.utils.dravel.dravel.TarskPipe", sizeof(TarskPipeObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots,
};

}  // namespace

void add_tarsk_pipe(PyObject* module) {
    PyTypeObject* type = glue::add_type(module, spec);
    glue::publish_table(type, &table, tarsk::dravel::tarsk_pipe_table_name);
}

}  // namespace dravel
