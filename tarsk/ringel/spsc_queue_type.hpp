// SPSCQueue: the bounded single-producer/single-consumer queue of byte
// records, for native producers and consumers through its operation table.
#pragma once

#include <glue/ref.hpp>

namespace ringel {

// Creates the class, publishes its operation table and binds it in `module`.
void add_spsc_queue(PyObject* module);

}  // namespace ringel
