// setup_socket: the UDP socket a dispatcher uses as its wake-up channel, with
// a large receive buffer, made through Python's `socket` module.
#pragma once

#include <glue/ref.hpp>

namespace dravel {

// A new unbound IPv4 UDP socket.socket, blocking exactly when `blocking`.
// With `recvbuf` > 0 its receive buffer is forced to that size where the
// platform and privileges allow, else requested; the granted size is logged
// through the module's `logger`.
glue::Ref setup_socket(bool blocking, int recvbuf);

// Binds the Python function `setup_socket` in `module`.
void add_setup_socket(PyObject* module);

}  // namespace dravel
