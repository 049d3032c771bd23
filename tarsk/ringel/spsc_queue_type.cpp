// SPSCQueue: the Python class around tarsk::ringel::SpscQueue. Native code
// drives it through its operation table; the Python methods serve tests and
// diagnostics.
//
// The queue is built when the instance is created, so every instance has
// one and the table entries need no checks. `zerocopy` is stored and
// reported but selects nothing: a push always copies the caller's bytes into
// the ring before it returns (the queue never keeps a pointer to memory the
// caller may release or reuse), and a pop always hands out a pointer into
// the ring without copying. `variable_size` selects the record kind of the
// Python method `push`; native callers pick their operations themselves.
#include "spsc_queue_type.hpp"

#include <glue/class.hpp>
#include <glue/type.hpp>
#include <tarsk/ringel.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace ringel {
namespace {

using tarsk::ringel::SpscQueue;

struct QueueState {
    std::unique_ptr<SpscQueue> queue;
    bool zerocopy = false;
    bool variable_size = false;
    // A Python push that may wait for room runs without the GIL; a second
    // Python thread must not push meanwhile, as the queue has one producer.
    bool python_push_running = false;
};

struct SPSCQueueObject {
    PyObject_HEAD
    const tarsk::ringel::SPSCQueueTable* table;
    QueueState state;
};

QueueState& state_of(PyObject* self) { return reinterpret_cast<SPSCQueueObject*>(self)->state; }
SpscQueue& queue_of(PyObject* self) { return *state_of(self).queue; }

// --- operation table -------------------------------------------------------

int push(PyObject* self, char const* data, std::size_t size) noexcept { return queue_of(self).push(data, size); }

int push_var(PyObject* self, char const* data, std::size_t size) noexcept {
    return queue_of(self).push_var(data, size);
}

int pop_blocking(PyObject* self, char const** data, std::size_t* size) noexcept {
    return queue_of(self).pop_blocking(data, size);
}

int try_pop(PyObject* self, char const** data, std::size_t* size) noexcept {
    return queue_of(self).try_pop(data, size);
}

int release(PyObject* self) noexcept { return queue_of(self).release(); }

int close(PyObject* self) noexcept {
    queue_of(self).close();
    return 0;
}

// The pops deliver records of either kind, and every push wakes a waiting
// consumer, so the blocking and variable-size slots share operations.
constexpr tarsk::ringel::SPSCQueueTable table = {
    push, push, push_var, push_var, nullptr, pop_blocking, release, try_pop, pop_blocking, try_pop, close,
};

// --- Python methods --------------------------------------------------------

class BufferExport {
public:
    explicit BufferExport(PyObject* exporter) { glue::check_status(PyObject_GetBuffer(exporter, &view_, PyBUF_SIMPLE)); }
    ~BufferExport() { PyBuffer_Release(&view_); }
    BufferExport(const BufferExport&) = delete;
    BufferExport& operator=(const BufferExport&) = delete;

    char const* data() const { return static_cast<char const*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_;
};

int store(QueueState& state, const BufferExport& record) {
    SpscQueue& queue = *state.queue;
    return state.variable_size ? queue.push_var(record.data(), record.size())
                               : queue.push(record.data(), record.size());
}

// How long a Python push waits for room before it looks for signals.
constexpr std::chrono::milliseconds signal_check_interval{50};

int store_within(QueueState& state, const BufferExport& record, std::chrono::nanoseconds timeout) {
    SpscQueue& queue = *state.queue;
    return state.variable_size ? queue.push_var_for(record.data(), record.size(), timeout)
                               : queue.push_for(record.data(), record.size(), timeout);
}

// Marks the queue's Python push as running for the guard's lifetime.
class PythonPushRunning {
public:
    explicit PythonPushRunning(QueueState& state) : state_(state) {
        if (state_.python_push_running)
            glue::raise(PyExc_RuntimeError, "another thread is pushing into this SPSCQueue");
        state_.python_push_running = true;
    }
    ~PythonPushRunning() { state_.python_push_running = false; }
    PythonPushRunning(const PythonPushRunning&) = delete;
    PythonPushRunning& operator=(const PythonPushRunning&) = delete;

private:
    QueueState& state_;
};

// A push that may wait for room lets other Python threads run meanwhile. It
// waits in slices and runs the signal handlers between them, so that Ctrl-C
// ends the wait: the handler's exception (KeyboardInterrupt) is raised and
// the record is not stored.
int store_waiting_without_gil(QueueState& state, const BufferExport& record) {
    PythonPushRunning running(state);
    for (;;) {
        int result;
        Py_BEGIN_ALLOW_THREADS
        result = store_within(state, record, signal_check_interval);
        Py_END_ALLOW_THREADS
        if (result != tarsk::ringel::kFull) return result;
        glue::check_status(PyErr_CheckSignals());
    }
}

glue::Ref push_method(PyObject* self, PyObject* data) {
    BufferExport record(data);
    QueueState& state = state_of(self);
    int result = state.queue->block_on_full() ? store_waiting_without_gil(state, record) : store(state, record);
    return glue::check(PyLong_FromLong(result));
}

// The record is copied, then released at once so the producer gets its room back.
glue::Ref try_pop_method(PyObject* self) {
    SpscQueue& queue = queue_of(self);
    char const* data = nullptr;
    std::size_t size = 0;
    if (queue.try_pop(&data, &size) != tarsk::ringel::kDelivered) return glue::none();
    glue::Ref record = glue::Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
    queue.release();
    return glue::check(record.release());
}

void close_method(PyObject* self) { queue_of(self).close(); }

Py_ssize_t queue_length(PyObject* self) noexcept { return static_cast<Py_ssize_t>(queue_of(self).size()); }

// --- properties ------------------------------------------------------------

template <auto Read>
PyObject* get_queue_size(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLongLong(std::invoke(Read, queue_of(self)));
}

template <auto Read>
PyObject* get_queue_flag(PyObject* self, void*) noexcept {
    return PyBool_FromLong(std::invoke(Read, queue_of(self)));
}

template <auto Field>
PyObject* get_state_flag(PyObject* self, void*) noexcept {
    return PyBool_FromLong(state_of(self).*Field);
}

constexpr PyGetSetDef read_only(const char* name, getter get, const char* doc) {
    return {name, get, nullptr, doc, nullptr};
}

// --- the class -------------------------------------------------------------

struct SPSCQueueClass {
    using Object = SPSCQueueObject;
    static constexpr const char* name = "tarsk.ringel.ringel.SPSCQueue";
    static constexpr unsigned flags = Py_TPFLAGS_IMMUTABLETYPE;
    static constexpr const tarsk::ringel::SPSCQueueTable& table = ringel::table;
    static constexpr const char* table_name = tarsk::ringel::spsc_queue_table_name;

    static constexpr auto new_signature = glue::signature(
        "SPSCQueue", glue::arg<glue::SizeT>("slot_size", 2048), glue::arg<glue::SizeT>("capacity", 16384),
        glue::arg<glue::Bool>("overwrite", false), glue::arg<glue::Bool>("zerocopy", false),
        glue::arg<glue::Bool>("block_on_full", false), glue::arg<glue::Bool>("variable_size", false));

    // The queue is built with the instance, so every instance has one.
    static void construct(PyObject* self, std::size_t slot_size, std::size_t capacity, bool overwrite,
                          bool zerocopy, bool block_on_full, bool variable_size) {
        QueueState& state = state_of(self);
        state.queue = std::make_unique<SpscQueue>(slot_size, capacity,
                                                  tarsk::ringel::SpscQueueOptions{overwrite, block_on_full});
        state.zerocopy = zerocopy;
        state.variable_size = variable_size;
    }

    static constexpr auto methods = glue::callables(
        glue::method<push_method>("push", glue::one_arg("data"),
                                  glue::returns("int",
                                                "Stores the bytes of a bytes-like object: 1 when stored, 0 when "
                                                "the queue is full,\n-2 when the record can never fit, -3 when "
                                                "the queue is closed.")),
        glue::method<try_pop_method>("try_pop",
                                     glue::returns("bytes | None", "The oldest record, or None when there is none.")),
        glue::method<close_method>(
            "close", glue::returns("void", "Refuses further pushes and wakes every waiting push and pop.")),
        glue::refuse_reduce_method, glue::refuse_setstate_method);

    static constexpr auto properties = glue::properties(
        read_only("slot_size", get_queue_size<&SpscQueue::slot_size>,
                  "slot_size: 'size_t'\nThe largest fixed-size record, in bytes."),
        read_only("capacity", get_queue_size<&SpscQueue::capacity>,
                  "capacity: 'size_t'\nThe number of fixed-size records the queue holds."),
        read_only("overwrite", get_queue_flag<&SpscQueue::overwrite>,
                  "overwrite: 'bool'\nA push into a full queue drops the oldest records."),
        read_only("zerocopy", get_state_flag<&QueueState::zerocopy>,
                  "zerocopy: 'bool'\nStored as given: a push always copies the record, a pop never does."),
        read_only("block_on_full", get_queue_flag<&SpscQueue::block_on_full>,
                  "block_on_full: 'bool'\nA push into a full queue waits for room."),
        read_only("variable_size", get_state_flag<&QueueState::variable_size>,
                  "variable_size: 'bool'\nThe method push stores variable-size records."),
        read_only("closed", get_queue_flag<&SpscQueue::is_closed>, "closed: 'bool'\nclose() was called."),
        read_only("pushed", get_queue_size<&SpscQueue::pushed>, "pushed: 'size_t'\nRecords stored so far."),
        read_only("popped", get_queue_size<&SpscQueue::popped>, "popped: 'size_t'\nRecords delivered so far."),
        read_only("dropped", get_queue_size<&SpscQueue::dropped>,
                  "dropped: 'size_t'\nRecords replaced by overwriting pushes so far."));

    static inline const std::array<PyType_Slot, 1> slots = {{{Py_sq_length, reinterpret_cast<void*>(queue_length)}}};
};

}  // namespace

void add_spsc_queue(PyObject* module) { glue::add_class<SPSCQueueClass>(module); }

}  // namespace ringel
