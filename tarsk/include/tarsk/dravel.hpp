// Native interface of the message bridge tarsk.utils.dravel.dravel for other
// compiled modules: the conversion entries of its `__capi__`, the operation
// tables of its classes, the native layout of their instances, and helpers
// that import them.
//
// A producer that pushes into a SyncDispatcher:
//
//   PyTypeObject* type = tarsk::dravel::import_class("SyncDispatcher");
//   ... check PyObject_TypeCheck(obj, type) ...
//   auto* dispatcher = tarsk::dravel::as_sync_dispatcher(obj);
//   dispatcher->push_fn(obj, data, size);   // from any one thread, no GIL
//
// push_fn answers kFull at once when the queue is full; a producer that
// would rather wait for room calls the table's push_waiting entry:
//
//   dispatcher->table->push_waiting(obj, data, size, 100'000'000);  // up to 0.1 s
#pragma once

#include <tarsk/capi.hpp>
#include <tarsk/wake_coalescing.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

namespace tarsk::dravel {

inline constexpr const char* module_name = "tarsk.utils.dravel.dravel";

// ---------------------------------------------------------------------------
// Native buffers and the conversion entries

// How a Python object becomes a native buffer. Any value outside 0..3 means
// automatic: the kind is chosen per object.
enum MessageKind : int {
    kBytesMessage = 0,      // a bytes object's own storage
    kStrMessage = 1,        // a str's cached UTF-8 form
    kBufferMessage = 2,     // a simple buffer export
    kObjectMessage = 3,     // the bytes object made by PyObject_Bytes
    kAutomaticMessage = 4,  // bytes, then str, then buffer, then object
};

// Each entry returns 0, or -1 with a Python exception set.
//
// obj_to_cbuf: *holder = bytes(obj), a new reference the caller releases
//   after the last use of *data. On failure *holder is null and *data and
//   *size are unchanged.
// buf_to_cbuf: a simple buffer export of obj into *view, which the caller
//   releases with PyBuffer_Release after the last use of *data.
// bytes_to_cbuf: the storage of the bytes object obj; no reference taken.
//   Anything else raises TypeError.
// str_to_cbuf: the UTF-8 form of the str obj, owned by the string. On
//   failure *data is null.
using ObjToCbuf = int (*)(PyObject* obj, PyObject** holder, char const** data, std::size_t* size);
using BufToCbuf = int (*)(PyObject* obj, Py_buffer* view, char const** data, std::size_t* size);
using BytesToCbuf = int (*)(PyObject* obj, char const** data, std::size_t* size);
using StrToCbuf = int (*)(PyObject* obj, char const** data, std::size_t* size);

// The signature texts the `__capi__` capsules are named by.
inline constexpr const char* obj_to_cbuf_signature = "int (PyObject *, PyObject **, char const **, size_t *)";
inline constexpr const char* buf_to_cbuf_signature = "int (PyObject *, Py_buffer *, char const **, size_t *)";
inline constexpr const char* bytes_to_cbuf_signature = "int (PyObject *, char const **, size_t *)";
inline constexpr const char* str_to_cbuf_signature = "int (PyObject *, char const **, size_t *)";

struct Conversions {
    ObjToCbuf obj_to_cbuf;
    BufToCbuf buf_to_cbuf;
    BytesToCbuf bytes_to_cbuf;
    StrToCbuf str_to_cbuf;
};

// Fills `out` from the module's `__capi__`, checking every signature text.
// Returns 0, or -1 with a Python exception set.
inline int import_conversions(Conversions& out) {
    out.obj_to_cbuf = capi::import_function<ObjToCbuf>(module_name, "obj_to_cbuf", obj_to_cbuf_signature);
    if (out.obj_to_cbuf == nullptr) return -1;
    out.buf_to_cbuf = capi::import_function<BufToCbuf>(module_name, "buf_to_cbuf", buf_to_cbuf_signature);
    if (out.buf_to_cbuf == nullptr) return -1;
    out.bytes_to_cbuf =
        capi::import_function<BytesToCbuf>(module_name, "bytes_to_cbuf", bytes_to_cbuf_signature);
    if (out.bytes_to_cbuf == nullptr) return -1;
    out.str_to_cbuf = capi::import_function<StrToCbuf>(module_name, "str_to_cbuf", str_to_cbuf_signature);
    return out.str_to_cbuf == nullptr ? -1 : 0;
}

// ---------------------------------------------------------------------------
// CBufferView: a reusable view that native code points at one Python object
// after another, with the GIL held. After a successful load, `data` and
// `size` describe the object's bytes.

// Loads `obj` into the view: 0, or -1 with a Python exception set.
using LoadOperation = int (*)(PyObject* self, PyObject* obj);

struct CBufferViewTable {
    LoadOperation load_bytes;  // kind 0
    LoadOperation load_buf;    // kind 2; keeps the export until the next load_buf
    LoadOperation load_str;    // kind 1
    LoadOperation load_obj;    // kind 3; keeps the bytes object until the next load_obj
    LoadOperation load;        // automatic
};

struct CBufferViewObject {
    PyObject_HEAD
    const CBufferViewTable* table;
    char const* data;       // null until the first successful load
    std::size_t size;
    int msg_kind;           // the kind given at construction
    Py_buffer view;         // holds an export while view.buf is non-null
    PyObject* holder;       // the bytes object of the last load_obj, or null
    LoadOperation loader;   // the operation of msg_kind
};

inline CBufferViewObject* as_cbuffer_view(PyObject* object) {
    return reinterpret_cast<CBufferViewObject*>(object);
}

// ---------------------------------------------------------------------------
// The wake-up channel of the dispatchers: each stored message is followed by
// a one-byte datagram to the dispatcher's own loopback socket.

#if defined(_WIN32)
using PlatformSocket = SOCKET;
#else
using PlatformSocket = int;
#endif
inline constexpr PlatformSocket invalid_socket = static_cast<PlatformSocket>(-1);

// `wake_fd` is read by producers without the GIL; the module reads and
// writes it atomically (std::atomic_ref). With the `wake_channel` "eventfd"
// it is an eventfd that a wake-up increments, and `wake_addr` stays zero.
struct WakeTarget {
    PlatformSocket wake_fd;  // invalid_socket when there is no socket
    sockaddr_in wake_addr;   // AF_INET, port in network order, address
};

// The channels a dispatcher's `setup` may open: the loopback datagram, or an
// eventfd that producers write to and the reader reads, with no socket.
enum class WakeChannel : unsigned char { udp, eventfd };

// Counters of a dispatcher's reader and of its `close`, kept with the GIL.
struct ReaderCounts {
    std::uint64_t delivered = 0;        // callbacks that returned
    std::uint64_t errors = 0;           // callbacks that raised
    std::uint64_t dropped_at_close = 0;  // records still queued when close ran
};

// ---------------------------------------------------------------------------
// SyncDispatcher: native producers push records; a native reader thread hands
// each one as bytes to a Python callback.

// Optional arguments of `setup`: `count` (0 to 2) says how many of the fields
// after it are given; the others take "127.0.0.1" and 16777216. A null
// record means none is given.
struct SetupOptions {
    int count;
    PyObject* host;
    int recvbuf;
};

// Push entries: the queue's result, 1 when the record was stored (see
// tarsk/ringel.hpp for the others).
using PushEntry = int (*)(PyObject* self, char const* data, std::size_t size);

// A push that waits for room, without the GIL, for at most `timeout_ns`
// nanoseconds (a negative value: no limit), in the instance's mode (fixed
// or variable size, waking the reader as push_fn does). Returns 1 when the
// record was stored, kFull when the queue was still full at the timeout,
// kClosed when the dispatcher was closed before or while it waited, and
// kTooLarge at once for a record the queue can never hold.
using WaitingPushEntry = int (*)(PyObject* self, char const* data, std::size_t size, std::int64_t timeout_ns);

// Operation table of `SyncDispatcher`, in slot order. With `skip_override` 0,
// a Python subclass's override of `setup` or `close` is called instead.
// `setup` and `close` leave a Python exception set on failure, which the
// caller tests with PyErr_Occurred(); they need the GIL. The pushes need no
// GIL; call them from one producer thread at a time.
struct SyncDispatcherTable {
    void (*setup)(PyObject* self, int skip_override, SetupOptions* options);
    PushEntry push;               // non-blocking, fixed size, with a wake-up datagram
    PushEntry push_var;           // non-blocking, variable size, with a wake-up datagram
    PushEntry push_blocking;      // blocking mode, fixed size
    PushEntry push_var_blocking;  // blocking mode, variable size
    // Reader routines: deliver records until the dispatcher is closed.
    void (*try_pop)(PyObject* self);
    void (*try_pop_var)(PyObject* self);
    void (*pop)(PyObject* self);
    void (*pop_var)(PyObject* self);
    void (*close)(PyObject* self, int skip_override);
    WaitingPushEntry push_waiting;  // waits for room: for producers that would otherwise spin on kFull
};

// Native state of a SyncDispatcher beyond its plain fields, used by the
// module only.
struct SyncDispatcherState {
    std::atomic<bool> running{true};
    std::thread thread;  // the attached reader; empty when detached or joined
    // Reader routines running on this instance: one, or for a moment two
    // when `setup` follows `close` before the old reader has ended (with the
    // module's reader registry locked).
    int live_readers = 0;
    // The instance was deallocated on a reader's own thread (a callback
    // dropped the last reference); that reader frees it when it ends.
    bool free_after_reader = false;
    // The reference a detached reader owns for its whole run, handed over
    // by setup (written with the GIL).
    PyObject* reader_reference = nullptr;
    // Keeps the counter below, which a producer writes on every wake-up,
    // off the cache line of `running`, which the reader reads on every pass.
    char cache_line_gap[64];
    // Producers inside a wake-up send; close waits for them before the
    // socket goes, so no datagram is ever sent on a reused handle.
    std::atomic<int> wake_senders{0};
    // Pushes refused because the queue was full; written by the producer
    // only, on its own cache line, and only when a push fails.
    std::atomic<std::uint64_t> refused_pushes{0};
    // The errno of the first wake-up datagram a producer could not send (0
    // while none failed), for the reader to report; and whether it did.
    std::atomic<int> wake_failure{0};
    bool wake_failure_reported = false;
    // The `coalesce_wakeups` property: the reader that setup starts asks
    // producers for a wake-up only when it is about to sleep (written with
    // the GIL while no reader runs).
    bool coalesce_wakeups = false;
    // The handshake of coalesced wake-ups between the producers and the reader.
    WakeCoalescing wake_coalescing;
    // The `keep_running_on_error` property (written with the GIL while no
    // reader runs).
    bool keep_running_on_error = false;
    // What the reader did with the messages it took (written with the GIL).
    ReaderCounts counts;
    // The `batch_size` property: the most messages the reader that setup
    // starts hands the callback in one list; 0 for one message per call
    // (written with the GIL while no reader runs).
    std::size_t batch_size = 0;
    // The `wake_channel` property: what the next setup opens (written with
    // the GIL while no reader runs).
    WakeChannel wake_channel = WakeChannel::udp;
};

struct SyncDispatcherObject {
    PyObject_HEAD
    const SyncDispatcherTable* table;
    PyObject* queue;  // SPSCQueue or None
    WakeTarget wake;
    int detach;
    int variable_size;
    PushEntry push_fn;  // the push entry of this instance's mode
    PyObject* callback;
    PyObject* sock;  // socket.socket or None
    int nonblocking;
    SyncDispatcherState state;
};

inline SyncDispatcherObject* as_sync_dispatcher(PyObject* object) {
    return reinterpret_cast<SyncDispatcherObject*>(object);
}

// ---------------------------------------------------------------------------
// TarskPipe: byte records from one native thread to another, no Python.

// Waits for a record: 1 with it in *data and *size, another result when none
// will come (see tarsk/ringel.hpp).
using PopEntry = int (*)(PyObject* self, char const** data, std::size_t* size);
using ReleaseEntry = int (*)(PyObject* self);

// Operation table of `TarskPipe`, in slot order; no entry needs the GIL.
struct TarskPipeTable {
    PushEntry push_blocking;
    PushEntry push_var_blocking;
    PopEntry pop_blocking;
    PopEntry pop_var_blocking;
    ReleaseEntry release;      // gives the record of pop_blocking back
    ReleaseEntry release_var;  // does nothing
};

// Producer: push_fn(pipe, data, size). Consumer: pop_fn(pipe, &data, &size),
// read the record, release_fn(pipe), next pop_fn.
struct TarskPipeObject {
    PyObject_HEAD
    const TarskPipeTable* table;
    PyObject* queue;  // SPSCQueue or None
    PushEntry push_fn;
    PopEntry pop_fn;
    ReleaseEntry release_fn;
};

inline TarskPipeObject* as_tarsk_pipe(PyObject* object) { return reinterpret_cast<TarskPipeObject*>(object); }

// ---------------------------------------------------------------------------
// AsyncDispatcher: native producers push records; a reader task on an asyncio
// event loop awaits a coroutine callback with each one as bytes.

// Operation table of `AsyncDispatcher`, in slot order. `setup` needs the GIL
// and an event loop running in the calling thread, and leaves a Python
// exception set on failure (test with PyErr_Occurred()); with
// `skip_override` 0 a Python subclass's override of `setup` is called
// instead. The pushes need no GIL; call them from one producer thread at a
// time. Each returns the queue's result; after a stored record it sends the
// wake-up datagram.
struct AsyncDispatcherTable {
    void (*setup)(PyObject* self, int skip_override, SetupOptions* options);
    PushEntry push;      // fixed size
    PushEntry push_var;  // variable size
    WaitingPushEntry push_waiting;  // waits for room: for producers that would otherwise spin on kFull
};

// Native state of an AsyncDispatcher beyond its plain fields, used by the
// module only.
struct AsyncDispatcherState {
    // Keeps the counter below, which a producer writes on every wake-up,
    // off the cache line of the fields the reader reads for every record.
    char cache_line_gap[64];
    // Producers inside a wake-up send; close waits for them before the
    // socket goes, so no datagram is ever sent on a reused handle.
    std::atomic<int> wake_senders{0};
    // Pushes refused because the queue was full; written by the producer
    // only, on its own cache line, and only when a push fails.
    std::atomic<std::uint64_t> refused_pushes{0};
    // The errno of the first wake-up datagram a producer could not send (0
    // while none failed), for the reader to report; and whether it did.
    std::atomic<int> wake_failure{0};
    bool wake_failure_reported = false;
    // The `coalesce_wakeups` property: the reader that setup starts asks
    // producers for a wake-up only when it is about to sleep (written with
    // the GIL while no reader runs).
    bool coalesce_wakeups = false;
    // The handshake of coalesced wake-ups between the producers and the reader.
    WakeCoalescing wake_coalescing;
    // The `keep_running_on_error` property (written with the GIL while no
    // reader runs).
    bool keep_running_on_error = false;
    // What the reader did with the messages it took (written with the GIL).
    ReaderCounts counts;
    // The `batch_size` property: the most messages the reader that setup
    // starts hands the callback in one list; 0 for one message per call
    // (written with the GIL while no reader runs).
    std::size_t batch_size = 0;
    // The `wake_channel` property: what the next setup opens (written with
    // the GIL while no reader runs).
    WakeChannel wake_channel = WakeChannel::udp;
};

// A producer calls push_fn(dispatcher, data, size). Before the constructor
// has run, push_fn refuses every record (see tarsk/ringel.hpp for results).
struct AsyncDispatcherObject {
    PyObject_HEAD
    const AsyncDispatcherTable* table;
    PyObject* queue;  // SPSCQueue or None
    WakeTarget wake;
    PushEntry push_fn;  // push or push_var, as variable_size says
    PyObject* callback;
    PyObject* sock;  // socket.socket or None
    PyObject* task;  // the reader's asyncio.Task or None
    int running;
    int variable_size;
    AsyncDispatcherState state;
};

inline AsyncDispatcherObject* as_async_dispatcher(PyObject* object) {
    return reinterpret_cast<AsyncDispatcherObject*>(object);
}

// ---------------------------------------------------------------------------
// AsyncQueue: a queue of byte messages between coroutines of one event loop.

// Operation table of `AsyncQueue`. `start_dispatcher` starts the task that
// awaits `callback` with every message; it returns a new reference to None,
// or null with a Python exception set. With `skip_override` 0 a Python
// subclass's override is called instead. Needs the GIL.
struct AsyncQueueTable {
    PyObject* (*start_dispatcher)(PyObject* self, PyObject* callback, int skip_override);
};

// Native state of an AsyncQueue beyond its plain fields, used by the module only.
struct AsyncQueueState {
    bool block_on_full = false;        // a push into a full queue waits on the loop for room
    PyObject* room_waiters = nullptr;  // futures of pushes waiting for room (a list), or None
};

struct AsyncQueueObject {
    PyObject_HEAD
    const AsyncQueueTable* table;
    PyObject* q;  // SPSCQueue or None
    PyObject* loop;
    PyObject* callback;
    PyObject* lock;         // asyncio.Lock
    PyObject* notify_cond;  // asyncio.Condition on `lock`
    PyObject* task;         // the dispatch task or None
    int running;
    AsyncQueueState state;
};

// ---------------------------------------------------------------------------
// Names of the `__vtable__` capsules, and look-ups.

inline constexpr const char* cbuffer_view_table_name = "tarsk::dravel::CBufferViewTable";
inline constexpr const char* sync_dispatcher_table_name = "tarsk::dravel::SyncDispatcherTable";
inline constexpr const char* tarsk_pipe_table_name = "tarsk::dravel::TarskPipeTable";
inline constexpr const char* async_dispatcher_table_name = "tarsk::dravel::AsyncDispatcherTable";
inline constexpr const char* async_queue_table_name = "tarsk::dravel::AsyncQueueTable";

// A class of the module ("SyncDispatcher", "TarskPipe", "CBufferView", ...),
// as a new reference, or null with a Python exception set.
inline PyTypeObject* import_class(const char* class_name) { return capi::import_type(module_name, class_name); }

}  // namespace tarsk::dravel
