// `DefaultLogger`: owns nothing and writes through the registry's default
// logger of the moment, so it follows later `set_default` registrations.
#include "logger.hpp"

#include "flushing.hpp"
#include "level_methods.hpp"

#include <glue/capsule.hpp>
#include <glue/errors.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

namespace pontil {

PyTypeObject* default_logger_type = nullptr;

namespace {

using tarsk::pontil::DefaultLoggerObject;
using tarsk::pontil::DefaultLoggerTable;

struct DefaultLoggerTarget {
    static PyTypeObject* type() { return default_logger_type; }
    static void write(PyObject*, PyObject* msg, int level, Colors colors) {
        std::string_view text = message_text(msg);
        const auto logger = tarsk::LoggerRegistry::get_logger(std::string(), true);
        write_if_admitted(*logger, level, text, colors);
    }
    static constexpr std::array<const char*, 6> docs = PONTIL_LEVEL_DOCS("DefaultLogger");
};

const DefaultLoggerTable default_logger_table = {
    level_entry<DefaultLoggerTarget, 0>, level_entry<DefaultLoggerTarget, 1>,
    level_entry<DefaultLoggerTarget, 2>, level_entry<DefaultLoggerTarget, 3>,
    level_entry<DefaultLoggerTarget, 4>, level_entry<DefaultLoggerTarget, 5>,
};

// Arguments are accepted and ignored: a DefaultLogger has nothing to configure.
PyObject* default_logger_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<DefaultLoggerObject*>(self)->table = &default_logger_table;
    return self;
}

void default_logger_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef default_logger_methods[] = {default_logger_flush_method, {}};

PyType_Slot default_logger_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(default_logger_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(default_logger_dealloc)},
    {Py_tp_doc, const_cast<char*>("DefaultLogger()")},
    {Py_tp_methods, default_logger_methods},
    {0, nullptr},
};

PyType_Spec default_logger_spec = {
    "tarsk.pontil.pontil.DefaultLogger",
    sizeof(DefaultLoggerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    default_logger_slots,
};

}  // namespace

void add_default_logger_type(PyObject* module) {
    default_logger_type = glue::add_type(module, default_logger_spec);
    glue::publish_table(default_logger_type, &default_logger_table, tarsk::pontil::default_logger_table_name);
}

void add_default_logger_level_methods() { add_level_methods<DefaultLoggerTarget>(); }

}  // namespace pontil
