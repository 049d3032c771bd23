#include "async_dispatcher.hpp"

#include "async_support.hpp"
#include "coalescing_property.hpp"
#include "dispatcher_entries.hpp"
#include "setup_socket.hpp"
#include "slot_queue.hpp"
#include "wake_channel.hpp"
#include "wake_watch.hpp"

#include <glue/args.hpp>
#include <glue/capsule.hpp>
#include <glue/type.hpp>
#include <tarsk/dravel.hpp>

#include <thread>
#include <unordered_set>
#include <vector>

namespace dravel {
namespace {

using tarsk::dravel::AsyncDispatcherObject;

// The reader lets other tasks run after this many deliveries in a row.
constexpr unsigned yield_every = 128;

PyTypeObject* async_dispatcher_type = nullptr;

// Dispatchers that started a reader task and have not been closed since.
std::unordered_set<PyObject*> dispatchers_with_readers;

AsyncDispatcherObject* dispatcher_of(PyObject* self) {
    return reinterpret_cast<AsyncDispatcherObject*>(self);
}

constexpr auto push = push_and_wake<AsyncDispatcherObject, &QueueTable::push>;
constexpr auto push_var = push_and_wake<AsyncDispatcherObject, &QueueTable::push_var>;

// --- setup -----------------------------------------------------------------

void require_initialised(const AsyncDispatcherObject* dispatcher) {
    if (dispatcher->queue == Py_None)
        glue::raise(PyExc_RuntimeError, "AsyncDispatcher.__init__() has not been called");
}

bool is_done(PyObject* task) { return glue::to_bool(glue::call_method(task, "done").get()); }

// Two readers would drain one single-consumer queue.
void refuse_while_reader_runs(const AsyncDispatcherObject* dispatcher) {
    if (dispatcher->task != Py_None && !is_done(dispatcher->task))
        glue::raise(PyExc_RuntimeError,
                    "AsyncDispatcher.setup() called while its reader task is running; close() it first");
}

// Producers stop using the socket's handle before the socket goes, so
// nothing is ever sent from a number the system may give to another socket.
void shut_wake_channel_released(AsyncDispatcherObject* dispatcher, bool last_wakeup) {
    sockaddr_in address = dispatcher->wake.wake_addr;
    Py_BEGIN_ALLOW_THREADS
    PlatformSocket fd = shut_wake_channel(dispatcher->wake, dispatcher->state.wake_senders);
    if (last_wakeup && fd != invalid_socket) send_datagram(fd, address);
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
    replace_field(dispatcher->sock, setup_socket(false, recvbuf));
    open_wake_channel(dispatcher->wake, dispatcher->state.wake_senders, dispatcher->sock, host);
    start_reader(self);
}

using Setup = SetupEntries<setup, &async_dispatcher_type>;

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
    glue::Ref task = glue::Ref::steal(std::exchange(dispatcher->task, Py_NewRef(Py_None)));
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
    if (dispatcher->queue != Py_None) close_queue_released(glue::Ref::borrow(dispatcher->queue).get());
    shut_wake_channel_released(dispatcher, true);
    if (dispatcher->task != Py_None && hand_socket_to_cancelled_reader(dispatcher)) return;
    if (dispatcher->sock != Py_None) close_socket(dispatcher);
}

PyObject* close_method(PyObject* self, PyObject*) noexcept {
    return glue::guarded([&] {
        close(self);
        return glue::none();
    });
}

constexpr tarsk::dravel::AsyncDispatcherTable table = {Setup::entry, push, push_var};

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

// Drains the queue, awaiting the callback once per record, and sleeps until
// the next wake-up datagram whenever the queue is empty.
template <QueuePop QueueTable::*Pop>
glue::Coroutine reader_body(glue::Ref self, glue::Ref loop, glue::Ref sock) {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self.get());
    ReaderWakeups wakeups(dispatcher);
    WakeWatch watch(loop.get(), sock.get());
    unsigned delivered = 0;
    while (dispatcher->running) {
        if (glue::Ref message = take_record<Pop>(dispatcher)) {
            wakeups.awake();
            co_await glue::await(call_field(dispatcher->callback, message.get()));
            delivered = (delivered + 1) % yield_every;
            if (delivered == 0) co_await glue::await(sleep_zero());
            continue;
        }
        if (!wakeups.ready_to_sleep()) continue;
        if (glue::Ref wait = watch.next_wait()) co_await glue::await(std::move(wait));
        wakeups.awake();
    }
    co_return glue::none();
}

const auto reader_signature =
    glue::signature("__reader", glue::arg<glue::Object>("loop"), glue::arg<glue::Object>("sock"));
const auto reader_var_signature =
    glue::signature("__reader_var", glue::arg<glue::Object>("loop"), glue::arg<glue::Object>("sock"));

glue::Coroutine start_reader_fixed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [loop, sock] = reader_signature.parse(args, nargs, kwnames);
    return reader_body<&QueueTable::try_pop>(glue::Ref::borrow(self), std::move(loop), std::move(sock));
}

glue::Coroutine start_reader_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [loop, sock] = reader_var_signature.parse(args, nargs, kwnames);
    return reader_body<&QueueTable::try_pop_var>(glue::Ref::borrow(self), std::move(loop), std::move(sock));
}

const glue::CoroutineMethodDef reader_methods[] = {
    {"_AsyncDispatcher__reader", "AsyncDispatcher.__reader", "AsyncDispatcher.__reader(self, loop, sock)",
     start_reader_fixed},
    {"_AsyncDispatcher__reader_var", "AsyncDispatcher.__reader_var",
     "AsyncDispatcher.__reader_var(self, loop, sock)", start_reader_var},
};

// --- construction and finalisation -----------------------------------------

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return glue::guarded([&] {
        AsyncDispatcherObject* dispatcher = glue::allocate<AsyncDispatcherObject>(type);
        dispatcher->table = &table;
        dispatcher->queue = Py_NewRef(Py_None);
        dispatcher->wake.wake_fd = invalid_socket;
        // Refuses every record until the constructor gives the instance a queue.
        dispatcher->push_fn = push;
        dispatcher->callback = Py_NewRef(Py_None);
        dispatcher->sock = Py_NewRef(Py_None);
        dispatcher->task = Py_NewRef(Py_None);
        dispatcher->running = 1;
        return glue::Ref::steal(reinterpret_cast<PyObject*>(dispatcher));
    });
}

int dispatcher_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        using namespace glue;
        static const auto sig = signature("AsyncDispatcher", arg<Object>("callback"),
                                          arg<SizeT>("capacity", 16384), arg<SizeT>("slot_size", 2048),
                                          arg<Bool>("overwrite", false), arg<Bool>("zerocopy", false),
                                          arg<Bool>("variable_size", false));
        auto [callback, capacity, slot_size, overwrite, zerocopy, variable_size] = sig.parse(args, kwargs);
        AsyncDispatcherObject* dispatcher = dispatcher_of(self);
        refuse_second_init(dispatcher->queue, "AsyncDispatcher");
        replace_field(dispatcher->queue, make_slot_queue({slot_size, capacity, overwrite, zerocopy, false}));
        replace_field(dispatcher->callback, callback);
        dispatcher->variable_size = variable_size;
        dispatcher->push_fn = variable_size ? push_var : push;
        return 0;
    });
}

// Calls `close` through attribute look-up, so a subclass's override runs.
void dispatcher_finalize(PyObject* self) noexcept {
    glue::SavedError saved;
    glue::Ref result = glue::Ref::steal(PyObject_CallMethod(self, "close", nullptr));
    if (!result) glue::report_unraisable("tarsk.utils.dravel.dravel.AsyncDispatcher.__dealloc__");
}

void dispatcher_dealloc(PyObject* self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // revived by close
    PyObject_GC_UnTrack(self);
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    dispatchers_with_readers.erase(self);
    // An override of close may have left the channel open.
    shut_wake_channel(dispatcher->wake, dispatcher->state.wake_senders);
    Py_CLEAR(dispatcher->queue);
    Py_CLEAR(dispatcher->callback);
    Py_CLEAR(dispatcher->sock);
    Py_CLEAR(dispatcher->task);
    glue::destroy_and_free<AsyncDispatcherObject>(self);
}

int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(dispatcher->queue);
    Py_VISIT(dispatcher->callback);
    Py_VISIT(dispatcher->sock);
    Py_VISIT(dispatcher->task);
    return 0;
}

int dispatcher_clear(PyObject* self) noexcept {
    AsyncDispatcherObject* dispatcher = dispatcher_of(self);
    replace_field(dispatcher->queue, glue::none());
    replace_field(dispatcher->callback, glue::none());
    replace_field(dispatcher->sock, glue::none());
    replace_field(dispatcher->task, glue::none());
    return 0;
}

bool reader_runs(const AsyncDispatcherObject* dispatcher) {
    return dispatcher->task != Py_None && !is_done(dispatcher->task);
}

constexpr const char* coalescing_refusal =
    "AsyncDispatcher.coalesce_wakeups cannot change while its reader task is running; close() it first";

using CoalesceWakeups = dravel::CoalesceWakeups<AsyncDispatcherObject, reader_runs, &coalescing_refusal>;

PyGetSetDef properties[] = {CoalesceWakeups::property(), {}};

PyMethodDef methods[] = {
    {"setup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Setup::method)),
     METH_FASTCALL | METH_KEYWORDS,
     "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"},
    {"close", close_method, METH_NOARGS, "AsyncDispatcher.close(self) -> None"},
    glue::enter_method,
    glue::exit_method,
    glue::refuse_reduce_method,
    glue::refuse_setstate_method,
    {},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, "
                       "bool overwrite=False, bool zerocopy=False, bool variable_size=False)")},
    {Py_tp_new, reinterpret_cast<void*>(dispatcher_new)},
    {Py_tp_init, reinterpret_cast<void*>(dispatcher_init)},
    {Py_tp_finalize, reinterpret_cast<void*>(dispatcher_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dispatcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dispatcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dispatcher_clear)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

PyType_Spec spec = {
    "tarsk.utils.dravel.dravel.AsyncDispatcher", sizeof(AsyncDispatcherObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots,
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

void add_async_dispatcher(PyObject* module) {
    ready_wake_waiter_type();
    async_dispatcher_type = glue::add_type(module, spec);
    glue::publish_table(async_dispatcher_type, &table, tarsk::dravel::async_dispatcher_table_name);
}

void add_async_dispatcher_coroutines() {
    for (const auto& method : reader_methods) glue::add_coroutine_method(async_dispatcher_type, method);
}

}  // namespace dravel
