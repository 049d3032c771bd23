// The reader routines running on SyncDispatchers. When the interpreter exits,
// it must not tear down while a reader may still take the interpreter lock:
// an exit hook tells every registered reader to stop and waits for them.
#pragma once

#include <tarsk/dravel.hpp>

namespace dravel {

// Both with the GIL.
void register_reader(tarsk::dravel::SyncDispatcherObject* dispatcher);
void unregister_reader(tarsk::dravel::SyncDispatcherObject* dispatcher);

// Registers the exit hook with Python's `atexit`.
void stop_readers_at_exit();

}  // namespace dravel
