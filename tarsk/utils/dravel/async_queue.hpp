// AsyncQueue: a bounded queue of byte messages for asyncio code. Coroutines
// push buffers, strings or objects into its slot queue and pop them as
// bytes, or a dispatch task awaits a coroutine callback for each message; an
// asyncio.Condition wakes waiting consumers. Everything runs on one loop.
#pragma once

#include <glue/coroutine_method.hpp>
#include <tarsk/dravel.hpp>

#include <array>

namespace dravel {

using tarsk::dravel::AsyncQueueObject;

inline AsyncQueueObject* async_queue_of(PyObject* self) { return reinterpret_cast<AsyncQueueObject*>(self); }

// Creates the class, publishes its operation table and binds it in `module`.
PyTypeObject* add_async_queue(PyObject* module);

// The coroutine methods: the three pushes, pop, the dispatch loop, shutdown.
extern const std::array<glue::CoroutineCallable, 6> async_queue_coroutine_methods;

// Pickling: `__reduce__` and `__setstate__` of the class, and the module
// function `__unpickle_AsyncQueue` that rebuilds an instance.
glue::Ref async_queue_reduce(PyObject* self);
void async_queue_setstate(PyObject* self, PyObject* state);
void add_async_queue_unpickle(PyObject* module);

}  // namespace dravel
