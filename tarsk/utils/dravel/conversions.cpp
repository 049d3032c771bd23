/*
 * Turns a Python object into a data pointer and a byte count, returning 0 on success or -1 with a
 * Python exception set, and publishes the four variants in the module's capability table. They
 * differ in what keeps the bytes alive. obj_to_cbuf returns a new bytes object in `holder`, which
 * the caller releases. buf_to_cbuf fills a view that the caller must pass to PyBuffer_Release. The
 * bytes and str variants borrow storage that `obj` itself owns.
 */
#include "conversions.hpp"

#include <glue/capsule.hpp>
#include <tarsk/dravel.hpp>

namespace dravel {

int obj_to_cbuf(PyObject* obj, PyObject** holder, char const** data, std::size_t* size) noexcept {
    *holder = PyObject_Bytes(obj);
    if (*holder == nullptr) return -1;
    *data = PyBytes_AS_STRING(*holder);
    *size = static_cast<std::size_t>(PyBytes_GET_SIZE(*holder));
    return 0;
}

int buf_to_cbuf(PyObject* obj, Py_buffer* view, char const** data, std::size_t* size) noexcept {
    // PyBUF_SIMPLE asks for one contiguous run of bytes, with no format or shape.
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) return -1;
    *data = static_cast<char const*>(view->buf);
    *size = static_cast<std::size_t>(view->len);
    return 0;
}

// Reading another object's storage as bytes would hand out arbitrary memory,
// so anything but bytes (or a subclass) is refused.
int bytes_to_cbuf(PyObject* obj, char const** data, std::size_t* size) noexcept {
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(obj)->tp_name);
        return -1;
    }
    *data = PyBytes_AS_STRING(obj);
    *size = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    return 0;
}

int str_to_cbuf(PyObject* obj, char const** data, std::size_t* size) noexcept {
    Py_ssize_t length = 0;
    *data = PyUnicode_AsUTF8AndSize(obj, &length);
    if (*data == nullptr) return -1;
    *size = static_cast<std::size_t>(length);
    return 0;
}

void publish_conversions(PyObject* module) {
    using namespace tarsk::dravel;
    // Published as the exact pointer types consumers import them as.
    glue::publish_function(module, "obj_to_cbuf", ObjToCbuf{&obj_to_cbuf}, obj_to_cbuf_signature);
    glue::publish_function(module, "buf_to_cbuf", BufToCbuf{&buf_to_cbuf}, buf_to_cbuf_signature);
    glue::publish_function(module, "bytes_to_cbuf", BytesToCbuf{&bytes_to_cbuf}, bytes_to_cbuf_signature);
    glue::publish_function(module, "str_to_cbuf", StrToCbuf{&str_to_cbuf}, str_to_cbuf_signature);
}

}  // namespace dravel
