#include "async_dispatcher.hpp"

#include "async_support.hpp"
#include "dispatcher_entries.hpp"
#include "dispatcher_stats.hpp"
#include "reader_options.hpp"
#include "setup_socket.hpp"
#include "slot_queue.hpp"
#include "wake_channel.hpp"
#include "wake_watch.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>
#include <tarsk/dravel.hpp>

#include <cstdint>
#include <thread>
#include <unordered_set>
#include <vector>

namespace dravel {
namespace {

using tarsk::dravel::AsyncDispatcherObject;

// The reader lets other tasks run after this many deliveries in a row.
constexpr unsigned yield_every = 128;

// Dispatchers that started a reader task and have not been closed since.
std::unordered_set<PyObject*> dispatchers_with_readers;

AsyncDispatcherObject* dispatcher_of(PyObject* self) {
    return reinterpret_cast<AsyncDispatcherObject*>(self);
}

constexpr auto push = push_and_wake<AsyncDispatcherObject, &QueueTable::push>;
constexpr auto push_var = push_and_wake<AsyncDispatcherObject, &QueueTable::push_var>;

int push_waiting(PyObject* self, char const* data, std::size_t size, std::int64_t timeout_ns) noexcept {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    PyObject* queue = dispatcher->queue;
    if (queue == Py_None) return no_queue_result;
    return push_waiting_for(dispatcher, timeout_ns, [&] {
        return dispatcher->variable_size
                   ? store_and_wake<AsyncDispatcherObject, &QueueTable::push_var>(dispatcher, queue, data, size)
                   : store_and_wake<AsyncDispatcherObject, &QueueTable::push>(dispatcher, queue, data, size);
    });
}

// --- setup -----------------------------------------------------------------

void require_initialised(const AsyncDispatcherObject* dispatcher) {
    if (dispatcher->queue == Py_None)
        glue::raise(PyExc_RuntimeError, "AsyncDispatcher.__init__() has not been called");
}

bool is_done(PyObject* task) { return glue::to_bool(glue::call_method(task, "done").get()); }

bool reader_runs(const AsyncDispatcherObject* dispatcher) {
    return dispatcher->task != Py_None && !is_done(dispatcher->task);
}

// Two readers would drain one single-consumer queue.
void refuse_while_reader_runs(const AsyncDispatcherObject* dispatcher) {
    if (reader_runs(dispatcher))
        glue::raise(PyExc_RuntimeError,
                    "AsyncDispatcher.setup() called while its reader task is running; close() it first");
}

// Producers stop using the socket's handle before the socket goes, so
// nothing is ever sent from a number the system may give to another socket.
void shut_wake_channel_released(AsyncDispatcherObject* dispatcher, bool last_wakeup) {
    Py_BEGIN_ALLOW_THREADS
    shut_and_release(dispatcher->wake, dispatcher->state.wake_senders, last_wakeup);
    Py_END_ALLOW_THREADS
}

void close_socket(AsyncDispatcherObject* dispatcher) {
    glue::Ref sock = glue::Ref::borrow(dispatcher->sock);
    glue::call_method(sock.get(), "close");
    replace_field(dispatcher->sock, glue::none());
}

// A socket left by an earlier setup (whose reader has ended, or which failed
// before starting one) belongs to nobody any more.
void drop_earlier_socket(AsyncDispatcherObject* dispatcher) {
    if (dispatcher->sock == Py_None) return;
    shut_wake_channel_released(dispatcher, false);
    close_socket(dispatcher);
}

void start_reader(PyObject* self) {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    glue::Ref loop = glue::call(asyncio_attribute("get_running_loop").get());
    const char* reader = dispatcher->variable_size ? "_AsyncDispatcher__reader_var" : "_AsyncDispatcher__reader";
    glue::Ref sock = glue::Ref::borrow(dispatcher->sock);
    glue::Ref coroutine = glue::call_method(self, reader, loop.get(), sock.get());
    replace_field(dispatcher->task, glue::call_method(loop.get(), "create_task", coroutine.get()));
    dispatchers_with_readers.insert(self);
}

void setup(PyObject* self, PyObject* host, int recvbuf) {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    require_initialised(dispatcher);
    refuse_while_reader_runs(dispatcher);
    drop_earlier_socket(dispatcher);
    if (dispatcher->state.wake_channel == WakeKind::eventfd) {
        shut_wake_channel_released(dispatcher, false);  // an eventfd of an earlier setup
        open_event_channel(dispatcher->wake, dispatcher->state.wake_senders);
    } else {
        replace_field(dispatcher->sock, setup_socket(false, recvbuf));
        open_wake_channel(dispatcher->wake, dispatcher->state.wake_senders, dispatcher->sock, host);
    }
    start_reader(self);
}

using Setup = SetupEntries<setup, &ModuleState::async_dispatcher>;

// --- close -----------------------------------------------------------------

// A socket closed while a reader still waits in `loop.sock_recv` on it
// leaves the loop watching its number, which the next socket may get; the
// loop's clean-up of the old wait would then remove the new socket's. So a
// reader's socket is closed once the reader has ended.

// Closes the socket it is bound to; added as a done callback of the reader.
PyObject* close_socket_of_ended_reader(PyObject* sock, PyObject*) noexcept {
    return glue::guarded([&] { return glue::call_method(sock, "close"); });
}

PyMethodDef close_socket_def = {"_close_socket", close_socket_of_ended_reader, METH_O, nullptr};

// `_finalize`, run on the reader's loop with (task, sock): cancels the reader
// unless it has ended already, and closes its socket once it has.
PyObject* finalize(PyObject* reader, PyObject*) noexcept {
    return glue::guarded([&] {
        PyObject* task = PyTuple_GET_ITEM(reader, 0);
        PyObject* sock = PyTuple_GET_ITEM(reader, 1);
        if (!is_done(task)) glue::call_method(task, "cancel");
        if (sock == Py_None) return glue::none();
        glue::Ref close_socket = glue::check(PyCFunction_New(&close_socket_def, sock));
        return glue::call_method(task, "add_done_callback", close_socket.get());
    });
}

PyMethodDef finalize_def = {"_finalize", finalize, METH_NOARGS, nullptr};

// The reader is cancelled on its own loop's thread, whichever thread closes,
// and takes the socket along. False when the reader has ended already (its
// loop may be closed by now) and the socket is the caller's to close.
bool hand_socket_to_cancelled_reader(AsyncDispatcherObject* dispatcher) {
    glue::Ref task = glue::Ref::borrow(dispatcher->task);
    replace_field(dispatcher->task, glue::none());
    if (is_done(task.get())) return false;
    glue::Ref loop = glue::call_method(task.get(), "get_loop");
    glue::Ref reader = glue::check(PyTuple_Pack(2, task.get(), dispatcher->sock));
    glue::Ref callback = glue::check(PyCFunction_New(&finalize_def, reader.get()));
    glue::call_method(loop.get(), "call_soon_threadsafe", callback.get());
    replace_field(dispatcher->sock, glue::none());
    return true;
}

void close_queue_released(PyObject* queue) {
    Py_BEGIN_ALLOW_THREADS
    queue_ops(queue).close(queue);
    Py_END_ALLOW_THREADS
}

void close(PyObject* self) {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    dispatchers_with_readers.erase(self);
    dispatcher->running = 0;
    if (dispatcher->queue != Py_None) {
        close_queue_released(glue::Ref::borrow(dispatcher->queue).get());
        count_dropped_at_close(dispatcher->queue, dispatcher->state.counts);
    }
    shut_wake_channel_released(dispatcher, true);
    if (dispatcher->task != Py_None && hand_socket_to_cancelled_reader(dispatcher)) return;
    if (dispatcher->sock != Py_None) close_socket(dispatcher);
}

constexpr tarsk::dravel::AsyncDispatcherTable table = {Setup::entry, push, push_var, push_waiting};

// --- the reader coroutines -------------------------------------------------

// The oldest record as a new bytes object, or an empty Ref when there is none.
template <QueuePop QueueTable::*Pop>
glue::Ref take_record(AsyncDispatcherObject* dispatcher) {
    PyObject* queue = dispatcher->queue;
    if (queue == Py_None) glue::raise(PyExc_RuntimeError, "AsyncDispatcher.__init__() has not been called");
    char const* data = nullptr;
    std::size_t size = 0;
    if ((queue_ops(queue).*Pop)(queue, &data, &size) != tarsk::ringel::kDelivered) return {};
    return glue::check(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
}

glue::Ref sleep_zero() {
    glue::Ref zero = glue::check(PyLong_FromLong(0));
    return glue::call(asyncio_attribute("sleep").get(), zero.get());
}

// The reader's part in coalesced wake-ups, when the dispatcher asks for
// them: coalescing runs from the reader's start to its end, however it ends
// (returning, raising or cancelled). Without it the reader sleeps whenever
// it finds the queue empty.
class ReaderWakeups {
public:
    explicit ReaderWakeups(AsyncDispatcherObject* dispatcher) noexcept
        : coalescing_(dispatcher->state.coalesce_wakeups ? &dispatcher->state.wake_coalescing : nullptr),
          sleeper_(dispatcher->state.wake_coalescing) {
        if (coalescing_ != nullptr) coalescing_->start();
    }
    ~ReaderWakeups() {
        if (coalescing_ != nullptr) coalescing_->stop();
    }
    ReaderWakeups(const ReaderWakeups&) = delete;
    ReaderWakeups& operator=(const ReaderWakeups&) = delete;

    // The queue was found empty: false when the reader must look once more
    // before it sleeps.
    bool ready_to_sleep() noexcept { return coalescing_ == nullptr || sleeper_.ready_to_sleep(); }
    // The reader found a record or woke up.
    void awake() noexcept {
        if (coalescing_ != nullptr) sleeper_.awake();
    }

private:
    tarsk::dravel::WakeCoalescing* coalescing_;
    tarsk::dravel::WakeSleeper sleeper_;
};

// Passes an exception of the callback to the loop's exception handler, with
// the dispatcher, for a reader that keeps running.
void report_callback_error(PyObject* loop, PyObject* self, const glue::PendingError& failure) {
    glue::Ref context = glue::check(Py_BuildValue("{sssOsO}", "message", "Exception in AsyncDispatcher callback",
                                                  "exception", failure.value(), "dispatcher", self));
    glue::call_method(loop, "call_exception_handler", context.get());
}

// Counts what became of one callback call and decides whether the reader
// goes on: a failure ends it unless it keeps running and the failure is an
// Exception (not KeyboardInterrupt, SystemExit or a cancellation).
void settle_callback(AsyncDispatcherObject* dispatcher, PyObject* loop, PyObject* self, bool keeps_running,
                     std::uint64_t messages, glue::PendingError failure) {
    tarsk::dravel::ReaderCounts& counts = dispatcher->state.counts;
    if (!failure) {
        counts.delivered += messages;
        return;
    }
    if (!failure.matches(asyncio_attribute("CancelledError").get())) counts.errors += messages;
    if (!keeps_running || !failure.matches(PyExc_Exception)) failure.rethrow();
    report_callback_error(loop, self, failure);
}

// The argument of one callback call: the record just taken, or with batches
// a list of it and of the records queued behind it, up to `batch_size`.
// `messages` counts the records in it.
template <QueuePop QueueTable::*Pop>
glue::Ref with_queued_records(AsyncDispatcherObject* dispatcher, glue::Ref first, std::size_t batch_size,
                              std::uint64_t& messages) {
    messages = 1;
    if (batch_size == 0) return first;
    glue::Ref batch = glue::check(PyList_New(0));
    glue::check_status(PyList_Append(batch.get(), first.get()));
    while (messages < batch_size) {
        glue::Ref next = take_record<Pop>(dispatcher);
        if (!next) break;
        ++messages;
        glue::check_status(PyList_Append(batch.get(), next.get()));
    }
    return batch;
}

// The reader's own handle of the dispatcher's eventfd, when it has no socket
// to wait on; invalid_socket otherwise.
PlatformSocket reader_event_handle(AsyncDispatcherObject* dispatcher, PyObject* sock) {
    if (sock != Py_None || !is_event_channel(dispatcher->wake)) return invalid_socket;
    return duplicate_handle(wake_handle(dispatcher->wake));
}

// Drains the queue, awaiting the callback once per record (or batch), and sleeps until
// the next wake-up datagram whenever the queue is empty.
template <QueuePop QueueTable::*Pop>
glue::Coroutine reader_body(glue::Ref self, glue::Ref loop, glue::Ref sock) {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self.get());
    ReaderWakeups wakeups(dispatcher);
    WakeWatch watch(loop.get(), sock.get(), reader_event_handle(dispatcher, sock.get()));
    bool const keeps_running = dispatcher->state.keep_running_on_error;
    std::size_t const batch_size = dispatcher->state.batch_size;
    unsigned delivered = 0;
    while (dispatcher->running) {
        if (glue::Ref message = take_record<Pop>(dispatcher)) {
            wakeups.awake();
            std::uint64_t messages = 1;
            glue::Ref argument = with_queued_records<Pop>(dispatcher, std::move(message), batch_size, messages);
            glue::PendingError failure;
            try {
                co_await glue::await(call_field(dispatcher->callback, argument.get()));
            } catch (const glue::error_already_set&) {
                failure = glue::PendingError::fetch();
            }
            settle_callback(dispatcher, loop.get(), self.get(), keeps_running, messages, std::move(failure));
            delivered = (delivered + 1) % yield_every;
            if (delivered == 0) co_await glue::await(sleep_zero());
            continue;
        }
        if (!wakeups.ready_to_sleep()) continue;
        if (glue::Ref wait = watch.next_wait()) co_await glue::await(std::move(wait));
        wakeups.awake();
        report_wake_failure(dispatcher->state.wake_failure, dispatcher->state.wake_failure_reported);
    }
    co_return glue::none();
}

// --- drain -------------------------------------------------------------------

void refuse_drain_without_reader(const AsyncDispatcherObject* dispatcher) {
    if (!reader_runs(dispatcher))
        glue::raise(PyExc_RuntimeError, "AsyncDispatcher.drain() needs a running reader task; setup() it first");
}

glue::Ref sleep_for(double seconds) {
    glue::Ref delay = glue::check(PyFloat_FromDouble(seconds));
    return glue::call(asyncio_attribute("sleep").get(), delay.get());
}

// Returns once every record stored before the call has been through the
// callback. Looks after letting the reader run once, then every millisecond.
glue::Coroutine drain_body(glue::Ref self) {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self.get());
    refuse_drain_without_reader(dispatcher);
    glue::Ref current = glue::call(asyncio_attribute("current_task").get());
    if (current.get() == dispatcher->task)
        glue::raise(PyExc_RuntimeError, "AsyncDispatcher.drain() awaited in its own callback would wait for ever");
    glue::Ref queue = glue::Ref::borrow(dispatcher->queue);
    std::uint64_t stored = records_stored(queue.get());
    for (double pause = 0.0; !records_through(queue.get(), dispatcher->state.counts, stored); pause = 0.001) {
        refuse_drain_without_reader(dispatcher);
        co_await glue::await(sleep_for(pause));
    }
    co_return glue::none();
}

constexpr auto drain_signature = glue::signature("drain");

constexpr auto reader_signature =
    glue::signature("__reader", glue::arg<glue::Object>("loop"), glue::arg<glue::Object>("sock"));
constexpr auto reader_var_signature =
    glue::signature("__reader_var", glue::arg<glue::Object>("loop"), glue::arg<glue::Object>("sock"));

// --- the class -------------------------------------------------------------

constexpr const char* coalescing_refusal =
    "AsyncDispatcher.coalesce_wakeups cannot change while its reader task is running; close() it first";

constexpr const char* keep_running_refusal =
    "AsyncDispatcher.keep_running_on_error cannot change while its reader task is running; close() it first";

using CoalesceWakeups = ReaderOption<AsyncDispatcherObject, reader_runs, CoalesceWakeupsOption, &coalescing_refusal>;
using KeepRunningOnError =
    ReaderOption<AsyncDispatcherObject, reader_runs, KeepRunningOnErrorOption, &keep_running_refusal>;

constexpr const char* batch_size_refusal =
    "AsyncDispatcher.batch_size cannot change while its reader task is running; close() it first";

using BatchSize = ReaderOption<AsyncDispatcherObject, reader_runs, BatchSizeOption, &batch_size_refusal>;

constexpr const char* wake_channel_refusal =
    "AsyncDispatcher.wake_channel cannot change while its reader task is running; close() it first";

using WakeChannelProperty = ReaderOption<AsyncDispatcherObject, reader_runs, WakeChannelOption, &wake_channel_refusal>;

struct AsyncDispatcherClass {
    using Object = AsyncDispatcherObject;
    static constexpr const char* name = "tarsk.utils.dravel.dravel.AsyncDispatcher";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr auto owned = glue::fields(
        glue::field<&AsyncDispatcherObject::queue>, glue::field<&AsyncDispatcherObject::callback>,
        glue::field<&AsyncDispatcherObject::sock>, glue::field<&AsyncDispatcherObject::task>);
    static constexpr const tarsk::dravel::AsyncDispatcherTable& table = dravel::table;
    static constexpr const char* table_name = tarsk::dravel::async_dispatcher_table_name;

    static void start(AsyncDispatcherObject& dispatcher) {
        dispatcher.wake.wake_fd = invalid_socket;
        // Refuses every record until the constructor gives the instance a queue.
        dispatcher.push_fn = push;
        dispatcher.running = 1;
    }

    static constexpr auto init_signature = glue::signature(
        "AsyncDispatcher", glue::arg<glue::Object>("callback"), glue::arg<glue::SizeT>("capacity", 16384),
        glue::arg<glue::SizeT>("slot_size", 2048), glue::arg<glue::Bool>("overwrite", false),
        glue::arg<glue::Bool>("zerocopy", false), glue::arg<glue::Bool>("variable_size", false));

    static void init(PyObject* self, glue::Ref callback, std::size_t capacity, std::size_t slot_size,
                     bool overwrite, bool zerocopy, bool variable_size) {
        AsyncDispatcherObject* dispatcher = dispatcher_of(self);
        refuse_second_init(dispatcher->queue, "AsyncDispatcher");
        replace_field(dispatcher->queue, make_slot_queue({slot_size, capacity, overwrite, zerocopy, false}));
        replace_field(dispatcher->callback, std::move(callback));
        dispatcher->variable_size = variable_size;
        dispatcher->push_fn = variable_size ? push_var : push;
    }

    // Calls `close` through attribute look-up, so a subclass's override runs.
    static void finalize(PyObject* self) noexcept {
        glue::SavedError saved;
        glue::Ref result = glue::Ref::steal(PyObject_CallMethod(self, "close", nullptr));
        if (!result) glue::report_unraisable("tarsk.utils.dravel.dravel.AsyncDispatcher.__dealloc__");
    }

    // An override of close may have left the channel open.
    static void release(AsyncDispatcherObject& dispatcher) noexcept {
        dispatchers_with_readers.erase(reinterpret_cast<PyObject*>(&dispatcher));
        shut_and_release(dispatcher.wake, dispatcher.state.wake_senders, false);
    }

    static constexpr auto methods =
        glue::callables(Setup::method, glue::method<close>("close", glue::returns("None")), glue::enter_method,
                        glue::exit_method, glue::refuse_reduce_method, glue::refuse_setstate_method);

    static constexpr auto properties =
        glue::properties(CoalesceWakeups::property(), KeepRunningOnError::property(), BatchSize::property(),
                         WakeChannelProperty::property(),
                         StatsProperty<AsyncDispatcherObject>::property());

    static constexpr auto coroutine_methods =
        glue::coroutine_methods(glue::coroutine_method<drain_signature, drain_body>(),
                                glue::coroutine_method<reader_signature, reader_body<&QueueTable::try_pop>>(),
                                glue::coroutine_method<reader_var_signature, reader_body<&QueueTable::try_pop_var>>());
};

}  // namespace

void stop_async_readers_at_exit(std::chrono::milliseconds grace) {
    std::vector<glue::Ref> readers;
    std::vector<glue::Ref> running_elsewhere;
    for (PyObject* self : dispatchers_with_readers) readers.push_back(glue::Ref::borrow(self));
    for (const glue::Ref& self : readers) {
        PyObject* task = dispatcher_of(self.get())->task;
        if (task == Py_None || is_done(task)) continue;
        glue::Ref loop = glue::call_method(task, "get_loop");
        if (!glue::to_bool(glue::call_method(loop.get(), "is_running").get())) continue;
        running_elsewhere.push_back(glue::Ref::borrow(task));
        close(self.get());
    }
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (const glue::Ref& task : running_elsewhere) {
        while (!is_done(task.get()) && std::chrono::steady_clock::now() < deadline) {
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Py_END_ALLOW_THREADS
        }
    }
}

PyTypeObject* add_async_dispatcher(PyObject* module) { return glue::add_class<AsyncDispatcherClass>(module); }

}  // namespace dravel
