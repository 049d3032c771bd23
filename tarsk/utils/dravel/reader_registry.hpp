// The reader threads of SyncDispatchers, process-wide.
//
// Interpreter exit: once the interpreter finalises, a thread that asks for
// the interpreter lock is ended on the spot (its stack unwound by force),
// which no reader may meet halfway through Python code. An exit hook tells
// every reader to stop and waits until each has let go of the interpreter
// for good; readers that would start after it do not start. The same hook
// closes AsyncDispatchers whose readers run on loops of other threads.
//
// fork(): the child has none of the parent's reader threads. The registry is
// locked across fork() so the child inherits it whole, and the child forgets
// the readers it lists.
#pragma once

#include <tarsk/dravel.hpp>

#include <chrono>
#include <thread>

namespace dravel {

// A reader routine begins on this thread: false (and nothing counted) when
// the interpreter is past its exit hook. With the GIL.
bool enter_reader(tarsk::dravel::SyncDispatcherObject* dispatcher);
// The reader stops reading `dispatcher` (with the GIL)...
void leave_dispatcher(tarsk::dravel::SyncDispatcherObject* dispatcher);
// ...and, as the last thing it does, holds no thread state any more (no GIL).
void reader_gone() noexcept;

// Joins `thread` if it ends within `timeout`: true when it did, and the
// handle is then empty. Without the GIL.
bool join_within(std::thread& thread, std::chrono::milliseconds timeout) noexcept;

// Empties a handle whose thread needs no join: it was joined already, or it
// stayed in the parent of a fork.
void forget_thread(std::thread& thread) noexcept;

// The dispatcher the calling thread is running a reader routine of, if any.
tarsk::dravel::SyncDispatcherObject* dispatcher_read_on_this_thread() noexcept;

using ReaderRoutine = void (*)(PyObject* self);

// A new thread that runs `routine` on `self`, counted from now until the
// routine has returned, and counted as a reader of `self` from now on. RuntimeError when the interpreter is past its exit
// hook; std::system_error when no thread can be made. With the GIL.
std::thread start_reader_thread(ReaderRoutine routine, PyObject* self);

// Registers the exit hook with Python's `atexit`.
void stop_readers_at_exit();

// fork(): called with the GIL around the system call.
void lock_readers_for_fork() noexcept;
void unlock_readers_in_parent() noexcept;
void forget_parent_readers_in_child() noexcept;

}  // namespace dravel
