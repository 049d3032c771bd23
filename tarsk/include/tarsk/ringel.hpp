// Native interface of tarsk.ringel.ringel for other compiled modules: the
// operation table of `SPSCQueue`, its result codes and a helper that imports
// the class with its table.
//
//   const tarsk::ringel::SPSCQueueTable* ops = nullptr;
//   PyTypeObject* type = tarsk::ringel::import_spsc_queue(&ops);   // with the GIL
//   PyObject* queue = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type));
//   ...
//   // on the producer thread, without the GIL:
//   if (ops->push(queue, data, size) == tarsk::ringel::kStored) ...
//
// Every instance keeps a pointer to the table right after its object header
// (tarsk::capi::table_of reads it). No operation needs the GIL; one producer
// thread and one consumer thread may use a queue at a time, and `close` may
// come from any thread. The caller keeps a reference to the queue for as
// long as any thread uses it.
#pragma once

#include <tarsk/capi.hpp>
#include <tarsk/spsc_queue.hpp>  // the result codes kStored, kFull, kTooLarge, kClosed, ...

#include <cstddef>

namespace tarsk::ringel {

inline constexpr const char* module_name = "tarsk.ringel.ringel";
inline constexpr const char* spsc_queue_table_name = "tarsk::ringel::SPSCQueueTable";

// Copies the record into the queue: kStored, kFull, kTooLarge, kClosed or kInvalid.
using PushOperation = int (*)(PyObject* queue, char const* data, std::size_t size);
// kDelivered with the record in *data and *size, or kEmpty / kClosed. The
// record stays readable until the consumer's next operation on the queue.
using PopOperation = int (*)(PyObject* queue, char const** data, std::size_t* size);
using QueueOperation = int (*)(PyObject* queue);

// Operation table of `SPSCQueue`, in slot order.
//
// Fixed-size records hold at most `slot_size` bytes and take one of the
// `capacity` slots; variable-size records may be as large as the ring of
// capacity x slot_size bytes (plus 8 bytes a slot) and take only their own
// bytes plus an 8-byte header. The pops deliver records of either kind.
// A record that an empty queue takes is taken whenever the queue has been
// drained, wherever earlier records left the write position; a record that
// no queue of this size can ever hold is refused at once with kTooLarge,
// never with kFull, so a caller that retries on kFull does not retry for
// ever.
//
// Every push wakes a consumer waiting in a blocking pop, without a system
// call when none waits; the `_blocking` pushes are the same operations as
// their plain twins, named for the callers that pair them with blocking
// pops. Whether a push into a full queue waits is the queue's `block_on_full`
// setting alone; `close` ends such a wait with kClosed. A push copies the
// record into the queue before it returns, whatever `zerocopy` says, so the
// caller may release or reuse its buffer at once.
struct SPSCQueueTable {
    PushOperation push_blocking;      // 0: fixed size
    PushOperation push;               // 1: fixed size
    PushOperation push_var_blocking;  // 2: variable size
    PushOperation push_var;           // 3: variable size
    void (*unused)();                 // 4: null
    PopOperation pop_blocking;        // 5: waits for a record, or kClosed once closed and empty
    QueueOperation release;           // 6: frees the record of the last pop early: 1, or 0 when none is held
    PopOperation try_pop;             // 7: returns at once
    PopOperation pop_var_blocking;    // 8: the same as pop_blocking
    PopOperation try_pop_var;         // 9: the same as try_pop
    QueueOperation close;             // 10: refuses pushes, wakes every waiter; returns 0
};

static_assert(offsetof(SPSCQueueTable, unused) == 4 * sizeof(void*));
static_assert(offsetof(SPSCQueueTable, close) == 10 * sizeof(void*));

// The class SPSCQueue as a new reference, with its operation table in
// *table; null with a Python exception set when the module cannot be
// imported, its SPSCQueue is not a type ("tarsk.ringel.ringel.SPSCQueue is
// not a type object") or carries no table. Needs the GIL.
inline PyTypeObject* import_spsc_queue(const SPSCQueueTable** table) {
    PyTypeObject* type = capi::import_type(module_name, "SPSCQueue");
    if (type == nullptr) return nullptr;
    *table = capi::import_table<SPSCQueueTable>(type, spsc_queue_table_name);
    if (*table == nullptr) Py_CLEAR(type);
    return type;
}

}  // namespace tarsk::ringel
