// Pickling of AsyncQueue: its seven fields travel as a state tuple, and the
// module function `__unpickle_AsyncQueue` rebuilds an instance from it after
// checking the layout checksum.
#include "async_queue.hpp"

#include "async_support.hpp"

#include <glue/methods.hpp>
#include <glue/pickling.hpp>

namespace dravel {
namespace {

// The first seven hex digits of the SHA-256, SHA-1 and MD5 digests of the
// member names below, joined with single spaces.
constexpr glue::LayoutChecksums checksums = {{0xb5fb52f, 0x4bd5b12, 0x5d4ebbc}};
// These are the member names in the order of the state tuple. unpickle passes them to
// checksums.check together with the checksum the pickle carried.
constexpr const char* member_names = "_callback, _lock, _loop, _notify_cond, _q, _running, _task";
constexpr Py_ssize_t state_size = 7;

// (_callback, _lock, _loop, _notify_cond, _q, _running, _task)
glue::Ref state_of(const AsyncQueueObject* queue) {
    // Items 0 to 6 match the indices apply_state reads. running travels as a bool object.
    return glue::check(PyTuple_Pack(state_size, queue->callback, queue->lock, queue->loop, queue->notify_cond,
                                    queue->q, queue->running ? Py_True : Py_False, queue->task));
}

// running is not inspected, so a queue that never had init run, with all six object fields None
// and no instance dict, yields use_setstate false.
bool has_object_fields(const AsyncQueueObject* queue) {
    for (PyObject* field : {queue->q, queue->loop, queue->callback, queue->lock, queue->notify_cond, queue->task})
        if (field != Py_None) return true;
    return false;
}

glue::Ref reduce_queue(PyObject* self) {
    const AsyncQueueObject* queue = async_queue_of(self);
    glue::Ref state = state_of(queue);
    glue::Ref dict = glue::instance_dict_or_none(self);
    bool use_setstate = has_object_fields(queue);
    // Instance attributes, such as those a subclass set, become an eighth item, making the state
    // an 8-tuple. This forces __setstate__.
    if (!dict.is_none()) {
        glue::Ref extended = glue::check(PyTuple_Pack(1, dict.get()));
        state = glue::check(PySequence_Concat(state.get(), extended.get()));
        use_setstate = true;
    }
    // Looked up in the module at each reduce.
    glue::Ref unpickle = module_global(module_state().unpickle_async_queue);
    return glue::reduction(unpickle.get(), self, checksums.written(), state.get(), use_setstate);
}

PyObject* state_item(PyObject* state, Py_ssize_t index) {
    // A short tuple fails at its first missing index. For example, a 5-tuple raises at index 5
    // after items 0 to 4 have been assigned.
    if (index >= PyTuple_GET_SIZE(state)) glue::raise(PyExc_IndexError, "tuple index out of range");
    return PyTuple_GET_ITEM(state, index);
}

void set_field(PyObject*& field, PyObject* value) { replace_field(field, glue::Ref::borrow(value)); }

// Assigns the items in state order; a failing item leaves the earlier ones assigned.
void apply_state(PyObject* self, PyObject* state) {
    AsyncQueueObject* queue = async_queue_of(self);
    set_field(queue->callback, state_item(state, 0));
    set_field(queue->lock, state_item(state, 1));
    set_field(queue->loop, state_item(state, 2));
    set_field(queue->notify_cond, state_item(state, 3));
    PyObject* slots = state_item(state, 4);
    PyTypeObject* slot_queue = module_state().slot_queue.get();
    // Only q is type-checked, since the coroutines call queue_ops on it; None is allowed and makes
    // them raise "__init__() has not been called".
    if (slots != Py_None && !PyObject_TypeCheck(slots, slot_queue))
        glue::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(slots)->tp_name,
                           slot_queue->tp_name);
    set_field(queue->q, slots);
    // Item 5 is taken by truthiness, so any object is accepted there.
    queue->running = glue::to_bool(state_item(state, 5));
    set_field(queue->task, state_item(state, 6));
    // Any tuple longer than seven items has its eighth item merged as the instance dict; items
    // past the eighth are ignored.
    if (PyTuple_GET_SIZE(state) > state_size) glue::merge_instance_dict(self, state_item(state, state_size));
}


constexpr auto unpickle_signature =
    glue::signature("__unpickle_AsyncQueue", glue::arg<glue::Object>("__type"), glue::arg<glue::Long>("__checksum"),
                    glue::arg<glue::ExactTuple>("__state"));

glue::Ref unpickle(glue::Ref type, std::int32_t checksum, glue::Ref state) {
    // The checksum is checked before any object is made.
    checksums.check(checksum, member_names);
    auto* own_type = reinterpret_cast<PyObject*>(module_state().async_queue.get());
    // Creating the instance through AsyncQueue.__new__ with the given type skips init. The fields
    // are then as __new__ left them unless state is applied.
    glue::Ref self = glue::call_method(own_type, "__new__", type.get());
    if (!state.is_none()) apply_state(self.get(), state.get());
    return self;
}

constexpr auto functions = glue::callables(glue::function<unpickle_signature, unpickle>());

}  // namespace

glue::Ref async_queue_reduce(PyObject* self) { return reduce_queue(self); }

void async_queue_setstate(PyObject* self, PyObject* state) {
    // The state is validated before apply_state changes any field.
    glue::expect_state_tuple(state);
    apply_state(self, state);
}

void add_async_queue_unpickle(PyObject* module) { glue::add_functions<functions>(module); }

}  // namespace dravel
