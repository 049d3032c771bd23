// Pickling of AsyncQueue: its seven fields travel as a state tuple, and the
// module function `__unpickle_AsyncQueue` rebuilds an instance from it after
// checking the layout checksum.
#include "async_queue.hpp"

#include "async_support.hpp"

#include <glue/methods.hpp>

namespace dravel {
namespace {

// The first seven hex digits of the SHA-256, SHA-1 and MD5 digests of the
// member names below, joined with single spaces. The first is written.
constexpr std::int32_t layout_checksum = 0xb5fb52f;
constexpr std::int32_t sha1_checksum = 0x4bd5b12;
constexpr std::int32_t md5_checksum = 0x5d4ebbc;
constexpr const char* member_names = "_callback, _lock, _loop, _notify_cond, _q, _running, _task";
constexpr Py_ssize_t state_size = 7;

// (_callback, _lock, _loop, _notify_cond, _q, _running, _task)
glue::Ref state_of(const AsyncQueueObject* queue) {
    return glue::check(PyTuple_Pack(state_size, queue->callback, queue->lock, queue->loop, queue->notify_cond,
                                    queue->q, queue->running ? Py_True : Py_False, queue->task));
}

bool has_object_fields(const AsyncQueueObject* queue) {
    for (PyObject* field : {queue->q, queue->loop, queue->callback, queue->lock, queue->notify_cond, queue->task})
        if (field != Py_None) return true;
    return false;
}

// The instance dict of a subclass's instance, or None when it has none.
glue::Ref instance_dict(PyObject* self) {
    PyObject* dict = PyObject_GetAttrString(self, "__dict__");
    if (dict != nullptr) return glue::Ref::steal(dict);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw glue::error_already_set();
    PyErr_Clear();
    return glue::none();
}

glue::Ref reduce_queue(PyObject* self) {
    const AsyncQueueObject* queue = async_queue_of(self);
    glue::Ref state = state_of(queue);
    glue::Ref dict = instance_dict(self);
    bool use_setstate = has_object_fields(queue);
    if (!dict.is_none()) {
        glue::Ref extended = glue::check(PyTuple_Pack(1, dict.get()));
        state = glue::check(PySequence_Concat(state.get(), extended.get()));
        use_setstate = true;
    }
    glue::Ref unpickle = module_global(module_state().unpickle_async_queue);
    glue::Ref type = glue::Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    glue::Ref checksum = glue::check(PyLong_FromLong(layout_checksum));
    if (use_setstate) {
        glue::Ref arguments = glue::check(PyTuple_Pack(3, type.get(), checksum.get(), Py_None));
        return glue::check(PyTuple_Pack(3, unpickle.get(), arguments.get(), state.get()));
    }
    glue::Ref arguments = glue::check(PyTuple_Pack(3, type.get(), checksum.get(), state.get()));
    return glue::check(PyTuple_Pack(2, unpickle.get(), arguments.get()));
}

PyObject* state_item(PyObject* state, Py_ssize_t index) {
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
    if (slots != Py_None && !PyObject_TypeCheck(slots, slot_queue))
        glue::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(slots)->tp_name,
                           slot_queue->tp_name);
    set_field(queue->q, slots);
    queue->running = glue::to_bool(state_item(state, 5));
    set_field(queue->task, state_item(state, 6));
    if (PyTuple_GET_SIZE(state) > state_size && glue::to_bool(state_item(state, state_size))) {
        glue::Ref dict = glue::getattr(self, "__dict__");
        glue::call_method(dict.get(), "update", state_item(state, state_size));
    }
}

void check_checksum(std::int32_t checksum) {
    if (checksum == layout_checksum || checksum == sha1_checksum || checksum == md5_checksum) return;
    glue::Ref pickle_error = glue::getattr(glue::import("pickle").get(), "PickleError");
    glue::Ref format = glue::str("Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))");
    glue::Ref values = glue::check(Py_BuildValue("(iiiis)", checksum, layout_checksum, sha1_checksum,
                                                 md5_checksum, member_names));
    glue::Ref message = glue::check(PyUnicode_Format(format.get(), values.get()));
    PyErr_SetObject(pickle_error.get(), message.get());
    throw glue::error_already_set();
}

constexpr auto unpickle_signature =
    glue::signature("__unpickle_AsyncQueue", glue::arg<glue::Object>("__type"), glue::arg<glue::Long>("__checksum"),
                    glue::arg<glue::ExactTuple>("__state"));

glue::Ref unpickle(glue::Ref type, std::int32_t checksum, glue::Ref state) {
    check_checksum(checksum);
    auto* own_type = reinterpret_cast<PyObject*>(module_state().async_queue.get());
    glue::Ref self = glue::call_method(own_type, "__new__", type.get());
    if (!state.is_none()) apply_state(self.get(), state.get());
    return self;
}

constexpr auto functions = glue::callables(glue::function<unpickle_signature, unpickle>());

}  // namespace

glue::Ref async_queue_reduce(PyObject* self) { return reduce_queue(self); }

void async_queue_setstate(PyObject* self, PyObject* state) {
    if (state == Py_None)
        glue::raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
    glue::expect_exact_or_none(state, &PyTuple_Type);
    apply_state(self, state);
}

void add_async_queue_unpickle(PyObject* module) { glue::add_functions<functions>(module); }

}  // namespace dravel
