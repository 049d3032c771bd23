// The coroutine methods of AsyncQueue: the three pushes, pop, the dispatch
// loop and shutdown.
#include "async_queue.hpp"

#include "async_support.hpp"
#include "conversions.hpp"
#include "slot_queue.hpp"

#include <glue/coroutine_method.hpp>

namespace dravel {
namespace {

// --- messages: a Python value seen as bytes that stay valid while it lives ---

// A simple buffer export of the value, released when the message goes.
class BufferMessage {
public:
    explicit BufferMessage(PyObject* value) {
        if (buf_to_cbuf(value, &view_, &data_, &size_) < 0) throw glue::error_already_set();
    }
    ~BufferMessage() {
        if (view_.obj != nullptr) PyBuffer_Release(&view_);
    }
    BufferMessage(const BufferMessage&) = delete;
    BufferMessage& operator=(const BufferMessage&) = delete;

    char const* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    Py_buffer view_{};
    char const* data_ = nullptr;
    std::size_t size_ = 0;
};

// The bytes object `bytes(value)`, held until the message goes.
class ObjectMessage {
public:
    explicit ObjectMessage(PyObject* value) {
        PyObject* holder = nullptr;
        if (obj_to_cbuf(value, &holder, &data_, &size_) < 0) throw glue::error_already_set();
        holder_ = glue::Ref::steal(holder);
    }

    char const* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    glue::Ref holder_;
    char const* data_ = nullptr;
    std::size_t size_ = 0;
};

// The UTF-8 form of a str, owned by the string (a parameter of the push).
class StrMessage {
public:
    explicit StrMessage(PyObject* value) {
        if (str_to_cbuf(value, &data_, &size_) < 0) throw glue::error_already_set();
    }

    char const* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char const* data_ = nullptr;
    std::size_t size_ = 0;
};

// --- the slot queue --------------------------------------------------------

PyObject* slot_queue_of(AsyncQueueObject* queue) {
    if (queue->q == Py_None) glue::raise(PyExc_RuntimeError, "AsyncQueue.__init__() has not been called");
    return queue->q;
}

// Pushes that found the queue full wait on futures of the loop until a
// consumer has taken a record.
glue::Ref room_for_push(AsyncQueueObject* queue) {
    glue::Ref loop = glue::call(asyncio_attribute("get_running_loop").get());
    glue::Ref future = glue::call_method(loop.get(), "create_future");
    if (queue->state.room_waiters == Py_None) replace_field(queue->state.room_waiters, glue::check(PyList_New(0)));
    glue::check_status(PyList_Append(queue->state.room_waiters, future.get()));
    return future;
}

// A take has made room. A woken push that still finds none waits again.
void wake_waiting_pushes(AsyncQueueObject* queue) noexcept {
    if (queue->state.room_waiters == Py_None) return;
    glue::Ref waiters = glue::Ref::borrow(queue->state.room_waiters);
    replace_field(queue->state.room_waiters, glue::none());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(waiters.get()); ++i) {
        PyObject* future = PyList_GET_ITEM(waiters.get(), i);
        glue::guarded([&] {
            // A cancelled push leaves its future done.
            if (glue::to_bool(glue::call_method(future, "done").get())) return;
            glue::call_method(future, "set_result", Py_None);
        });
        if (PyErr_Occurred()) glue::report_unraisable("tarsk.utils.dravel.dravel.AsyncQueue");
    }
}

// The oldest message as a new bytes object, or an empty Ref when the queue
// is empty. Its record goes back to the slot queue as soon as it is copied,
// so the room it took is free at once, before the next take.
glue::Ref take_message(AsyncQueueObject* queue) {
    PyObject* slots = slot_queue_of(queue);
    char const* data = nullptr;
    std::size_t size = 0;
    if (queue_ops(slots).try_pop(slots, &data, &size) != tarsk::ringel::kDelivered) return {};
    glue::Ref message = glue::Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
    queue_ops(slots).release(slots);
    if (!message) throw glue::error_already_set();
    wake_waiting_pushes(queue);
    return message;
}

// --- shared steps ----------------------------------------------------------

// `async with cond: cond.<method>()`.
glue::Coroutine notify_body(glue::Ref cond, const char* method) {
    glue::AsyncWith with(cond.get());
    co_await with.enter();
    glue::PendingError error;
    try {
        glue::call_method(cond.get(), method);
    } catch (...) {
        error = handled_error();
    }
    co_await with.exit(std::move(error));
    co_return glue::none();
}

// Whether `cond.notify()` would wake a consumer: one of the futures the
// condition's waiters wait on is not done yet. A condition that does not
// show its waiters is always notified.
bool has_unwoken_waiter(PyObject* cond) {
    PyObject* found = PyObject_GetAttr(cond, module_state().waiters.get());
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw glue::error_already_set();
        PyErr_Clear();
        return true;
    }
    glue::Ref waiters = glue::Ref::steal(found);
    if (PyObject_Size(waiters.get()) == 0) return false;
    glue::Ref iterator = glue::check(PyObject_GetIter(waiters.get()));
    while (glue::Ref future = glue::Ref::steal(PyIter_Next(iterator.get()))) {
        if (!glue::to_bool(glue::call_method(future.get(), "done").get())) return true;
    }
    if (PyErr_Occurred()) throw glue::error_already_set();
    return false;
}

glue::Ref notify(AsyncQueueObject* queue, const char* method) {
    return glue::awaitable(notify_body(glue::Ref::borrow(queue->notify_cond), method), "AsyncQueue.notify");
}

// `async with cond: await cond.wait()`: a consumer that found the queue
// empty waits for the next push. The lock is never held across a suspension
// on the loop, so no push can come between the failed take and the wait.
glue::Coroutine wait_body(glue::Ref cond) {
    glue::AsyncWith with(cond.get());
    co_await with.enter();
    glue::PendingError error;
    try {
        co_await glue::await(glue::call_method(cond.get(), "wait"));
    } catch (...) {
        error = handled_error();
    }
    co_await with.exit(std::move(error));
    co_return glue::none();
}

glue::Ref wait_for_push(AsyncQueueObject* queue) {
    return glue::awaitable(wait_body(glue::Ref::borrow(queue->notify_cond)), "AsyncQueue.wait");
}

// --- the coroutine bodies --------------------------------------------------

// Stores the message and wakes one waiting consumer. A refused message is
// dropped silently, except that with block_on_full a full queue makes the
// push wait on the loop until a consumer has made room. When every waiting
// consumer has been woken already, notifying would change nothing, and the
// push skips it.
template <class Message>
glue::Coroutine push_body(glue::Ref self, glue::Ref msg) {
    AsyncQueueObject* queue = async_queue_of(self.get());
    Message message(msg.get());
    for (;;) {
        PyObject* slots = slot_queue_of(queue);
        int result = queue_ops(slots).push(slots, message.data(), message.size());
        if (result > 0) break;
        if (result != tarsk::ringel::kFull || !queue->state.block_on_full) co_return glue::none();
        co_await glue::await(room_for_push(queue));
    }
    if (has_unwoken_waiter(queue->notify_cond)) co_await glue::await(notify(queue, "notify"));
    co_return glue::none();
}

glue::Coroutine pop_body(glue::Ref self) {
    AsyncQueueObject* queue = async_queue_of(self.get());
    for (;;) {
        if (glue::Ref message = take_message(queue)) co_return message;
        co_await glue::await(wait_for_push(queue));
    }
}

// Awaits the callback (read afresh each time) with every message, for ever:
// only cancellation or an exception ends it.
glue::Coroutine dispatch_body(glue::Ref self) {
    AsyncQueueObject* queue = async_queue_of(self.get());
    for (;;) {
        if (glue::Ref message = take_message(queue)) {
            co_await glue::await(call_field(queue->callback, message.get()));
            continue;
        }
        co_await glue::await(wait_for_push(queue));
    }
}

// Wakes every waiter once and stops the dispatch task. Its cancellation is
// expected; any other exception that ended it is raised here.
glue::Coroutine shutdown_body(glue::Ref self) {
    AsyncQueueObject* queue = async_queue_of(self.get());
    co_await glue::await(notify(queue, "notify_all"));
    if (queue->task == Py_None) co_return glue::none();
    glue::Ref task = glue::Ref::borrow(queue->task);
    glue::call_method(task.get(), "cancel");
    glue::PendingError error;
    try {
        co_await glue::await(std::move(task));
    } catch (...) {
        error = handled_error();
    }
    if (error && !error.matches(asyncio_attribute("CancelledError").get())) error.rethrow();
    co_return glue::none();
}

// --- binding ---------------------------------------------------------------

constexpr auto push_buf_signature = glue::signature("push_buf", glue::arg<glue::Object>("msg"));
constexpr auto push_obj_signature = glue::signature("push_obj", glue::arg<glue::Object>("msg"));
constexpr auto push_str_signature = glue::signature("push_str", glue::arg<glue::Object>("msg"));
constexpr auto pop_signature = glue::signature("pop");
constexpr auto dispatch_signature = glue::signature("__dispatch");

// `shutdown(*excinfo)`: positional arguments (as `__aexit__` would pass)
// are accepted and ignored.
glue::Coroutine start_shutdown(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)
        glue::raise_unexpected_keyword("shutdown", PyTuple_GET_ITEM(kwnames, 0));
    return shutdown_body(glue::Ref::borrow(self));
}

}  // namespace

const std::array<glue::CoroutineCallable, 6> async_queue_coroutine_methods = glue::coroutine_methods(
    glue::coroutine_method<push_buf_signature, push_body<BufferMessage>>(),
    glue::coroutine_method<push_obj_signature, push_body<ObjectMessage>>(),
    glue::coroutine_method<push_str_signature, push_body<StrMessage>>(),
    glue::coroutine_method<pop_signature, pop_body>(), glue::coroutine_method<dispatch_signature, dispatch_body>(),
    glue::coroutine_method<start_shutdown>("shutdown", "*excinfo"));

}  // namespace dravel
