#include "cbuffer_view.hpp"

#include "conversions.hpp"
#include "module_state.hpp"

#include <glue/args.hpp>
#include <glue/capsule.hpp>
#include <glue/type.hpp>
#include <tarsk/dravel.hpp>

namespace dravel {
namespace {

using tarsk::dravel::CBufferViewObject;
using tarsk::dravel::LoadOperation;

CBufferViewObject* view_of(PyObject* self) { return tarsk::dravel::as_cbuffer_view(self); }

void release_export(CBufferViewObject* view) {
    if (view->view.buf == nullptr) return;
    PyBuffer_Release(&view->view);
    view->view = Py_buffer{};
}

// Every failed load leaves `data` null, so it never points into storage the
// view has just given up.
int failed_load(CBufferViewObject* view) {
    view->data = nullptr;
    return -1;
}

int load_bytes(PyObject* self, PyObject* obj) noexcept {
    CBufferViewObject* view = view_of(self);
    if (bytes_to_cbuf(obj, &view->data, &view->size) < 0) return failed_load(view);
    return 0;
}

int load_buf(PyObject* self, PyObject* obj) noexcept {
    CBufferViewObject* view = view_of(self);
    release_export(view);
    view->data = nullptr;
    if (buf_to_cbuf(obj, &view->view, &view->data, &view->size) < 0) {
        view->view = Py_buffer{};
        return failed_load(view);
    }
    return 0;
}

int load_str(PyObject* self, PyObject* obj) noexcept {
    CBufferViewObject* view = view_of(self);
    if (str_to_cbuf(obj, &view->data, &view->size) < 0) return failed_load(view);
    return 0;
}

int load_obj(PyObject* self, PyObject* obj) noexcept {
    CBufferViewObject* view = view_of(self);
    view->data = nullptr;
    Py_CLEAR(view->holder);
    if (obj_to_cbuf(obj, &view->holder, &view->data, &view->size) < 0) return failed_load(view);
    return 0;
}

// Bytes and strings are read in place; other buffer exporters through an
// export; anything else through bytes(obj).
int load(PyObject* self, PyObject* obj) noexcept {
    if (PyBytes_Check(obj)) return load_bytes(self, obj);
    if (PyUnicode_Check(obj)) return load_str(self, obj);
    if (PyObject_CheckBuffer(obj)) return load_buf(self, obj);
    return load_obj(self, obj);
}

// The loader of a view whose __init__ never ran.
int load_uninitialised(PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "CBufferView.__init__() has not been called");
    return -1;
}

constexpr tarsk::dravel::CBufferViewTable table = {load_bytes, load_buf, load_str, load_obj, load};

LoadOperation loader_of(int msg_kind) {
    switch (msg_kind) {
        case tarsk::dravel::kBytesMessage: return load_bytes;
        case tarsk::dravel::kStrMessage: return load_str;
        case tarsk::dravel::kBufferMessage: return load_buf;
        case tarsk::dravel::kObjectMessage: return load_obj;
        default: return load;
    }
}

PyObject* view_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    CBufferViewObject* view = view_of(self);
    view->table = &table;
    view->loader = load_uninitialised;
    return self;
}

// Running it again re-selects the kind and releases nothing.
int view_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return glue::guarded([&] {
        static const auto sig = glue::signature("CBufferView", glue::arg<glue::Int>("msg_kind", 4));
        auto [msg_kind] = sig.parse(args, kwargs);
        CBufferViewObject* view = view_of(self);
        view->msg_kind = msg_kind;
        view->loader = loader_of(msg_kind);
        return 0;
    });
}

void view_dealloc(PyObject* self) noexcept {
    glue::SavedError saved;
    CBufferViewObject* view = view_of(self);
    release_export(view);
    Py_CLEAR(view->holder);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef methods[] = {glue::refuse_reduce_method, glue::refuse_setstate_method, {}};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("CBufferView(int msg_kind=4) -> None")},
    {Py_tp_new, reinterpret_cast<void*>(view_new)},
    {Py_tp_init, reinterpret_cast<void*>(view_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "tarsk.utils.dravel.dravel.CBufferView", sizeof(CBufferViewObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots,
};

}  // namespace

void add_cbuffer_view(PyObject* module) {
    PyTypeObject* type = glue::add_type(module, spec);
    glue::publish_table(type, &table, tarsk::dravel::cbuffer_view_table_name);
}

}  // namespace dravel
