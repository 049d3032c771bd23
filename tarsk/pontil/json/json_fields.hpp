// Fields of a record written as JSON members, made with Python's `json`
// module, so that each reads back with its own type: str, int, float, bool
// and None as themselves, anything else as its str().
#pragma once

#include <glue/ref.hpp>

#include <string>

namespace pontil::json {

// `value` as JSON text: str, int, float, bool and None as themselves,
// anything else as its str().
std::string json_text(PyObject* value);

// `,"key":value` for one field.
void append_field(std::string& members, PyObject* key, PyObject* value);

// The members of a standard `logging` record that it did not get from
// `logging` itself: the `extra` fields of its call.
std::string extra_fields_of(PyObject* record);

}  // namespace pontil::json
