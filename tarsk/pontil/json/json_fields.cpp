/*
 * Turns the attributes of a `logging` record into JSON members by way of Python's `json.dumps`.
 * The `dumps` function and the set of standard attribute names are each looked up on first use and
 * held from then on. `extra_fields_of` walks the record's `__dict__`, skips keys that are not str
 * and names in the standard set, and hands each remaining pair to `append_field`. `append_field`
 * writes key and value through `json_text`.
 */
#include "json_fields.hpp"

#include <glue/convert.hpp>
#include <glue/held.hpp>

namespace pontil::json {
namespace {

PyObject* dumps() {
    static glue::Held<PyObject> function;
    // Imported and looked up on the first call only; later calls return the held function.
    if (function.get() == nullptr) function.hold(glue::getattr(glue::import("json").get(), "dumps"));
    return function.get();
}

// The checks are exact except for bool, so a subclass of int, float or str (an IntEnum member,
// say) is written as its str() rather than as a number.
bool keeps_its_type(PyObject* value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyUnicode_CheckExact(value);
}

// The attributes every record of `logging` has, whatever its call passed.
PyObject* standard_attributes() {
    static glue::Held<PyObject> names;
    if (names.get() != nullptr) return names.get();
    glue::Ref logging = glue::import("logging");
    glue::Ref record_class = glue::getattr(logging.get(), "LogRecord");
    glue::Ref empty = glue::str("");
    glue::Ref zero = glue::check(PyLong_FromLong(0));
    glue::Ref no_args = glue::check(PyTuple_New(0));
    glue::Ref record = glue::call(record_class.get(), empty.get(), zero.get(), empty.get(), zero.get(), empty.get(),
                                  no_args.get(), Py_None);
    glue::Ref attributes = glue::getattr(record.get(), "__dict__");
    glue::Ref set = glue::check(PySet_New(attributes.get()));
    // These two are set only when a record is formatted, not when it is built, so the sample
    // record lacks them.
    for (const char* formatted : {"message", "asctime"}) {
        glue::Ref name = glue::str(formatted);
        glue::check_status(PySet_Add(set.get(), name.get()));
    }
    return names.hold(std::move(set));
}

}  // namespace

std::string json_text(PyObject* value) {
    glue::Ref shown = keeps_its_type(value) ? glue::Ref::borrow(value) : glue::check(PyObject_Str(value));
    glue::Ref text = glue::call(dumps(), shown.get());
    return std::string(glue::utf8_of(text.get()));
}

void append_field(std::string& members, PyObject* key, PyObject* value) {
    members.append(",").append(json_text(key)).append(":").append(json_text(value));
}

std::string extra_fields_of(PyObject* record) {
    std::string members;
    glue::Ref attributes = glue::getattr(record, "__dict__");
    PyObject* standard = standard_attributes();
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(attributes.get(), &position, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        // The result is -1 on error, which `check_status` sees before the value is tested.
        const int known = PySet_Contains(standard, key);
        glue::check_status(known);
        if (known == 0) append_field(members, key, value);
    }
    return members;
}

}  // namespace pontil::json
