// AsyncDispatcher: native producers push records into its slot queue; a
// reader task on an asyncio event loop, woken by loopback datagrams, awaits
// a coroutine callback with each record as bytes.
#pragma once

#include <glue/ref.hpp>

#include <chrono>

namespace dravel {

// Creates the class, publishes its operation table and binds it in `module`.
PyTypeObject* add_async_dispatcher(PyObject* module);

// At interpreter exit: closes the dispatchers whose readers run on loops of
// other threads and waits, up to `grace`, until those readers have ended.
// Finalisation ends such a thread when it next asks for the GIL, which must
// not happen inside a reader. With the GIL.
void stop_async_readers_at_exit(std::chrono::milliseconds grace);

}  // namespace dravel
