#include "sync_dispatcher.hpp"

#include "dispatcher_entries.hpp"
#include "dispatcher_stats.hpp"
#include "module_state.hpp"
#include "reader_options.hpp"
#include "reader_registry.hpp"
#include "setup_socket.hpp"
#include "slot_queue.hpp"
#include "wake_channel.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace dravel {
namespace {

// --- push entries: any one producer thread, no GIL -------------------------

template <QueuePush QueueTable::*Push>
int push_only(PyObject* self, char const* data, std::size_t size) noexcept {
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    PyObject* queue = dispatcher->queue;
    if (queue == Py_None) return no_queue_result;
    int result = (queue_ops(queue).*Push)(queue, data, size);
    if (result == tarsk::ringel::kFull) count_refused_push(dispatcher->state.refused_pushes);
    return result;
}

constexpr auto push = push_and_wake<SyncDispatcherObject, &QueueTable::push>;
constexpr auto push_var = push_and_wake<SyncDispatcherObject, &QueueTable::push_var>;
constexpr auto push_blocking = push_only<&QueueTable::push_blocking>;
constexpr auto push_var_blocking = push_only<&QueueTable::push_var_blocking>;

// One try of the push of the instance's mode, without counting a refusal.
int push_once(SyncDispatcherObject* dispatcher, PyObject* queue, char const* data, std::size_t size) {
    if (dispatcher->nonblocking) {
        return dispatcher->variable_size
                   ? store_and_wake<SyncDispatcherObject, &QueueTable::push_var>(dispatcher, queue, data, size)
                   : store_and_wake<SyncDispatcherObject, &QueueTable::push>(dispatcher, queue, data, size);
    }
    const QueueTable& ops = queue_ops(queue);
    return dispatcher->variable_size ? ops.push_var_blocking(queue, data, size) : ops.push_blocking(queue, data, size);
}

int push_waiting(PyObject* self, char const* data, std::size_t size, std::int64_t timeout_ns) noexcept {
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    PyObject* queue = dispatcher->queue;
    if (queue == Py_None) return no_queue_result;
    return push_waiting_for(dispatcher, timeout_ns, [&] { return push_once(dispatcher, queue, data, size); });
}

tarsk::dravel::PushEntry push_entry_of(const SyncDispatcherObject* dispatcher) {
    if (dispatcher->nonblocking) return dispatcher->variable_size ? push_var : push;
    return dispatcher->variable_size ? push_var_blocking : push_blocking;
}

ReaderRoutine reader_routine_of(const SyncDispatcherObject* dispatcher) {
    const auto* table = dispatcher->table;
    if (dispatcher->nonblocking) return dispatcher->variable_size ? table->try_pop_var : table->try_pop;
    return dispatcher->variable_size ? table->pop_var : table->pop;
}

// --- threads ---------------------------------------------------------------

// Joins an attached reader with the GIL released (the reader needs it to
// finish). On the reader's own thread (close from its callback) the thread
// is detached instead: it ends by itself after the callback returns.
void join_or_detach(std::thread& attached) {
    if (attached.get_id() == std::this_thread::get_id()) {
        attached.detach();
        return;
    }
    std::thread thread = std::move(attached);
    Py_BEGIN_ALLOW_THREADS
    thread.join();
    Py_END_ALLOW_THREADS
}

// As join_or_detach, but a signal handler runs while a callback takes long:
// the join waits in slices, and between them the interpreter's signal
// handlers run. An exception they raise (KeyboardInterrupt) propagates and
// leaves the reader attached for a later close.
void join_or_detach_interruptibly(std::thread& attached) {
    constexpr auto slice = std::chrono::milliseconds(50);
    if (attached.get_id() == std::this_thread::get_id()) {
        attached.detach();
        return;
    }
    for (;;) {
        bool joined;
        Py_BEGIN_ALLOW_THREADS
        joined = join_within(attached, slice);
        Py_END_ALLOW_THREADS
        if (joined) return;
        glue::check_status(PyErr_CheckSignals());
    }
}

// The reader takes over `reader_reference` with the GIL, which this thread
// holds until setup returns.
void start_reader(PyObject* self) {
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    std::thread thread;
    try {
        thread = start_reader_thread(reader_routine_of(dispatcher), self);
    } catch (const std::system_error&) {
        glue::raise(PyExc_RuntimeError, "can't start new thread");
    }
    if (dispatcher->detach) {
        dispatcher->state.reader_reference = Py_NewRef(self);
        thread.detach();
    } else {
        dispatcher->state.thread = std::move(thread);
    }
}

// --- setup -----------------------------------------------------------------

void require_initialised(const SyncDispatcherObject* dispatcher) {
    if (dispatcher->queue == Py_None)
        glue::raise(PyExc_RuntimeError, "SyncDispatcher.__init__() has not been called");
}

// A reader that is ending after `close` pops no more records.
bool reader_runs(const SyncDispatcherObject* dispatcher) {
    return dispatcher->state.live_readers > 0 && dispatcher->state.running.load();
}

// Two readers would drain one single-consumer queue.
void refuse_while_reader_runs(const SyncDispatcherObject* dispatcher) {
    if (reader_runs(dispatcher))
        glue::raise(PyExc_RuntimeError,
                    "SyncDispatcher.setup() called while its reader thread is running; close() it first");
}

void shut_wake_channel_released(SyncDispatcherObject* dispatcher) {
    Py_BEGIN_ALLOW_THREADS
    shut_and_release(dispatcher->wake, dispatcher->state.wake_senders, false);
    Py_END_ALLOW_THREADS
}

// The channel `wake_channel` names: a socket bound to (host, 0), or an
// eventfd (no socket; host and recvbuf unused).
void open_wake_up(SyncDispatcherObject* dispatcher, PyObject* host, int recvbuf) {
    // Producers stop using the previous channel before it may be dropped.
    shut_wake_channel_released(dispatcher);
    if (dispatcher->state.wake_channel == WakeKind::eventfd) {
        replace_field(dispatcher->sock, glue::none());
        open_event_channel(dispatcher->wake, dispatcher->state.wake_senders);
        return;
    }
    replace_field(dispatcher->sock, setup_socket(true, recvbuf));
    open_wake_channel(dispatcher->wake, dispatcher->state.wake_senders, dispatcher->sock, host);
}

void setup(PyObject* self, PyObject* host, int recvbuf) {
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    require_initialised(dispatcher);
    refuse_while_reader_runs(dispatcher);
    // A reader that ended by itself (its callback raised) is still attached.
    if (dispatcher->state.thread.joinable()) join_or_detach_interruptibly(dispatcher->state.thread);
    if (dispatcher->nonblocking) open_wake_up(dispatcher, host, recvbuf);
    start_reader(self);
}

using Setup = SetupEntries<setup, &ModuleState::sync_dispatcher>;

// --- close -----------------------------------------------------------------

void close_queue_released(PyObject* queue) {
    Py_BEGIN_ALLOW_THREADS
    queue_ops(queue).close(queue);
    Py_END_ALLOW_THREADS
}

// Producers stop sending before the socket goes; the reader, sleeping in a
// receive, gets one last wake-up.
void wake_reader_and_shut_released(SyncDispatcherObject* dispatcher) {
    Py_BEGIN_ALLOW_THREADS
    shut_and_release(dispatcher->wake, dispatcher->state.wake_senders, true);
    Py_END_ALLOW_THREADS
}

void close(PyObject* self) {
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    dispatcher->state.running.store(false);
    if (dispatcher->queue != Py_None) {
        close_queue_released(glue::Ref::borrow(dispatcher->queue).get());
        count_dropped_at_close(dispatcher->queue, dispatcher->state.counts);
    }
    wake_reader_and_shut_released(dispatcher);
    if (dispatcher->sock != Py_None) {
        glue::Ref sock = glue::Ref::borrow(dispatcher->sock);
        glue::call_method(sock.get(), "close");
        replace_field(dispatcher->sock, glue::none());
    }
    if (dispatcher->state.thread.joinable()) join_or_detach_interruptibly(dispatcher->state.thread);
}

constexpr glue::Callable close_method = glue::method<close>("close", glue::returns("void"));

void close_entry(PyObject* self, int skip_override) noexcept {
    glue::guarded([&] {
        if (!skip_override) {
            PyTypeObject* own_type = module_state().sync_dispatcher.get();
            if (glue::Ref override = glue::find_override(self, own_type, "close", close_method.entry())) {
                glue::call(override.get());
                return;
            }
        }
        close(self);
    });
}

// --- drain -----------------------------------------------------------------

constexpr auto drain_signature = glue::signature("drain", glue::arg<glue::Object>("timeout", glue::ObjectDefault::none()));

void refuse_drain_without_reader(const SyncDispatcherObject* dispatcher) {
    if (!reader_runs(dispatcher))
        glue::raise(PyExc_RuntimeError, "SyncDispatcher.drain() needs a running reader thread; setup() it first");
}

// Waits until every record stored before the call has been through the
// callback: True, or False once `timeout` seconds (None: no limit) have
// passed. Waits without the GIL, in slices that grow to a millisecond, and
// runs the signal handlers between them.
glue::Ref drain(PyObject* self, glue::Ref timeout) {
    using Clock = std::chrono::steady_clock;
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    if (dispatcher_read_on_this_thread() == dispatcher)
        glue::raise(PyExc_RuntimeError, "SyncDispatcher.drain() called from its own callback would wait for ever");
    refuse_drain_without_reader(dispatcher);
    std::optional<Clock::time_point> deadline;
    if (!timeout.is_none()) {
        double seconds = PyFloat_AsDouble(timeout.get());
        if (seconds == -1.0 && PyErr_Occurred()) glue::check_status(-1);
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(seconds, 0.0)));
    }
    glue::Ref queue = glue::Ref::borrow(dispatcher->queue);
    std::uint64_t stored = records_stored(queue.get());
    auto pause = std::chrono::microseconds(20);
    while (!records_through(queue.get(), dispatcher->state.counts, stored)) {
        refuse_drain_without_reader(dispatcher);
        auto now = Clock::now();
        if (deadline && now >= *deadline) return glue::boolean(false);
        auto slice = deadline ? std::min<Clock::duration>(pause, *deadline - now) : Clock::duration(pause);
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(slice);
        Py_END_ALLOW_THREADS
        glue::check_status(PyErr_CheckSignals());
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
    return glue::boolean(true);
}

constexpr glue::Callable drain_method = glue::method<drain_signature, drain>(glue::returns(
    "bool", "Waits until every record stored before the call has been through the callback: True, or\n"
            "False when timeout seconds passed first. RuntimeError when no reader runs."));

constexpr tarsk::dravel::SyncDispatcherTable table = {
    Setup::entry,  push,          push_var,  push_blocking, push_var_blocking,
    read_try_pop, read_try_pop_var, read_pop, read_pop_var,  close_entry,
    push_waiting,
};

// --- the class -------------------------------------------------------------

constexpr const char* coalescing_refusal =
    "SyncDispatcher.coalesce_wakeups cannot change while its reader thread is running; close() it first";

constexpr const char* keep_running_refusal =
    "SyncDispatcher.keep_running_on_error cannot change while its reader thread is running; close() it first";

using CoalesceWakeups = ReaderOption<SyncDispatcherObject, reader_runs, CoalesceWakeupsOption, &coalescing_refusal>;
using KeepRunningOnError =
    ReaderOption<SyncDispatcherObject, reader_runs, KeepRunningOnErrorOption, &keep_running_refusal>;

constexpr const char* batch_size_refusal =
    "SyncDispatcher.batch_size cannot change while its reader thread is running; close() it first";

using BatchSize = ReaderOption<SyncDispatcherObject, reader_runs, BatchSizeOption, &batch_size_refusal>;

constexpr const char* wake_channel_refusal =
    "SyncDispatcher.wake_channel cannot change while its reader thread is running; close() it first";

using WakeChannelProperty = ReaderOption<SyncDispatcherObject, reader_runs, WakeChannelOption, &wake_channel_refusal>;

struct SyncDispatcherClass {
    using Object = SyncDispatcherObject;
    static constexpr const char* name = "tarsk.utils.dravel.dravel.SyncDispatcher";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr auto owned = glue::fields(glue::field<&SyncDispatcherObject::queue>,
                                               glue::field<&SyncDispatcherObject::callback>,
                                               glue::field<&SyncDispatcherObject::sock>);
    static constexpr const tarsk::dravel::SyncDispatcherTable& table = dravel::table;
    static constexpr const char* table_name = tarsk::dravel::sync_dispatcher_table_name;

    static void start(SyncDispatcherObject& dispatcher) {
        dispatcher.wake.wake_fd = invalid_socket;
        dispatcher.push_fn = push;
    }

    static constexpr auto init_signature = glue::signature(
        "SyncDispatcher", glue::arg<glue::Object>("callback"), glue::arg<glue::SizeT>("capacity", 16384),
        glue::arg<glue::SizeT>("slot_size", 2048), glue::arg<glue::Bool>("zerocopy", false),
        glue::arg<glue::Bool>("overwrite", false), glue::arg<glue::Bool>("block_on_full", false),
        glue::arg<glue::Bool>("variable_size", false), glue::arg<glue::Bool>("detach", true),
        glue::arg<glue::Bool>("nonblocking", true));

    static void init(PyObject* self, glue::Ref callback, std::size_t capacity, std::size_t slot_size,
                     bool zerocopy, bool overwrite, bool block_on_full, bool variable_size, bool detach,
                     bool nonblocking) {
        SyncDispatcherObject* dispatcher = dispatcher_of(self);
        refuse_second_init(dispatcher->queue, "SyncDispatcher");
        replace_field(dispatcher->callback, std::move(callback));
        dispatcher->variable_size = variable_size;
        dispatcher->detach = detach;
        dispatcher->nonblocking = nonblocking;
        replace_field(dispatcher->queue, make_slot_queue({slot_size, capacity, overwrite, zerocopy, block_on_full}));
        dispatcher->push_fn = push_entry_of(dispatcher);
    }

    // Finalisation calls `close` (a subclass's override included) while the
    // instance is still whole: a reference that close leaves behind (in a
    // traceback, say) revives the instance instead of pointing at freed memory.
    static void finalize(PyObject* self) noexcept {
        glue::SavedError saved;
        SyncDispatcherObject* dispatcher = dispatcher_of(self);
        dispatcher->table->close(self, 0);
        if (PyErr_Occurred()) glue::report_unraisable("tarsk.utils.dravel.dravel.SyncDispatcher.__dealloc__");
        // An override of close may not have stopped an attached reader.
        if (dispatcher->state.thread.joinable()) {
            signal_stop(dispatcher);
            join_or_detach(dispatcher->state.thread);
        }
    }

    // A reader still running must not be left waiting on a queue, or a
    // socket, that nobody can close any more. A reader thread still
    // attached here is this thread: it ends by itself.
    static void release(SyncDispatcherObject& dispatcher) noexcept {
        signal_stop(&dispatcher);
        if (dispatcher.state.thread.joinable()) dispatcher.state.thread.detach();
    }

    // A callback dropped the last reference: its reader, on this thread,
    // still reads the instance until it ends, and frees it then.
    static bool keeps_memory(PyObject* self) noexcept {
        SyncDispatcherObject* dispatcher = dispatcher_of(self);
        if (dispatcher_read_on_this_thread() != dispatcher) return false;
        dispatcher->state.free_after_reader = true;
        return true;
    }

    static constexpr auto methods =
        glue::callables(Setup::method, close_method, drain_method, glue::enter_method, glue::exit_method,
                        glue::refuse_reduce_method, glue::refuse_setstate_method);

    static constexpr auto properties =
        glue::properties(CoalesceWakeups::property(), KeepRunningOnError::property(), BatchSize::property(),
                         WakeChannelProperty::property(),
                         StatsProperty<SyncDispatcherObject>::property());
};

}  // namespace

void signal_stop(SyncDispatcherObject* dispatcher) noexcept {
    dispatcher->state.running.store(false);
    PyObject* queue = dispatcher->queue;
    if (queue != nullptr && queue != Py_None) queue_ops(queue).close(queue);
    shut_and_release(dispatcher->wake, dispatcher->state.wake_senders, true);
}

void free_sync_dispatcher(PyObject* self) noexcept { glue::free_instance<SyncDispatcherClass>(self); }

PyTypeObject* add_sync_dispatcher(PyObject* module) { return glue::add_class<SyncDispatcherClass>(module); }

}  // namespace dravel
