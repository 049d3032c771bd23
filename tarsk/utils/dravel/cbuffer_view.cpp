#include "cbuffer_view.hpp"

#include "conversions.hpp"
#include "module_state.hpp"

#include <glue/class.hpp>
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
    glue::replace_field(view->holder, glue::Ref());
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

struct CBufferViewClass {
    using Object = CBufferViewObject;
    static constexpr const char* name = "tarsk.utils.dravel.dravel.CBufferView";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr const tarsk::dravel::CBufferViewTable& table = dravel::table;
    static constexpr const char* table_name = tarsk::dravel::cbuffer_view_table_name;
    static constexpr const char* doc_returns = " -> None";

    static void start(CBufferViewObject& view) { view.loader = load_uninitialised; }

    static constexpr auto init_signature = glue::signature("CBufferView", glue::arg<glue::Int>("msg_kind", 4));

    // Running it again re-selects the kind and releases nothing.
    static void init(PyObject* self, int msg_kind) {
        CBufferViewObject* view = view_of(self);
        view->msg_kind = msg_kind;
        view->loader = loader_of(msg_kind);
    }

    // The export and the bytes object of the last loads; releasing an
    // export may run the exporter's Python code.
    static void release(CBufferViewObject& view) {
        glue::SavedError saved;
        release_export(&view);
        glue::replace_field(view.holder, glue::Ref());
    }

    static constexpr auto methods = glue::callables(glue::refuse_reduce_method, glue::refuse_setstate_method);
};

}  // namespace

void add_cbuffer_view(PyObject* module) { glue::add_class<CBufferViewClass>(module); }

}  // namespace dravel
