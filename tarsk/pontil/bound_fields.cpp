/*
 * Implements bind(): keyword arguments are encoded as JSON texts and merged into a copy of a
 * logger's bound fields, then a new object of the caller's Python type is allocated around a copy
 * of its state, without running that type's constructor. Keys that every JSON record already
 * carries are refused.
 */
#include "bound_fields.hpp"

#include "json/json_fields.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

namespace pontil {
namespace {

using tarsk::pontil::BoundFields;

// The members every JSON record has; a field of the same name would repeat them.
constexpr std::array<std::string_view, 10> record_members = {
    "time", "level", "logger", "message", "file", "line", "function", "thread", "process", "exception"};

// Compares the key's UTF-8 text with the fixed member names; for example, bind(level=1) raises
// ValueError.
void refuse_record_member(PyObject* key) {
    const std::string_view name = glue::utf8_of(key);
    if (std::find(record_members.begin(), record_members.end(), name) != record_members.end())
        glue::raise_format(PyExc_ValueError, "bind() cannot bind '%U': every record has that member", key);
}


// The object of `type` holding a copy of `state`; its constructor does not run.
template <class Object, class State>
glue::Ref new_instance_with(PyTypeObject* type, const void* table, State state) {
    glue::Ref self = glue::check(type->tp_alloc(type, 0));
    auto* object = reinterpret_cast<Object*>(self.get());
    // tp_alloc returns raw object memory, so State is constructed in place; the table pointer is
    // then set so the new object behaves like its source.
    new (&object->state) State(std::move(state));  // moves only: nothing here throws
    object->table = static_cast<decltype(object->table)>(table);
    return self;
}

}  // namespace

// A repeated key replaces the value and keeps the key's first position. For example, with base
// a=1, bind(a=2, b=3) gives members a:2 then b:3, and json becomes ",a:2,b:3" with each text as
// json_text made it. A null dict leaves the members unchanged but still rebuilds json.
BoundFields with_fields(const BoundFields& base, PyObject* keywords) {
    BoundFields fields = base;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (keywords != nullptr && PyDict_Next(keywords, &position, &key, &value)) {
        refuse_record_member(key);
        std::string key_text = json::json_text(key);
        std::string value_text = json::json_text(value);
        auto same_key = [&](const auto& member) { return member.first == key_text; };
        auto existing = std::find_if(fields.members.begin(), fields.members.end(), same_key);
        if (existing != fields.members.end())
            existing->second = std::move(value_text);
        else
            fields.members.emplace_back(std::move(key_text), std::move(value_text));
    }
    fields.json.clear();
    // Each pair starts with a comma, so the text can follow the record's own members directly.
    for (const auto& [key_text, value_text] : fields.members) fields.json.append(",").append(key_text).append(":").append(value_text);
    return fields;
}

void refuse_positional(const char* method, Py_ssize_t given) {
    if (given != 0)
        glue::raise_format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd were given", method, given);
}

// With vectorcall, keyword values follow the nargs positional arguments in args, in kwnames order.
glue::Ref keywords_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    glue::Ref keywords = glue::check(PyDict_New());
    const Py_ssize_t count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i)
        glue::check_status(PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
    return keywords;
}

// Only the bound fields differ from the source; the rest of the state is copied from it.
glue::Ref bound_logger(PyObject* self, PyObject* keywords) {
    auto* logger = reinterpret_cast<tarsk::pontil::LoggerObject*>(self);
    tarsk::pontil::LoggerState state = logger->state;
    state.bound = with_fields(logger->state.bound, keywords);
    return new_instance_with<tarsk::pontil::LoggerObject>(Py_TYPE(self), logger->table, std::move(state));
}

glue::Ref bound_default_logger(PyObject* self, PyObject* keywords) {
    auto* logger = reinterpret_cast<tarsk::pontil::DefaultLoggerObject*>(self);
    // A default logger's state holds only its bound fields, so the new fields are all it needs.
    tarsk::pontil::DefaultLoggerState state{with_fields(logger->state.bound, keywords)};
    return new_instance_with<tarsk::pontil::DefaultLoggerObject>(Py_TYPE(self), logger->table, std::move(state));
}

}  // namespace pontil
