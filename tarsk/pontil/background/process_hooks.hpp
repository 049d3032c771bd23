// The background worker's part in the interpreter's exit and in os.fork().
#pragma once

namespace pontil::background {

// Registers, once per process: an `atexit` function that writes and flushes
// every queued record before the interpreter finalises, and `os.fork`
// handlers that stop the worker with nothing queued across the fork.
void install_process_hooks();

}  // namespace pontil::background
