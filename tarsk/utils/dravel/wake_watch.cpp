#include "wake_watch.hpp"

#include "async_support.hpp"
#include "wake_channel.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace dravel {
namespace {

// The waiter: what the reader awaits while its queue is empty, and the state
// of the watch behind it. Its task sees an asyncio future: it registers its
// wake-up callback with add_done_callback and cancels through cancel.
struct WakeWaiterObject {
    PyObject_HEAD
    PyObject* loop;
    int fd;             // the wake-up socket's handle
    bool watched;       // registered with loop.add_reader
    bool waiting;       // the reader awaits the next datagram
    bool cancelled;     // the last wait was cancelled
    bool blocking;      // `_asyncio_future_blocking`
    bool timer_armed;   // a call_later of on_timeout is pending
    long pending;       // datagrams that arrived while the reader did not wait
    PyObject* wakeup;   // the awaiting task's done callback, or null
    PyObject* context;  // the context to run it in, or null
    PyObject* error;    // the exception of a failed receive, or null
};

WakeWaiterObject* waiter_of(PyObject* self) { return reinterpret_cast<WakeWaiterObject*>(self); }

// Takes one datagram from the socket: 1, or 0 when none waits, or -1 after a
// failed receive, whose exception the waiter keeps for the reader.
int receive_one(WakeWaiterObject* waiter) {
    for (;;) {
        char buffer[16];
        // read() takes a datagram of a socket and an eventfd's count alike.
        if (read(waiter->fd, buffer, sizeof buffer) >= 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        PyErr_SetFromErrno(PyExc_OSError);
        replace_field(waiter->error, glue::take_pending_exception());
        return -1;
    }
}

void stop_watching(WakeWaiterObject* waiter) {
    if (!waiter->watched) return;
    waiter->watched = false;
    glue::Ref fd = glue::check(PyLong_FromLong(waiter->fd));
    glue::call_method(waiter->loop, "remove_reader", fd.get());
}

// loop.call_soon(callback, waiter, context=context)
void schedule(PyObject* loop, PyObject* callback, PyObject* waiter, PyObject* context) {
    if (context == nullptr) {
        glue::call_method(loop, "call_soon", callback, waiter);
        return;
    }
    glue::Ref keywords = glue::check(Py_BuildValue("(s)", "context"));
    PyObject* argv[] = {loop, callback, waiter, context};
    PyObject* name = module_state().call_soon.get();
    glue::check(PyObject_VectorcallMethod(name, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
}

// Ends the reader's wait. The task's callback runs now, in this loop turn,
// in the task's context, as the loop would run it one turn later.
void wake(PyObject* self) {
    WakeWaiterObject* waiter = waiter_of(self);
    waiter->waiting = false;
    glue::Ref callback = glue::Ref::steal(std::exchange(waiter->wakeup, nullptr));
    glue::Ref context = glue::Ref::steal(std::exchange(waiter->context, nullptr));
    if (!callback) return;
    if (!context) {
        glue::call(callback.get(), self);
        return;
    }
    glue::check_status(PyContext_Enter(context.get()));
    PyObject* outcome = PyObject_CallOneArg(callback.get(), self);
    {
        glue::SavedError pending;  // the callback's exception outlives the exit
        PyContext_Exit(context.get());
    }
    glue::check(outcome);
}

// The loop's callback for a readable socket. It takes one datagram; the loop
// calls again while more wait.
PyObject* on_readable(PyObject* self, PyObject*) noexcept {
    return glue::guarded([&] {
        WakeWaiterObject* waiter = waiter_of(self);
        int received = receive_one(waiter);
        if (received < 0) stop_watching(waiter);  // the socket would stay readable
        if (received == 0) return glue::none();
        if (waiter->waiting) {
            wake(self);
        } else if (received > 0) {
            ++waiter->pending;
        }
        return glue::none();
    });
}

PyMethodDef on_readable_def = {"_on_readable", on_readable, METH_NOARGS, nullptr};

// The loop's callback after the longest sleep: ends a wait that no datagram
// ended, so that the reader looks at its queue even when a wake-up could not
// be sent.
PyObject* on_timeout(PyObject* self, PyObject*) noexcept {
    return glue::guarded([&] {
        WakeWaiterObject* waiter = waiter_of(self);
        waiter->timer_armed = false;
        if (waiter->waiting) wake(self);
        return glue::none();
    });
}

PyMethodDef on_timeout_def = {"_on_timeout", on_timeout, METH_NOARGS, nullptr};

// One pending timer per waiter at most, however often the reader waits.
void arm_timer(PyObject* self) {
    WakeWaiterObject* waiter = waiter_of(self);
    if (waiter->timer_armed) return;
    glue::Ref callback = glue::check(PyCFunction_New(&on_timeout_def, self));
    glue::Ref delay = glue::check(PyFloat_FromDouble(longest_sleep_ms / 1000.0));
    glue::call_method(waiter->loop, "call_later", delay.get(), callback.get());
    waiter->timer_armed = true;
}

[[noreturn]] void raise_outcome(WakeWaiterObject* waiter) {
    if (waiter->cancelled) {
        PyErr_SetNone(asyncio_attribute("CancelledError").get());
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(waiter->error)), waiter->error);
    }
    throw glue::error_already_set();
}

// --- the future-like interface ------------------------------------------------

glue::Ref get_loop(PyObject* self) { return glue::Ref::borrow(waiter_of(self)->loop); }

glue::Ref done(PyObject* self) { return glue::boolean(!waiter_of(self)->waiting); }

glue::Ref cancelled(PyObject* self) { return glue::boolean(waiter_of(self)->cancelled); }

void result(PyObject* self) {
    WakeWaiterObject* waiter = waiter_of(self);
    if (waiter->waiting) {
        PyErr_SetString(asyncio_attribute("InvalidStateError").get(), "Result is not set.");
        throw glue::error_already_set();
    }
    if (waiter->cancelled || waiter->error != nullptr) raise_outcome(waiter);
}

constexpr auto add_done_callback_signature =
    glue::signature("add_done_callback", glue::arg<glue::Object>("fn"),
                    glue::arg<glue::Object>("context", glue::ObjectDefault::none()));

void add_done_callback(PyObject* self, glue::Ref callback, glue::Ref context) {
    WakeWaiterObject* waiter = waiter_of(self);
    PyObject* run_in = context.is_none() ? nullptr : context.get();
    if (!waiter->waiting) {
        schedule(waiter->loop, callback.get(), self, run_in);
    } else if (waiter->wakeup != nullptr) {
        glue::raise(PyExc_RuntimeError, "a wake-up waiter takes one callback");
    } else {
        replace_field(waiter->wakeup, std::move(callback));
        replace_field(waiter->context, run_in != nullptr ? std::move(context) : glue::Ref());
    }
}

glue::Ref remove_done_callback(PyObject* self, PyObject* callback) {
    WakeWaiterObject* waiter = waiter_of(self);
    if (waiter->wakeup == nullptr || waiter->wakeup != callback) return glue::check(PyLong_FromLong(0));
    replace_field(waiter->wakeup, glue::Ref());
    replace_field(waiter->context, glue::Ref());
    return glue::check(PyLong_FromLong(1));
}

constexpr auto cancel_signature =
    glue::signature("cancel", glue::arg<glue::Object>("msg", glue::ObjectDefault::none()));

glue::Ref cancel(PyObject* self, const glue::Ref&) {
    WakeWaiterObject* waiter = waiter_of(self);
    if (!waiter->waiting) return glue::boolean(false);
    waiter->waiting = false;
    waiter->cancelled = true;
    glue::Ref callback = glue::Ref::steal(std::exchange(waiter->wakeup, nullptr));
    glue::Ref context = glue::Ref::steal(std::exchange(waiter->context, nullptr));
    if (callback) schedule(waiter->loop, callback.get(), self, context.get());
    return glue::boolean(true);
}

PyObject* get_blocking(PyObject* self, void*) noexcept { return PyBool_FromLong(waiter_of(self)->blocking); }

int set_blocking(PyObject* self, PyObject* value, void*) noexcept {
    return glue::guarded([&] {
        if (value == nullptr) glue::refuse_delete();
        waiter_of(self)->blocking = glue::to_bool(value);
        return 0;
    });
}

// `await waiter`: yields the waiter to the task while the reader waits, then
// ends with None, or raises what ended the wait.
PyObject* await_self(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* next_step(PyObject* self) noexcept {
    return glue::guarded_or<PyObject*>(nullptr, [&]() -> PyObject* {
        WakeWaiterObject* waiter = waiter_of(self);
        if (waiter->waiting) {
            waiter->blocking = true;
            return Py_NewRef(self);
        }
        if (waiter->cancelled || waiter->error != nullptr) raise_outcome(waiter);
        return nullptr;  // finished, no StopIteration needed
    });
}

struct WakeWaiterClass {
    using Object = WakeWaiterObject;
    static constexpr const char* name = "tarsk.utils.dravel.dravel._WakeWaiter";
    static constexpr const char* doc = nullptr;
    static constexpr unsigned flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    static constexpr auto owned = glue::fields(
        glue::nullable_field<&WakeWaiterObject::loop>, glue::nullable_field<&WakeWaiterObject::wakeup>,
        glue::nullable_field<&WakeWaiterObject::context>, glue::nullable_field<&WakeWaiterObject::error>);

    static constexpr auto methods = glue::callables(
        glue::method<get_loop>("get_loop", glue::undocumented), glue::method<done>("done", glue::undocumented),
        glue::method<cancelled>("cancelled", glue::undocumented), glue::method<result>("result", glue::undocumented),
        glue::method<add_done_callback_signature, add_done_callback>(glue::undocumented),
        glue::method<remove_done_callback>("remove_done_callback", glue::one_arg("fn"), glue::undocumented),
        glue::method<cancel_signature, cancel>(glue::undocumented));

    static constexpr auto properties =
        glue::properties(PyGetSetDef{"_asyncio_future_blocking", get_blocking, set_blocking, nullptr, nullptr});

    static inline const std::array<PyType_Slot, 3> slots = {{
        {Py_am_await, reinterpret_cast<void*>(await_self)},
        {Py_tp_iter, reinterpret_cast<void*>(await_self)},
        {Py_tp_iternext, reinterpret_cast<void*>(next_step)},
    }};
};

long fileno_of(PyObject* sock) {
    glue::Ref fileno = glue::call_method(sock, "fileno");
    long fd = PyLong_AsLong(fileno.get());
    if (fd == -1 && PyErr_Occurred()) throw glue::error_already_set();
    return fd;
}

// A waiter watching `fd` on `loop`: false when the loop has no add_reader.
bool start_watching(glue::Ref& waiter_ref, PyObject* loop, long fd) {
    if (fd < 0) {
        errno = EBADF;
        PyErr_SetFromErrno(PyExc_OSError);
        throw glue::error_already_set();
    }
    waiter_ref = glue::new_instance<WakeWaiterClass>(module_state().wake_waiter.get());
    WakeWaiterObject* waiter = waiter_of(waiter_ref.get());
    replace_field(waiter->loop, glue::Ref::borrow(loop));
    waiter->fd = static_cast<int>(fd);
    glue::Ref callback = glue::check(PyCFunction_New(&on_readable_def, waiter_ref.get()));
    glue::Ref fd_object = glue::check(PyLong_FromLong(fd));
    glue::Ref added = glue::Ref::steal(
        PyObject_CallMethod(loop, "add_reader", "OO", fd_object.get(), callback.get()));
    if (!added) {
        if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) throw glue::error_already_set();
        PyErr_Clear();
        waiter_ref.reset();
        return false;
    }
    waiter->watched = true;
    return true;
}

glue::Ref receive_wakeup(PyObject* loop, PyObject* sock) {
    glue::Ref one = glue::check(PyLong_FromLong(1));
    return glue::call_method(loop, "sock_recv", sock, one.get());
}

}  // namespace

glue::Ref make_wake_waiter_class(PyObject* module) { return glue::make_class<WakeWaiterClass>(module); }

glue::Ref WakeWatch::next_wait() {
    if (!through_sock_recv_ && !waiter_) {
        long fd = event_fd_ >= 0 ? event_fd_ : fileno_of(sock_.get());
        through_sock_recv_ = !start_watching(waiter_, loop_.get(), fd);
    }
    if (through_sock_recv_) {
        if (event_fd_ >= 0) glue::raise(PyExc_RuntimeError, "wake_channel 'eventfd' needs a loop with add_reader");
        return receive_wakeup(loop_.get(), sock_.get());
    }
    WakeWaiterObject* waiter = waiter_of(waiter_.get());
    if (waiter->error != nullptr) return waiter_;  // awaiting it raises the error
    if (waiter->pending > 0) {
        --waiter->pending;
        return {};
    }
    int received = receive_one(waiter);
    if (received < 0) {
        stop_watching(waiter);
        return waiter_;
    }
    if (received > 0) return {};
    waiter->waiting = true;
    waiter->cancelled = false;
    arm_timer(waiter_.get());
    return waiter_;
}

WakeWatch::~WakeWatch() {
    if (waiter_) {
        glue::SavedError saved;
        try {
            stop_watching(waiter_of(waiter_.get()));
        } catch (...) {
            PyErr_Clear();  // the loop may be closed by now
        }
    }
    // Only once the loop no longer watches its number.
    if (event_fd_ >= 0) close(event_fd_);
}

}  // namespace dravel
