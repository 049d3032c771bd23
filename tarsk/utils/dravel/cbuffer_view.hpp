// CBufferView: a reusable view that native code points at one Python object
// after another to read its bytes.
#pragma once

#include <glue/ref.hpp>

namespace dravel {

// Creates the class, publishes its operation table and binds it in `module`.
void add_cbuffer_view(PyObject* module);

}  // namespace dravel
