// TarskPipe: byte records from one native thread to another through a slot
// queue; Python only creates it and hands it to compiled code.
#pragma once

#include <glue/ref.hpp>

namespace dravel {

// Creates the class, publishes its operation table and binds it in `module`.
void add_tarsk_pipe(PyObject* module);

}  // namespace dravel
