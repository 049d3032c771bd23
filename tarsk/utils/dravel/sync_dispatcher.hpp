// SyncDispatcher: native producers push records into its slot queue; one
// native reader thread, started by `setup`, hands each record as bytes to a
// Python callback, holding the interpreter lock only for that call.
#pragma once

#include <glue/ref.hpp>
#include <tarsk/dravel.hpp>

namespace dravel {

using tarsk::dravel::SyncDispatcherObject;

// Creates the class, publishes its operation table and binds it in `module`.
PyTypeObject* add_sync_dispatcher(PyObject* module);

inline SyncDispatcherObject* dispatcher_of(PyObject* self) { return tarsk::dravel::as_sync_dispatcher(self); }

// Tells a running reader to stop: clears `running`, closes the queue and
// shuts the wake-up channel after one last datagram. With the GIL.
void signal_stop(SyncDispatcherObject* dispatcher) noexcept;

// Completes a deallocation that was left to the reader (see
// SyncDispatcherState::free_after_reader). With the GIL.
void free_sync_dispatcher(PyObject* self) noexcept;

// The reader routines of the four modes (operation table entries 5 to 8).
// Each runs on the calling thread until the dispatcher closes or a callback
// raises, taking the GIL itself whenever it touches Python objects.
void read_try_pop(PyObject* self);
void read_try_pop_var(PyObject* self);
void read_pop(PyObject* self);
void read_pop_var(PyObject* self);

}  // namespace dravel
