// fork() and the bridge's process-wide registries: each is locked across the
// system call, so the child inherits it whole, and the child then drops what
// belonged to the parent's threads (reader threads, producers inside a send).
#pragma once

namespace dravel {

// Registers the handlers with `os.register_at_fork`, which the interpreter
// runs around every os.fork() (multiprocessing's fork start method too).
void install_fork_handlers();

}  // namespace dravel
