// A native producer for the message bridge, built the way a user's extension
// module would be: a thread of its own pushes sequence-numbered records into
// a SyncDispatcher or an AsyncDispatcher through the dispatcher's `push_fn`,
// without the GIL.
//
//   producer = dravel_producer.produce(dispatcher, count, size=64, varying=False,
//                                      burst=0, pause=0.0, stamped=False)
//   producer = dravel_producer.send(dispatcher, [b"message", ...])
//   producer.join(timeout=None) -> (stored, result)
//   dravel_producer.record_number(record, size=64, varying=False) -> int
//   dravel_producer.push_time(record) -> int
//
// `produce` pushes the records of dravel_records.hpp, `send` the given
// messages. With `burst` > 0, `produce` pauses for `pause` seconds after
// every `burst` records, long enough for a reader to fall asleep. With
// `stamped`, the first 8 bytes of each record hold the time of its push in
// nanoseconds of the monotonic clock (Python's time.monotonic_ns on
// Linux), which `push_time` reads back. A full queue makes the producer retry; any other refusal ends it, and
// `join` reports the refusing result (1 when every record was stored).
// `record_number` checks a received record and returns its n, raising
// ValueError for anything that is not exactly a record this producer makes.

#include "dravel_records.hpp"

#include <tarsk/dravel.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace td = tarsk::dravel;

namespace {

PyTypeObject* sync_dispatcher_type = nullptr;
PyTypeObject* async_dispatcher_type = nullptr;
PyTypeObject* producer_type = nullptr;

using dravel_records::header_size;
using dravel_records::make_record;

struct Producer {
    PyObject_HEAD
    PyObject* dispatcher;  // kept alive while the thread pushes
    td::PushEntry push_fn;
    std::thread* thread;
    std::mutex* mutex;
    std::condition_variable* finished_signal;
    bool finished;
    bool stop;
    long long stored;
    int result;
    pid_t owner;  // the process whose thread pushes
};

// Record n of a run.
using Records = std::function<std::string(std::uint64_t)>;

// How a run paces its records: after every `burst` records (0: never) it
// sleeps for `pause`; `stamped` records carry the time of their push.
struct Pacing {
    std::uint64_t burst = 0;
    std::chrono::duration<double> pause{0.0};
    bool stamped = false;
};

std::uint64_t monotonic_nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void stamp(std::string& record) {
    std::uint64_t now = monotonic_nanoseconds();
    std::memcpy(record.data(), &now, sizeof now);
}

void run(Producer* producer, std::uint64_t count, Records records, Pacing pacing) {
    long long stored = 0;
    int result = 1;
    for (std::uint64_t number = 0; number < count; ++number) {
        if (pacing.burst != 0 && number != 0 && number % pacing.burst == 0)
            std::this_thread::sleep_for(pacing.pause);
        std::string record = records(number);
        if (pacing.stamped) stamp(record);
        for (;;) {
            result = producer->push_fn(producer->dispatcher, record.data(), record.size());
            if (result != 0) break;
            {
                std::lock_guard lock(*producer->mutex);
                if (producer->stop) break;
            }
            std::this_thread::yield();
        }
        if (result != 1) break;
        ++stored;
    }
    std::lock_guard lock(*producer->mutex);
    producer->stored = stored;
    producer->result = result;
    producer->finished = true;
    producer->finished_signal->notify_all();
}

// Waits for the thread, with the GIL released; on timeout tells it to give
// up, so a test never hangs on a producer whose records nobody takes.
bool wait_for(Producer* producer, double timeout) {
    bool finished;
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(*producer->mutex);
        auto done = [producer] { return producer->finished; };
        if (timeout < 0) {
            producer->finished_signal->wait(lock, done);
        } else {
            producer->finished_signal->wait_for(lock, std::chrono::duration<double>(timeout), done);
        }
        finished = producer->finished;
        producer->stop = true;
    }
    if (producer->thread->joinable()) producer->thread->join();
    Py_END_ALLOW_THREADS
    return finished;
}

PyObject* producer_join(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"timeout", nullptr};
    PyObject* timeout_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &timeout_object))
        return nullptr;
    double timeout = timeout_object == Py_None ? -1.0 : PyFloat_AsDouble(timeout_object);
    if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
    auto* producer = reinterpret_cast<Producer*>(self);
    if (!wait_for(producer, timeout)) {
        PyErr_SetString(PyExc_TimeoutError, "the producer did not finish in time");
        return nullptr;
    }
    return Py_BuildValue("(Li)", producer->stored, producer->result);
}

void producer_dealloc(PyObject* self) {
    auto* producer = reinterpret_cast<Producer*>(self);
    // In the child of a fork the thread, and any lock it held, stayed in the
    // parent: they are left alone.
    if (producer->owner == getpid()) {
        if (producer->thread != nullptr) wait_for(producer, 0.0);
        delete producer->thread;
        delete producer->finished_signal;
        delete producer->mutex;
    }
    Py_XDECREF(producer->dispatcher);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef producer_methods[] = {
    {"join", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(producer_join)),
     METH_VARARGS | METH_KEYWORDS, "join(timeout=None) -> (stored, result)"},
    {},
};

PyType_Slot producer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(producer_dealloc)},
    {Py_tp_methods, producer_methods},
    {0, nullptr},
};

PyType_Spec producer_spec = {"dravel_producer.Producer", sizeof(Producer), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, producer_slots};

bool parse_shape(Py_ssize_t size, std::size_t& checked) {
    if (size < static_cast<Py_ssize_t>(header_size)) {
        PyErr_SetString(PyExc_ValueError, "records are at least 8 bytes");
        return false;
    }
    checked = static_cast<std::size_t>(size);
    return true;
}

PyObject* start(PyObject* dispatcher, std::uint64_t count, Records records, Pacing pacing = {}) {
    td::PushEntry push_fn = nullptr;
    if (PyObject_TypeCheck(dispatcher, sync_dispatcher_type)) push_fn = td::as_sync_dispatcher(dispatcher)->push_fn;
    if (PyObject_TypeCheck(dispatcher, async_dispatcher_type))
        push_fn = td::as_async_dispatcher(dispatcher)->push_fn;
    if (push_fn == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expected a SyncDispatcher or an AsyncDispatcher");
        return nullptr;
    }
    auto* producer = reinterpret_cast<Producer*>(producer_type->tp_alloc(producer_type, 0));
    if (producer == nullptr) return nullptr;
    producer->dispatcher = Py_NewRef(dispatcher);
    producer->push_fn = push_fn;
    producer->owner = getpid();
    producer->mutex = new std::mutex;
    producer->finished_signal = new std::condition_variable;
    producer->thread = new std::thread(run, producer, count, std::move(records), pacing);
    return reinterpret_cast<PyObject*>(producer);
}

PyObject* produce(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dispatcher", "count", "size", "varying", "burst", "pause", "stamped", nullptr};
    PyObject* dispatcher;
    unsigned long long count;
    Py_ssize_t size = 64;
    int varying = 0;
    unsigned long long burst = 0;
    double pause = 0.0;
    int stamped = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK|npKdp", const_cast<char**>(keywords), &dispatcher, &count,
                                     &size, &varying, &burst, &pause, &stamped))
        return nullptr;
    std::size_t record_bytes;
    if (!parse_shape(size, record_bytes)) return nullptr;
    Pacing pacing{burst, std::chrono::duration<double>(pause), stamped != 0};
    return start(
        dispatcher, count,
        [record_bytes, varying](std::uint64_t number) { return make_record(number, record_bytes, varying != 0); },
        pacing);
}

PyObject* push_time(PyObject*, PyObject* args) {
    const char* data;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "y#", &data, &length)) return nullptr;
    std::uint64_t stamp;
    if (length < static_cast<Py_ssize_t>(sizeof stamp)) {
        PyErr_SetString(PyExc_ValueError, "record shorter than its time stamp");
        return nullptr;
    }
    std::memcpy(&stamp, data, sizeof stamp);
    return PyLong_FromUnsignedLongLong(stamp);
}

PyObject* send(PyObject*, PyObject* args) {
    PyObject *dispatcher, *messages;
    if (!PyArg_ParseTuple(args, "OO!", &dispatcher, &PyList_Type, &messages)) return nullptr;
    auto copies = std::make_shared<std::vector<std::string>>();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages); ++i) {
        char* data;
        Py_ssize_t length;
        if (PyBytes_AsStringAndSize(PyList_GET_ITEM(messages, i), &data, &length) < 0) return nullptr;
        copies->emplace_back(data, static_cast<std::size_t>(length));
    }
    return start(dispatcher, copies->size(), [copies](std::uint64_t number) { return (*copies)[number]; });
}

PyObject* record_number(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"record", "size", "varying", nullptr};
    const char* data;
    Py_ssize_t length;
    Py_ssize_t size = 64;
    int varying = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y#|np", const_cast<char**>(keywords), &data, &length, &size,
                                     &varying))
        return nullptr;
    std::size_t record_bytes;
    if (!parse_shape(size, record_bytes)) return nullptr;
    if (length < static_cast<Py_ssize_t>(header_size)) {
        PyErr_SetString(PyExc_ValueError, "record shorter than its header");
        return nullptr;
    }
    std::string_view record(data, static_cast<std::size_t>(length));
    std::uint64_t number = dravel_records::number_of(record);
    if (!dravel_records::is_intact(record, record_bytes, varying != 0)) {
        PyErr_Format(PyExc_ValueError, "record %llu is corrupted", static_cast<unsigned long long>(number));
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(number);
}

PyMethodDef functions[] = {
    {"produce", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(produce)), METH_VARARGS | METH_KEYWORDS,
     "produce(dispatcher, count, size=64, varying=False) -> Producer"},
    {"send", send, METH_VARARGS, "send(dispatcher, messages) -> Producer"},
    {"push_time", push_time, METH_VARARGS, "push_time(record) -> int"},
    {"record_number", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_number)),
     METH_VARARGS | METH_KEYWORDS, "record_number(record, size=64, varying=False) -> int"},
    {},
};

int exec_module(PyObject* module) {
    sync_dispatcher_type = td::import_class("SyncDispatcher");
    if (sync_dispatcher_type == nullptr) return -1;
    async_dispatcher_type = td::import_class("AsyncDispatcher");
    if (async_dispatcher_type == nullptr) return -1;
    producer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&producer_spec));
    if (producer_type == nullptr) return -1;
    return PyModule_AddObjectRef(module, "Producer", reinterpret_cast<PyObject*>(producer_type));
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "dravel_producer", nullptr, 0, functions, module_slots};

}  // namespace

PyMODINIT_FUNC PyInit_dravel_producer() { return PyModuleDef_Init(&definition); }
