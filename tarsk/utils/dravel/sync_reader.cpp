// The reader routines of SyncDispatcher.
//
// A reader runs on its own native thread and holds the interpreter lock only
// while it takes or drops references and around each bytes creation plus
// callback call. Once the interpreter is finalising, a request for the lock
// ends the thread on the spot, unwinding its stack by force: the exit hook
// of the reader registry keeps that from happening to a reader, and as a
// second line no frame here is noexcept or catches everything, and Python
// references are held as plain pointers released explicitly with the lock,
// never by a destructor.
//
// Lifetime of the dispatcher: a detached reader owns a reference to it for
// its whole run (handed over by `setup`). An attached reader is joined by
// the dispatcher's finalisation before it is freed; when the dispatcher is
// deallocated on the reader's own thread instead (a callback dropped the
// last reference), the reader frees it as it ends. Either way the reader
// never writes the dispatcher's reference count per record, which would
// bounce the cache line that producers read the queue from.
#include "reader_registry.hpp"
#include "slot_queue.hpp"
#include "sync_dispatcher.hpp"
#include "wake_channel.hpp"

#include <glue/compat.hpp>
#include <glue/errors.hpp>

#include <cstdint>
#include <utility>

namespace dravel {
namespace {

bool interpreter_stopping() { return !Py_IsInitialized() || glue::compat::is_finalizing(); }

#define DRAVEL_READER_QUALNAME(routine) "tarsk.utils.dravel.dravel.SyncDispatcher._SyncDispatcher__" routine

// What each of the four routines pops with, and how it waits; `pop_more`
// takes the further records of a batch without waiting.
struct TryPop {
    static constexpr bool waits_on_socket = true;
    static constexpr bool releases = false;
    static constexpr const char* qualname = DRAVEL_READER_QUALNAME("try_pop");
    static int pop(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.try_pop(queue, data, size);
    }
    static int pop_more(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.try_pop(queue, data, size);
    }
};
struct TryPopVar {
    static constexpr bool waits_on_socket = true;
    static constexpr bool releases = false;
    static constexpr const char* qualname = DRAVEL_READER_QUALNAME("try_pop_var");
    static int pop(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.try_pop_var(queue, data, size);
    }
    static int pop_more(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.try_pop_var(queue, data, size);
    }
};
struct PopBlocking {
    static constexpr bool waits_on_socket = false;
    static constexpr bool releases = true;
    static constexpr const char* qualname = DRAVEL_READER_QUALNAME("pop");
    static int pop(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.pop_blocking(queue, data, size);
    }
    static int pop_more(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.try_pop(queue, data, size);
    }
};
struct PopVarBlocking {
    static constexpr bool waits_on_socket = false;
    static constexpr bool releases = false;
    static constexpr const char* qualname = DRAVEL_READER_QUALNAME("pop_var");
    static int pop(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.pop_var_blocking(queue, data, size);
    }
    static int pop_more(const QueueTable& ops, PyObject* queue, char const** data, std::size_t* size) {
        return ops.try_pop_var(queue, data, size);
    }
};

#undef DRAVEL_READER_QUALNAME

// What a reader holds while it runs.
struct ReaderSession {
    PyObject* self;
    SyncDispatcherObject* dispatcher;
    glue::Ref callback = {};
    glue::Ref queue = {};
    PlatformSocket wake_fd = invalid_socket;  // own handle of the wake-up socket
    glue::Ref own_reference = {};           // the reference a detached reader runs with
    bool coalesces = false;                 // producers wake it only when it is about to sleep
    bool event_channel = false;             // wake_fd is an eventfd, not a socket
    bool keeps_running = false;             // a callback that raises an Exception does not end it
    std::size_t batch_size = 0;             // the most messages in one call; 0: one bytes per call

    // Once the interpreter is gone, nothing may be released any more.
    void abandon() noexcept {
        callback.release();
        queue.release();
        own_reference.release();
    }
};

// With the GIL. Takes the reader's own references; false when the
// dispatcher gives it nothing to wait on (no queue, or no socket to sleep on).
bool begin(ReaderSession& session, bool waits_on_socket) {
    SyncDispatcherObject* dispatcher = session.dispatcher;
    session.own_reference = glue::Ref::steal(std::exchange(dispatcher->state.reader_reference, nullptr));
    session.callback = glue::Ref::borrow(dispatcher->callback);
    session.queue = glue::Ref::borrow(dispatcher->queue);
    if (waits_on_socket) {
        session.wake_fd = duplicate_handle(wake_handle(dispatcher->wake));
        session.event_channel = is_event_channel(dispatcher->wake);
        // Without the limit a reader whose wake-ups cannot be sent would sleep for ever.
        if (session.wake_fd != invalid_socket && !session.event_channel) limit_receive_wait(session.wake_fd);
    }
    session.coalesces = waits_on_socket && dispatcher->state.coalesce_wakeups;
    session.keeps_running = dispatcher->state.keep_running_on_error;
    session.batch_size = dispatcher->state.batch_size;
    return !session.queue.is_none() && (!waits_on_socket || session.wake_fd != invalid_socket);
}

// With the GIL. Drops everything; the dispatcher goes last, as dropping the
// callback may already have deallocated it on this thread.
void end(ReaderSession& session) {
    SyncDispatcherObject* dispatcher = session.dispatcher;
    close_handle(session.wake_fd);
    session.callback.reset();
    session.queue.reset();
    leave_dispatcher(dispatcher);
    if (dispatcher->state.free_after_reader) {
        free_sync_dispatcher(session.self);
    } else {
        session.own_reference.reset();
    }
}

glue::Ref bytes_of(char const* data, std::size_t size) {
    return glue::Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
}

// With the GIL. The argument of one callback call: the record as bytes, or
// with batches a list of it and of the records queued behind it, up to
// batch_size. `messages` counts the records taken. Null with an exception
// set on failure.
template <class Mode>
glue::Ref take_argument(const ReaderSession& session, char const* data, std::size_t size, std::uint64_t& messages) {
    messages = 1;
    glue::Ref first = bytes_of(data, size);
    if (!first || session.batch_size == 0) return first;
    glue::Ref batch = glue::Ref::steal(PyList_New(0));
    if (!batch || PyList_Append(batch.get(), first.get()) < 0) return {};
    const QueueTable& ops = queue_ops(session.queue.get());
    while (messages < session.batch_size && Mode::pop_more(ops, session.queue.get(), &data, &size) == 1) {
        ++messages;
        glue::Ref next = bytes_of(data, size);
        if (!next || PyList_Append(batch.get(), next.get()) < 0) return {};
    }
    return batch;
}

// With the GIL. Counts the messages of the call. A failure ends the reader,
// reported as unraisable and attributed to the routine; a reader that keeps
// running reports an Exception attributed to the callback instead and goes
// on. Returns false when the reader must end.
template <class Mode>
bool call_callback(const ReaderSession& session, char const* data, std::size_t size) {
    PyObject* callback = session.callback.get();
    tarsk::dravel::ReaderCounts& counts = session.dispatcher->state.counts;
    std::uint64_t messages = 1;
    glue::Ref argument = take_argument<Mode>(session, data, size, messages);
    glue::Ref result = glue::Ref::steal(argument ? PyObject_CallOneArg(callback, argument.get()) : nullptr);
    if (result) {
        counts.delivered += messages;
        return true;
    }
    counts.errors += messages;
    if (session.keeps_running && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_WriteUnraisable(callback);
        return true;
    }
    glue::report_unraisable(Mode::qualname, true);
    return false;
}

// Hands the record (and, with batches, those queued behind it) to the
// callback; false when the reader must end.
template <class Mode>
bool deliver(const ReaderSession& session, char const* data, std::size_t size) {
    if (interpreter_stopping()) return false;
    PyGILState_STATE state = PyGILState_Ensure();
    bool delivered = call_callback<Mode>(session, data, size);
    PyGILState_Release(state);
    return delivered;
}

// Sleeps until a wake-up datagram comes, or for the longest sleep; then,
// should a producer have failed to send one, logs that once with the GIL.
// False when the socket can no longer be read or the interpreter is going.
bool sleep_until_woken(const ReaderSession& session) {
    if (!(session.event_channel ? wait_for_event(session.wake_fd) : wait_for_datagram(session.wake_fd)))
        return false;
    auto& state = session.dispatcher->state;
    if (state.wake_failure.load(std::memory_order_relaxed) == 0 || state.wake_failure_reported) return true;
    if (interpreter_stopping()) return false;
    PyGILState_STATE gil = PyGILState_Ensure();
    report_wake_failure(state.wake_failure, state.wake_failure_reported);
    PyGILState_Release(gil);
    return true;
}

// A reader of the socket-waiting modes with coalesced wake-ups: it sleeps only after it has
// announced itself and then found the queue still empty, and producers send
// a datagram only to a reader that announced itself.
template <class Mode>
void deliver_coalesced_until_stopped(ReaderSession& session) {
    static_assert(Mode::waits_on_socket && !Mode::releases);
    const QueueTable& ops = queue_ops(session.queue.get());
    tarsk::dravel::WakeCoalescing& coalescing = session.dispatcher->state.wake_coalescing;
    tarsk::dravel::WakeSleeper sleeper(coalescing);
    coalescing.start();
    while (session.dispatcher->state.running.load()) {
        char const* data = nullptr;
        std::size_t size = 0;
        if (Mode::pop(ops, session.queue.get(), &data, &size) != 1) {
            if (!sleeper.ready_to_sleep()) continue;
            if (!sleep_until_woken(session)) break;
            sleeper.awake();
            continue;
        }
        sleeper.awake();
        if (!deliver<Mode>(session, data, size)) break;
    }
    coalescing.stop();
}

template <class Mode>
void deliver_until_stopped(ReaderSession& session) {
    if constexpr (Mode::waits_on_socket) {
        if (session.coalesces) return deliver_coalesced_until_stopped<Mode>(session);
    }
    const QueueTable& ops = queue_ops(session.queue.get());
    while (session.dispatcher->state.running.load()) {
        char const* data = nullptr;
        std::size_t size = 0;
        if (Mode::pop(ops, session.queue.get(), &data, &size) != 1) {
            if constexpr (Mode::waits_on_socket) {
                if (!sleep_until_woken(session)) return;
            }
            continue;
        }
        if (!deliver<Mode>(session, data, size)) return;
        if constexpr (Mode::releases) ops.release(session.queue.get());
    }
}

// A detached reader that cannot run still drops the reference it was given.
void give_back_reference(SyncDispatcherObject* dispatcher) {
    glue::Ref::steal(std::exchange(dispatcher->state.reader_reference, nullptr));
}

template <class Mode>
void run_reader(PyObject* self) {
    if (interpreter_stopping()) return;
    PyGILState_STATE outer = PyGILState_Ensure();
    ReaderSession session{self, dispatcher_of(self)};
    if (!enter_reader(session.dispatcher)) {
        give_back_reference(session.dispatcher);
        PyGILState_Release(outer);
        return;
    }
    bool can_run = begin(session, Mode::waits_on_socket);
    PyThreadState* thread_state = PyEval_SaveThread();
    if (can_run) deliver_until_stopped<Mode>(session);
    // Past this point the interpreter is gone or going: touch nothing.
    if (interpreter_stopping()) {
        session.abandon();
        return;
    }
    PyEval_RestoreThread(thread_state);
    end(session);
    PyGILState_Release(outer);
    reader_gone();
}

}  // namespace

void read_try_pop(PyObject* self) { run_reader<TryPop>(self); }
void read_try_pop_var(PyObject* self) { run_reader<TryPopVar>(self); }
void read_pop(PyObject* self) { run_reader<PopBlocking>(self); }
void read_pop_var(PyObject* self) { run_reader<PopVarBlocking>(self); }

}  // namespace dravel
