// AsyncQueue: a bounded queue of byte messages for asyncio code. Coroutines
// push buffers, strings or objects into its slot queue and pop them as
// bytes, or a dispatch task awaits a coroutine callback for each message; an
// asyncio.Condition wakes waiting consumers. Everything runs on one loop.
#pragma once

#include <glue/ref.hpp>
#include <tarsk/dravel.hpp>

namespace dravel {

using tarsk::dravel::AsyncQueueObject;

extern PyTypeObject* async_queue_type;

inline AsyncQueueObject* async_queue_of(PyObject* self) { return reinterpret_cast<AsyncQueueObject*>(self); }

// Creates the class, publishes its operation table and binds it in `module`.
void add_async_queue(PyObject* module);

// Adds the coroutine methods (the coroutine types must be ready).
void add_async_queue_coroutines();

// Pickling: `__reduce__` and `__setstate__` of the class, and the module
// function `__unpickle_AsyncQueue` that rebuilds an instance.
PyObject* async_queue_reduce(PyObject* self, PyObject*) noexcept;
PyObject* async_queue_setstate(PyObject* self, PyObject* state) noexcept;
void add_async_queue_unpickle(PyObject* module);

}  // namespace dravel
