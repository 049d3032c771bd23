// The four conversion entries that turn Python objects into native buffers
// (data pointer and size), published in the module's `__capi__`.
#pragma once

#include <glue/ref.hpp>

#include <cstddef>

namespace dravel {

int obj_to_cbuf(PyObject* obj, PyObject** holder, char const** data, std::size_t* size) noexcept;
int buf_to_cbuf(PyObject* obj, Py_buffer* view, char const** data, std::size_t* size) noexcept;
int bytes_to_cbuf(PyObject* obj, char const** data, std::size_t* size) noexcept;
int str_to_cbuf(PyObject* obj, char const** data, std::size_t* size) noexcept;

// Adds the four entries to the module's `__capi__`.
void publish_conversions(PyObject* module);

}  // namespace dravel
