// Coroutines written as C++20 coroutines, seen by Python as coroutine objects.
//
// A body is a C++ coroutine returning `glue::Coroutine`; it awaits Python
// awaitables with `co_await glue::await(obj)` (yield-from semantics: values
// the awaitable yields pass out to whoever drives the coroutine, values and
// exceptions sent in pass down to it) and ends with `co_return ref`.
//
//   glue::Coroutine pop_body(glue::Ref queue) {
//       glue::Ref message = co_await glue::await(glue::call_method(queue.get(), "get"));
//       co_return message;
//   }
//   glue::Ref coroutine = glue::awaitable(pop_body(queue), "Reader.pop");
//
// The coroutine object behaves as an `async def` one: asyncio accepts it,
// tasks drive it, and `send`, `throw` and `close` keep its protocol.
// coroutine_method.hpp makes methods of classes from bodies.
#pragma once

#include "convert.hpp"
#include "errors.hpp"


#include <coroutine>
#include <utility>
#include <vector>
namespace glue {

// A Python exception taken out of the interpreter's error indicator: one
// exception object, its traceback attached.
class PendingError {
public:
    // Takes the pending exception (if any) out of the error indicator.
    static PendingError fetch() noexcept {
        PendingError error;
        error.exception_ = Ref::steal(compat::take_raised_exception());
        return error;
    }

    explicit operator bool() const noexcept { return bool(exception_); }
    bool matches(PyObject* exception_type) const noexcept {
        return exception_ && PyErr_GivenExceptionMatches(exception_.get(), exception_type);
    }
    PyObject* type() const noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())); }
    PyObject* value() const noexcept { return exception_.get(); }
    Ref traceback() const noexcept { return Ref::steal(PyException_GetTraceback(exception_.get())); }

    // Puts the exception back into the error indicator.
    void restore() noexcept { compat::set_raised_exception(exception_.release()); }
    [[noreturn]] void rethrow() {
        restore();
        throw error_already_set();
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(exception_.get());
        return 0;
    }

private:
    Ref exception_;
};

class CoroutinePromise;
using CoroutineHandle = std::coroutine_handle<CoroutinePromise>;

// The C++ side of one coroutine object. It owns everything the cycle
// collector must see: the body's parameters, the iterator being awaited, the
// value to hand out or in, and the exception on its way through.
class CoroutinePromise {
public:
    // Receives the frame's own copies of the body's parameters; the Python
    // references among them are traversed through these pointers.
    template <class... Params>
    explicit CoroutinePromise(const Params&... params) {
        (keep(params), ...);
    }

    // Frames live in the interpreter's allocator; the GIL is always held.
    static void* operator new(std::size_t size) {
        void* frame = PyObject_Malloc(size);
        if (frame == nullptr) throw std::bad_alloc();
        return frame;
    }
    static void operator delete(void* frame) noexcept { PyObject_Free(frame); }

    class Coroutine get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Ref value) noexcept { returned = std::move(value); }
    void unhandled_exception() noexcept {
        try {
            throw;
        } catch (...) {
            translate_current_exception();
        }
        failure = PendingError::fetch();
    }

    int traverse(visitproc visit, void* arg) const {
        for (const Ref* param : params) Py_VISIT(param->get());
        Py_VISIT(awaited.get());
        Py_VISIT(yielded.get());
        Py_VISIT(received.get());
        Py_VISIT(returned.get());
        if (int status = received_error.traverse(visit, arg)) return status;
        return failure.traverse(visit, arg);
    }

    std::vector<const Ref*> params;  // the frame's parameters
    Ref awaited;               // iterator of the awaitable the body waits on
    Ref yielded;               // value the awaited iterator yielded, to pass out
    Ref received;              // result of the awaited iterator, for the body
    PendingError received_error;  // exception of the awaited iterator, for the body
    Ref returned;              // the body's result
    PendingError failure;      // the exception that ended the body

private:
    void keep(const Ref& param) { params.push_back(&param); }
    template <class Other>
    void keep(const Other&) {}
};

// What a body returns; `CoroutineMethod` turns it into a Python coroutine object.
class Coroutine {
public:
    using promise_type = CoroutinePromise;

    explicit Coroutine(CoroutineHandle handle) noexcept : handle_(handle) {}
    Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (handle_) handle_.destroy();
    }

    CoroutineHandle release() noexcept { return std::exchange(handle_, {}); }

private:
    CoroutineHandle handle_;
};

inline Coroutine CoroutinePromise::get_return_object() noexcept {
    return Coroutine(CoroutineHandle::from_promise(*this));
}

namespace detail {

// The iterator that `await awaitable` drives, as the interpreter obtains it.
inline Ref await_iterator(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable)) return Ref::borrow(awaitable);
    PyAsyncMethods* async = Py_TYPE(awaitable)->tp_as_async;
    if (async == nullptr || async->am_await == nullptr)
        raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(awaitable)->tp_name);
    Ref iterator = check(async->am_await(awaitable));
    if (PyCoro_CheckExact(iterator.get()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.get()))
        raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.get())->tp_name);
    return iterator;
}

}  // namespace detail

// `co_await glue::await(obj)` inside a body: the result of `await obj`, or the
// exception it raised thrown as `error_already_set`.
class Await {
public:
    explicit Await(Ref awaitable) : awaitable_(std::move(awaitable)) {}

    // The first send happens here: an awaitable that completes at once never
    // suspends the body.
    bool await_ready() {
        try {
            iterator_ = detail::await_iterator(awaitable_.get());
        } catch (const error_already_set&) {
            error_ = PendingError::fetch();
            return true;
        }
        awaitable_.reset();  // the iterator keeps what it needs
        PyObject* value = nullptr;
        switch (PyIter_Send(iterator_.get(), Py_None, &value)) {
            case PYGEN_RETURN:
                result_ = Ref::steal(value);
                return true;
            case PYGEN_ERROR:
                error_ = PendingError::fetch();
                return true;
            case PYGEN_NEXT:
                yielded_ = Ref::steal(value);
                return false;
        }
        return true;
    }

    void await_suspend(CoroutineHandle handle) noexcept {
        promise_ = &handle.promise();
        promise_->awaited = std::move(iterator_);
        promise_->yielded = std::move(yielded_);
    }

    Ref await_resume() {
        if (promise_ != nullptr) {
            result_ = std::move(promise_->received);
            error_ = std::move(promise_->received_error);
        }
        if (error_) error_.rethrow();
        return std::move(result_);
    }

private:
    Ref awaitable_;
    Ref iterator_;
    Ref yielded_;
    Ref result_;
    PendingError error_;
    CoroutinePromise* promise_ = nullptr;
};

inline Await await(Ref awaitable) { return Await(std::move(awaitable)); }

// `async with manager:` inside a body, written out so the exception of the
// block reaches `__aexit__` (g++ refuses `co_await` inside a catch handler):
//
//   glue::AsyncWith with(cond);
//   co_await with.enter();
//   glue::PendingError error;
//   try { co_await glue::await(glue::call_method(cond, "wait")); }
//   catch (const glue::error_already_set&) { error = glue::PendingError::fetch(); }
//   co_await with.exit(std::move(error));  // rethrows unless __aexit__ suppressed it
class AsyncWith {
public:
    explicit AsyncWith(PyObject* manager)
        : enter_(getattr(reinterpret_cast<PyObject*>(Py_TYPE(manager)), "__aenter__")),
          exit_(getattr(reinterpret_cast<PyObject*>(Py_TYPE(manager)), "__aexit__")),
          manager_(Ref::borrow(manager)) {}

    Await enter() const { return await(call(enter_.get(), manager_.get())); }

    class Exit : public Await {
    public:
        Exit(Ref awaitable, PendingError error) : Await(std::move(awaitable)), error_(std::move(error)) {}
        void await_resume() {
            Ref suppress = Await::await_resume();
            if (error_ && !to_bool(suppress.get())) error_.rethrow();
        }

    private:
        PendingError error_;
    };

    Exit exit(PendingError error) const {
        PyObject* none = Py_None;
        Ref traceback = error ? error.traceback() : Ref();
        Ref awaitable = call(exit_.get(), manager_.get(), error ? error.type() : none, error ? error.value() : none,
                             traceback ? traceback.get() : none);
        return Exit(std::move(awaitable), std::move(error));
    }

private:
    Ref enter_, exit_, manager_;
};

namespace detail {

// The Python coroutine object around one body.
struct CoroutineObject {
    PyObject_HEAD
    CoroutineHandle handle;  // null once the body has finished and its frame is gone
    bool started;
    bool running;  // a send, throw or close is under way: the body or what it awaits runs
    PyObject* name;
    PyObject* qualname;
};

inline CoroutinePromise& promise_of(CoroutineObject* self) { return self->handle.promise(); }

inline void destroy_frame(CoroutineObject* self) noexcept {
    if (self->handle) std::exchange(self->handle, {}).destroy();
}

// A StopIteration that ends a body would read as its return; like `async
// def`, the coroutine raises RuntimeError instead, with the StopIteration as
// its context.
inline PendingError replaced_stop_iteration(PendingError stop) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PendingError replacement = PendingError::fetch();
    PyException_SetContext(replacement.value(), Py_NewRef(stop.value()));
    return replacement;
}

// Puts the exception that ended a body into the error indicator. Kept out
// of line, so that resuming a body stays small enough to inline.
[[gnu::cold, gnu::noinline]] inline void raise_failure(PendingError failure) {
    if (failure.matches(PyExc_StopIteration)) failure = replaced_stop_iteration(std::move(failure));
    failure.restore();
}

// The value of a pending StopIteration, taken out of the error indicator
// (None when nothing is pending); null with any other error left pending.
[[gnu::cold, gnu::noinline]] inline PyObject* take_stop_iteration_value() {
    if (!PyErr_Occurred()) return Py_NewRef(Py_None);
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PendingError stop = PendingError::fetch();
    return PyObject_GetAttrString(stop.value(), "value");
}

// Runs the body until it suspends on an awaitable or ends. Inlined into
// each way of driving the coroutine: it is the step every await takes.
[[gnu::always_inline]] inline PySendResult resume_body(CoroutineObject* self, PyObject** result) {
    self->started = true;
    self->handle.resume();
    CoroutinePromise& promise = promise_of(self);
    if (!self->handle.done()) {
        *result = promise.yielded.release();
        return PYGEN_NEXT;
    }
    if (promise.failure) {
        PendingError failure = std::move(promise.failure);
        destroy_frame(self);
        raise_failure(std::move(failure));
        *result = nullptr;
        return PYGEN_ERROR;
    }
    Ref returned = std::move(promise.returned);
    destroy_frame(self);
    *result = returned ? returned.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Hands the outcome of the awaited iterator to the body, or passes out what
// it yielded.
inline PySendResult continue_after(CoroutineObject* self, PySendResult step, PyObject* value,
                                   PyObject** result) {
    CoroutinePromise& promise = promise_of(self);
    if (step == PYGEN_NEXT) {
        *result = value;
        return PYGEN_NEXT;
    }
    promise.awaited.reset();
    if (step == PYGEN_RETURN)
        promise.received = Ref::steal(value);
    else
        promise.received_error = PendingError::fetch();
    return resume_body(self, result);
}

// Marks the coroutine as running while a send, throw or close drives it.
// Code that runs meanwhile (the body, the iterator it awaits, callbacks of
// either) may reach the coroutine object again; resuming a body that is not
// suspended, or destroying its frame under it, must then be refused.
class Running {
public:
    explicit Running(CoroutineObject* self) noexcept : self_(self) { self_->running = true; }
    ~Running() { self_->running = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    CoroutineObject* self_;
};

inline bool refuse_running(CoroutineObject* self) {
    if (!self->running) return false;
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
}

inline bool refuse_finished(CoroutineObject* self) {
    if (self->handle) return false;
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return true;
}

inline PySendResult send(CoroutineObject* self, PyObject* value, PyObject** result) {
    *result = nullptr;
    if (refuse_running(self) || refuse_finished(self)) return PYGEN_ERROR;
    if (Py_EnterRecursiveCall(" in coroutine")) return PYGEN_ERROR;
    Running running(self);
    PySendResult step;
    CoroutinePromise& promise = promise_of(self);
    if (promise.awaited) {
        // The iterator may run code that drops the promise's reference.
        Ref awaited = promise.awaited;
        PyObject* inner = nullptr;
        PySendResult inner_step = PyIter_Send(awaited.get(), value, &inner);
        step = continue_after(self, inner_step, inner, result);
    } else if (!self->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        step = PYGEN_ERROR;
    } else {
        step = resume_body(self, result);
    }
    Py_LeaveRecursiveCall();
    return step;
}

// Raises the pending exception into the body at the await where it waits.
inline PySendResult throw_into_body(CoroutineObject* self, PyObject** result) {
    CoroutinePromise& promise = promise_of(self);
    promise.awaited.reset();
    promise.received_error = PendingError::fetch();
    return resume_body(self, result);
}

// Closes the awaited iterator, if it can be closed; -1 with its error pending.
inline int close_iterator(PyObject* iterator) {
    Ref method = Ref::steal(PyObject_GetAttrString(iterator, "close"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref result = Ref::steal(PyObject_CallNoArgs(method.get()));
    return result ? 0 : -1;
}

// `throw` with the exception already in the error indicator: it goes to the
// awaited iterator's `throw` (GeneratorExit closes the iterator instead), or
// to the body itself when nothing is awaited.
// A running coroutine refuses it with ValueError instead.
inline PySendResult throw_pending(CoroutineObject* self, PyObject** result) {
    *result = nullptr;
    if (refuse_running(self)) return PYGEN_ERROR;
    if (!self->handle) return PYGEN_ERROR;
    if (!self->started) {
        destroy_frame(self);
        return PYGEN_ERROR;
    }
    Running running(self);
    CoroutinePromise& promise = promise_of(self);
    if (!promise.awaited) return throw_into_body(self, result);
    // The iterator may run code that drops the promise's reference.
    Ref awaited = promise.awaited;
    PendingError thrown = PendingError::fetch();
    if (thrown.matches(PyExc_GeneratorExit)) {
        if (close_iterator(awaited.get()) == 0) thrown.restore();
        return throw_into_body(self, result);
    }
    Ref method = Ref::steal(PyObject_GetAttrString(awaited.get(), "throw"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return throw_into_body(self, result);
        PyErr_Clear();
        thrown.restore();
        return throw_into_body(self, result);
    }
    // The exception alone, its traceback attached: the three-argument form
    // is deprecated from 3.12 on.
    PyObject* value = PyObject_CallOneArg(method.get(), thrown.value());
    if (value != nullptr) {
        *result = value;
        return PYGEN_NEXT;
    }
    if (PyObject* returned = take_stop_iteration_value()) return continue_after(self, PYGEN_RETURN, returned, result);
    return continue_after(self, PYGEN_ERROR, nullptr, result);
}

// The Python-level result of a step: the yielded value, StopIteration(value) or the error.
inline PyObject* step_result(PySendResult step, PyObject* value) {
    if (step == PYGEN_NEXT) return value;
    if (step == PYGEN_RETURN) {
        // Raised as an instance, so that a tuple or an exception returned
        // arrives whole as its `value`.
        Ref returned = Ref::steal(value);
        Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, returned.get()));
        if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

inline PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult step = send(reinterpret_cast<CoroutineObject*>(self), value, &result);
    return step_result(step, result);
}

inline PyObject* coroutine_next(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult step = send(reinterpret_cast<CoroutineObject*>(self), Py_None, &result);
    if (step == PYGEN_RETURN && result == Py_None) {
        Py_DECREF(result);
        return nullptr;  // exhausted without a value: no StopIteration needed
    }
    return step_result(step, result);
}

inline PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return send(reinterpret_cast<CoroutineObject*>(self), value, result);
}

inline PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    PyObject* traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(type))), Py_NewRef(type), Py_XNewRef(traceback));
    } else if (PyExceptionClass_Check(type)) {
        PyErr_Restore(Py_NewRef(type), Py_XNewRef(value), Py_XNewRef(traceback));
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    auto* coroutine = reinterpret_cast<CoroutineObject*>(self);
    if (Py_EnterRecursiveCall(" in coroutine")) return nullptr;
    PyObject* result = nullptr;
    PySendResult step = throw_pending(coroutine, &result);
    Py_LeaveRecursiveCall();
    return step_result(step, result);
}

// Ends a suspended body by raising GeneratorExit at its await.
inline int close(CoroutineObject* self) {
    if (refuse_running(self)) return -1;
    if (!self->handle) return 0;
    if (!self->started) {
        destroy_frame(self);
        return 0;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* result = nullptr;
    PySendResult step = throw_pending(self, &result);
    if (step == PYGEN_NEXT) {
        Py_DECREF(result);
        destroy_frame(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (step == PYGEN_RETURN) {
        Py_DECREF(result);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

inline PyObject* coroutine_close(PyObject* self, PyObject*) {
    return close(reinterpret_cast<CoroutineObject*>(self)) < 0 ? nullptr : Py_NewRef(Py_None);
}

inline PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

// Like an `async def` coroutine: warns when it was never awaited, and closes
// a body left waiting.
inline void coroutine_finalize(PyObject* self) {
    auto* coroutine = reinterpret_cast<CoroutineObject*>(self);
    if (!coroutine->handle) return;
    SavedError saved;
    if (!coroutine->started) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", coroutine->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(coroutine);
        return;
    }
    if (close(coroutine) < 0) PyErr_WriteUnraisable(self);
}

inline int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* coroutine = reinterpret_cast<CoroutineObject*>(self);
    Py_VISIT(Py_TYPE(self));
    if (coroutine->handle) return promise_of(coroutine).traverse(visit, arg);
    return 0;
}

inline int coroutine_clear(PyObject* self) {
    destroy_frame(reinterpret_cast<CoroutineObject*>(self));
    return 0;
}

inline void coroutine_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* coroutine = reinterpret_cast<CoroutineObject*>(self);
    destroy_frame(coroutine);
    Py_CLEAR(coroutine->name);
    Py_CLEAR(coroutine->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* coroutine_repr(PyObject* self) {
    auto* coroutine = reinterpret_cast<CoroutineObject*>(self);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", coroutine->qualname, self);
}

inline PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyMemberDef coroutine_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(CoroutineObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(CoroutineObject, qualname), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_next)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {0, nullptr},
};


inline PyTypeObject* made_coroutine_type = nullptr;

// Makes the class of the coroutine objects and registers it with
// collections.abc.Coroutine.
[[gnu::noinline]] inline PyTypeObject* make_coroutine_type() {
    static PyType_Spec spec = {"tarsk.coroutine", sizeof(CoroutineObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               coroutine_slots};
    Ref created = check(PyType_FromSpec(&spec));
    Ref abstract_coroutine = getattr(import("collections.abc").get(), "Coroutine");
    call_method(abstract_coroutine.get(), "register", created.get());
    made_coroutine_type = reinterpret_cast<PyTypeObject*>(created.release());
    return made_coroutine_type;
}

// The class of the coroutine objects, made on first use (once per process).
inline PyTypeObject* coroutine_type() {
    return made_coroutine_type != nullptr ? made_coroutine_type : make_coroutine_type();
}

inline Ref wrap_body(Coroutine body, PyObject* name, PyObject* qualname) {
    auto* object = PyObject_GC_New(CoroutineObject, coroutine_type());
    if (object == nullptr) throw error_already_set();
    object->handle = body.release();
    object->started = false;
    object->running = false;
    object->name = Py_NewRef(name);
    object->qualname = Py_NewRef(qualname);
    PyObject_GC_Track(object);
    return Ref::steal(reinterpret_cast<PyObject*>(object));
}

}  // namespace detail

// A body run as a coroutine object of its own, to be awaited by another body:
// a part that several bodies share reads as one step of each.
//
//   co_await glue::await(glue::awaitable(wait_for_item(queue), "Queue.wait_for_item"));
inline Ref awaitable(Coroutine body, const char* qualname) {
    Ref name = str(qualname);
    return detail::wrap_body(std::move(body), name.get(), name.get());
}

}  // namespace glue
