// A compiled client of the message bridge's native interface, built the way a
// user's extension module would be: the conversion entries from `__capi__`,
// and the operation tables of CBufferView, SyncDispatcher and TarskPipe
// reached through each instance's table pointer (checked against the one
// its class publishes).
//
//   convert(entry, obj) -> (status, data, extra)
//       status 0 or -1; data is None when the entry left the data pointer
//       null, else the bytes it points at (b"sentinel" when the entry left
//       data and size as they were); extra is the holder of obj_to_cbuf,
//       or the exception of a failure.
//   view_load(view, operation, obj) -> (status, data, exception)
//       operation: "loader" or a table entry ("load_bytes", ...).
//   view_state(view) -> (msg_kind, holds_export, holds_holder)
//   dispatcher_push(dispatcher, data) -> push_fn's result
//   dispatcher_push_waiting(dispatcher, data, timeout_ns) -> the push_waiting entry's result,
//       called with the GIL released
//   misdirect_wakeups(dispatcher)
//       points the wake-up address at the broadcast address, to which a
//       socket without SO_BROADCAST cannot send: every wake-up fails
//   dispatcher_state(dispatcher) -> (running, reader running, wake_fd, attached)
//   dispatcher_setup(dispatcher, skip_override, options)   options: None or a tuple (host?, recvbuf?)
//   dispatcher_close(dispatcher, skip_override)
//   replace_reader(dispatcher, datagrams)
//       points the instance at a copy of its table whose socket-waiting
//       reader routines count wake-up datagrams until they have seen
//       `datagrams`, then run the built-in routine; a reader that expects
//       one datagram per record, as a compiled subclass might install.
//   counted_datagrams() -> the datagrams the replaced reader has counted
//   pipe_entries(pipe) -> (push_fn, pop_fn, release_fn results)
//   pipe_exchange(pipe, count, size, varying, timeout) -> (received, problem)
//       a producer and a consumer thread move `count` records through the
//       pipe; problem is None or what went wrong, a refused push first.

#include "checked_table.hpp"
#include "dravel_records.hpp"

#include <tarsk/dravel.hpp>

#include <arpa/inet.h>

#include <glue/compat.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace td = tarsk::dravel;

namespace {

td::Conversions conversions{};
PyTypeObject* view_type = nullptr;
PyTypeObject* dispatcher_type = nullptr;
PyTypeObject* pipe_type = nullptr;

PyObject* data_object(char const* data, std::size_t size) {
    if (data == nullptr) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
}

// The pending exception, cleared, as an object (None when there is none).
PyObject* take_exception() {
    PyObject* exception = glue::compat::take_raised_exception();
    return exception != nullptr ? exception : Py_NewRef(Py_None);
}

constexpr char sentinel[] = "sentinel";

PyObject* convert(PyObject*, PyObject* args) {
    const char* entry;
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "sO", &entry, &obj)) return nullptr;
    char const* data = sentinel;
    std::size_t size = sizeof sentinel - 1;
    PyObject* holder = nullptr;
    Py_buffer view{};
    int status;
    if (std::strcmp(entry, "obj_to_cbuf") == 0) {
        status = conversions.obj_to_cbuf(obj, &holder, &data, &size);
    } else if (std::strcmp(entry, "buf_to_cbuf") == 0) {
        status = conversions.buf_to_cbuf(obj, &view, &data, &size);
    } else if (std::strcmp(entry, "bytes_to_cbuf") == 0) {
        status = conversions.bytes_to_cbuf(obj, &data, &size);
    } else if (std::strcmp(entry, "str_to_cbuf") == 0) {
        status = conversions.str_to_cbuf(obj, &data, &size);
    } else {
        PyErr_SetString(PyExc_ValueError, "unknown entry");
        return nullptr;
    }
    PyObject* extra = status < 0 ? take_exception() : holder != nullptr ? Py_NewRef(holder) : Py_NewRef(Py_None);
    PyObject* copy = data_object(data, size);
    if (view.obj != nullptr) PyBuffer_Release(&view);
    Py_XDECREF(holder);
    PyObject* result = copy != nullptr && extra != nullptr ? Py_BuildValue("(iOO)", status, copy, extra) : nullptr;
    Py_XDECREF(copy);
    Py_XDECREF(extra);
    return result;
}

PyObject* view_load(PyObject*, PyObject* args) {
    PyObject *view, *obj;
    const char* operation;
    if (!PyArg_ParseTuple(args, "OsO", &view, &operation, &obj)) return nullptr;
    auto* table = checked_table<td::CBufferViewTable>(view, view_type, td::cbuffer_view_table_name);
    if (table == nullptr) return nullptr;
    td::CBufferViewObject* state = td::as_cbuffer_view(view);
    td::LoadOperation load = nullptr;
    if (std::strcmp(operation, "loader") == 0) load = state->loader;
    if (std::strcmp(operation, "load_bytes") == 0) load = table->load_bytes;
    if (std::strcmp(operation, "load_buf") == 0) load = table->load_buf;
    if (std::strcmp(operation, "load_str") == 0) load = table->load_str;
    if (std::strcmp(operation, "load_obj") == 0) load = table->load_obj;
    if (std::strcmp(operation, "load") == 0) load = table->load;
    if (load == nullptr) {
        PyErr_SetString(PyExc_ValueError, "unknown operation");
        return nullptr;
    }
    int status = load(view, obj);
    PyObject* exception = status < 0 ? take_exception() : Py_NewRef(Py_None);
    PyObject* copy = data_object(state->data, state->size);
    PyObject* result = copy != nullptr ? Py_BuildValue("(iOO)", status, copy, exception) : nullptr;
    Py_XDECREF(copy);
    Py_DECREF(exception);
    return result;
}

PyObject* view_state(PyObject*, PyObject* view) {
    if (checked_table<td::CBufferViewTable>(view, view_type, td::cbuffer_view_table_name) == nullptr) return nullptr;
    td::CBufferViewObject* state = td::as_cbuffer_view(view);
    return Py_BuildValue("(iOO)", state->msg_kind, state->view.buf != nullptr ? Py_True : Py_False,
                         state->holder != nullptr ? Py_True : Py_False);
}

PyObject* dispatcher_push(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    const char* data;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Oy#", &dispatcher, &data, &size)) return nullptr;
    if (checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name) ==
        nullptr)
        return nullptr;
    int result = td::as_sync_dispatcher(dispatcher)->push_fn(dispatcher, data, static_cast<std::size_t>(size));
    return PyLong_FromLong(result);
}

PyObject* misdirect_wakeups(PyObject*, PyObject* dispatcher) {
    if (checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name) == nullptr) return nullptr;
    td::as_sync_dispatcher(dispatcher)->wake.wake_addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    Py_RETURN_NONE;
}

PyObject* dispatcher_push_waiting(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    const char* data;
    Py_ssize_t size;
    long long timeout_ns;
    if (!PyArg_ParseTuple(args, "Oy#L", &dispatcher, &data, &size, &timeout_ns)) return nullptr;
    const auto* table =
        checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name);
    if (table == nullptr) return nullptr;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = table->push_waiting(dispatcher, data, static_cast<std::size_t>(size), timeout_ns);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(result);
}

PyObject* dispatcher_state(PyObject*, PyObject* dispatcher) {
    if (checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name) ==
        nullptr)
        return nullptr;
    td::SyncDispatcherObject* state = td::as_sync_dispatcher(dispatcher);
    return Py_BuildValue("(OOiO)", state->state.running.load() ? Py_True : Py_False,
                         state->state.live_readers > 0 ? Py_True : Py_False, static_cast<int>(state->wake.wake_fd),
                         state->state.thread.joinable() ? Py_True : Py_False);
}

PyObject* dispatcher_setup(PyObject*, PyObject* args) {
    PyObject *dispatcher, *given;
    int skip_override;
    if (!PyArg_ParseTuple(args, "OiO", &dispatcher, &skip_override, &given)) return nullptr;
    auto* table = checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name);
    if (table == nullptr) return nullptr;
    td::SetupOptions options{0, nullptr, 0};
    if (given != Py_None) {
        options.count = static_cast<int>(PyTuple_Size(given));
        if (options.count >= 1) options.host = PyTuple_GET_ITEM(given, 0);
        if (options.count >= 2) options.recvbuf = static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(given, 1)));
    }
    table->setup(dispatcher, skip_override, given == Py_None ? nullptr : &options);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* dispatcher_close(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    int skip_override;
    if (!PyArg_ParseTuple(args, "Oi", &dispatcher, &skip_override)) return nullptr;
    auto* table = checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name);
    if (table == nullptr) return nullptr;
    table->close(dispatcher, skip_override);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pipe_entries(PyObject*, PyObject* pipe) {
    if (checked_table<td::TarskPipeTable>(pipe, pipe_type, td::tarsk_pipe_table_name) == nullptr) return nullptr;
    td::TarskPipeObject* state = td::as_tarsk_pipe(pipe);
    int pushed = state->push_fn(pipe, "x", 1);
    char const* data = nullptr;
    std::size_t size = 0;
    int popped = state->pop_fn(pipe, &data, &size);
    int released = state->release_fn(pipe);
    return Py_BuildValue("(iii)", pushed, popped, released);
}

struct Exchange {
    PyObject* pipe;
    td::TarskPipeObject* state;
    std::uint64_t count;
    std::size_t size;
    bool varying;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> consumer_done{false};
    int refused = 1;      // the producer's refusing push result, if any
    std::string problem;  // written by the consumer only
};

void produce_records(Exchange& exchange) {
    for (std::uint64_t number = 0; number < exchange.count; ++number) {
        std::string record = dravel_records::make_record(number, exchange.size, exchange.varying);
        int result;
        while ((result = exchange.state->push_fn(exchange.pipe, record.data(), record.size())) == 0) {
            if (exchange.consumer_done.load()) return;
            std::this_thread::yield();
        }
        if (result != 1) {
            exchange.refused = result;
            return;
        }
    }
}

void consume_records(Exchange& exchange) {
    for (std::uint64_t expected = 0; expected < exchange.count; ++expected) {
        char const* data = nullptr;
        std::size_t size = 0;
        int result = exchange.state->pop_fn(exchange.pipe, &data, &size);
        std::string_view record(data, result == 1 ? size : 0);
        if (result != 1) {
            exchange.problem = "pop result " + std::to_string(result);
        } else if (!dravel_records::is_intact(record, exchange.size, exchange.varying)) {
            exchange.problem = "record after " + std::to_string(expected) + " corrupted";
        } else if (dravel_records::number_of(record) != expected) {
            exchange.problem = "record " + std::to_string(dravel_records::number_of(record)) + " arrived as " +
                               std::to_string(expected);
        }
        if (!exchange.problem.empty()) break;
        exchange.state->release_fn(exchange.pipe);
        exchange.received.store(expected + 1);
    }
    exchange.consumer_done.store(true);
}

// A consumer still waiting after the timeout is released by records it will
// report as out of order.
void release_stuck_consumer(Exchange& exchange, double timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!exchange.consumer_done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string stop = dravel_records::make_record(~std::uint64_t{0}, dravel_records::header_size, false);
    while (!exchange.consumer_done.load()) {
        exchange.state->push_fn(exchange.pipe, stop.data(), stop.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PyObject* pipe_exchange(PyObject*, PyObject* args) {
    PyObject* pipe;
    unsigned long long count;
    Py_ssize_t size;
    int varying;
    double timeout;
    if (!PyArg_ParseTuple(args, "OKnpd", &pipe, &count, &size, &varying, &timeout)) return nullptr;
    if (checked_table<td::TarskPipeTable>(pipe, pipe_type, td::tarsk_pipe_table_name) == nullptr) return nullptr;
    if (size < static_cast<Py_ssize_t>(dravel_records::header_size)) {
        PyErr_SetString(PyExc_ValueError, "records are at least 8 bytes");
        return nullptr;
    }
    Exchange exchange{pipe, td::as_tarsk_pipe(pipe), count, static_cast<std::size_t>(size), varying != 0};
    Py_BEGIN_ALLOW_THREADS
    std::thread consumer(consume_records, std::ref(exchange));
    std::thread producer(produce_records, std::ref(exchange));
    producer.join();
    release_stuck_consumer(exchange, timeout);
    consumer.join();
    Py_END_ALLOW_THREADS
    if (exchange.refused != 1) exchange.problem = "push result " + std::to_string(exchange.refused);
    if (exchange.problem.empty()) return Py_BuildValue("(KO)", exchange.received.load(), Py_None);
    return Py_BuildValue("(Ks)", exchange.received.load(), exchange.problem.c_str());
}

// --- a replaced reader --------------------------------------------------------

const td::SyncDispatcherTable* builtin_table = nullptr;
td::SyncDispatcherTable replaced_table{};
std::atomic<long> expected_datagrams{0};
std::atomic<long> datagrams_counted{0};

// Receives datagrams until the expected number came; false when the
// dispatcher closed first.
bool count_datagrams(PyObject* self) {
    td::SyncDispatcherObject* dispatcher = td::as_sync_dispatcher(self);
    td::PlatformSocket fd = dispatcher->wake.wake_fd;
    while (dispatcher->state.running.load() && datagrams_counted.load() < expected_datagrams.load()) {
        char byte;
        if (recv(fd, &byte, 1, 0) < 0) return false;
        datagrams_counted.fetch_add(1);
    }
    return dispatcher->state.running.load();
}

void count_then_try_pop(PyObject* self) {
    if (count_datagrams(self)) builtin_table->try_pop(self);
}

void count_then_try_pop_var(PyObject* self) {
    if (count_datagrams(self)) builtin_table->try_pop_var(self);
}

PyObject* replace_reader(PyObject*, PyObject* args) {
    PyObject* dispatcher;
    long datagrams;
    if (!PyArg_ParseTuple(args, "Ol", &dispatcher, &datagrams)) return nullptr;
    auto* table = checked_table<td::SyncDispatcherTable>(dispatcher, dispatcher_type, td::sync_dispatcher_table_name);
    if (table == nullptr) return nullptr;
    builtin_table = table;
    replaced_table = *table;
    replaced_table.try_pop = count_then_try_pop;
    replaced_table.try_pop_var = count_then_try_pop_var;
    expected_datagrams = datagrams;
    datagrams_counted = 0;
    td::as_sync_dispatcher(dispatcher)->table = &replaced_table;
    Py_RETURN_NONE;
}

PyObject* counted_datagrams(PyObject*, PyObject*) { return PyLong_FromLong(datagrams_counted.load()); }

PyMethodDef functions[] = {
    {"convert", convert, METH_VARARGS, nullptr},
    {"view_load", view_load, METH_VARARGS, nullptr},
    {"view_state", view_state, METH_O, nullptr},
    {"dispatcher_push", dispatcher_push, METH_VARARGS, nullptr},
    {"dispatcher_push_waiting", dispatcher_push_waiting, METH_VARARGS, nullptr},
    {"misdirect_wakeups", misdirect_wakeups, METH_O, nullptr},
    {"dispatcher_state", dispatcher_state, METH_O, nullptr},
    {"dispatcher_setup", dispatcher_setup, METH_VARARGS, nullptr},
    {"dispatcher_close", dispatcher_close, METH_VARARGS, nullptr},
    {"replace_reader", replace_reader, METH_VARARGS, nullptr},
    {"counted_datagrams", counted_datagrams, METH_NOARGS, nullptr},
    {"pipe_entries", pipe_entries, METH_O, nullptr},
    {"pipe_exchange", pipe_exchange, METH_VARARGS, nullptr},
    {},
};

int exec_module(PyObject*) {
    if (td::import_conversions(conversions) < 0) return -1;
    view_type = td::import_class("CBufferView");
    dispatcher_type = td::import_class("SyncDispatcher");
    pipe_type = td::import_class("TarskPipe");
    return view_type != nullptr && dispatcher_type != nullptr && pipe_type != nullptr ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "dravel_probe", nullptr, 0, functions, module_slots};

}  // namespace

PyMODINIT_FUNC PyInit_dravel_probe() { return PyModuleDef_Init(&definition); }
