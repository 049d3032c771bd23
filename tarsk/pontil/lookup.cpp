#include "lookup.hpp"

#include <glue/capsule.hpp>
#include <glue/convert.hpp>
#include <tarsk/pontil.hpp>

#include <optional>
#include <string>

namespace pontil {
namespace {

using tarsk::LoggerRegistry;
using tarsk::SpdLogger;
using tarsk::pontil::LookupOptions;

// The name a record supplies, else the default empty string. A record that
// claims a name but holds a null pointer counts as None.
glue::Ref name_of(const LookupOptions* options) {
    if (options == nullptr || options->count < 1) return glue::str("");
    return glue::Ref::borrow(options->name != nullptr ? options->name : Py_None);
}

// The whole content of a bytes or bytearray object; nothing for other types.
std::optional<std::string> byte_string(PyObject* object) {
    if (PyBytes_Check(object)) return std::string(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    if (PyByteArray_Check(object))
        return std::string(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
    return std::nullopt;
}

// A logger name as bytes: a str as UTF-8, bytes or bytearray whole.
std::string name_bytes(PyObject* name) {
    if (PyUnicode_Check(name)) return std::string(glue::utf8_of(name));
    if (auto bytes = byte_string(name)) return *std::move(bytes);
    glue::raise_format(PyExc_TypeError, "expected str, bytes or bytearray, %.200s found", Py_TYPE(name)->tp_name);
}

// The logger registered in spdlog's registry under `name`, or an empty holder.
// It is the core library's registry, where loggers are registered; spdlog::get
// here would search this module's own copy of it.
SpdLogger get_logger_by_name(const char* name) noexcept {
    return glue::guarded_or(SpdLogger(), [&] {
        if (name == nullptr) glue::raise(PyExc_ValueError, "logger name is a null pointer");
        return SpdLogger(LoggerRegistry::spdlog_registry().get(std::string(name)));
    });
}

// The core library's logger for the record's name (the default logger for
// the empty name); an empty pointer with a Python exception set on failure.
// The record's flag has no effect.
std::shared_ptr<spdlog::logger> get_logger_ptr(LookupOptions* options) noexcept {
    return glue::guarded_or(std::shared_ptr<spdlog::logger>(), [&] {
        glue::Ref name = name_of(options);
        return LoggerRegistry::get_logger(name_bytes(name.get()), true);
    });
}

// As get_logger_ptr, but the name goes through its `encode()` and the result
// replaces the holder's logger; on failure the holder is left as it was.
void get_logger(SpdLogger& result, LookupOptions* options) noexcept {
    glue::guarded([&] {
        glue::Ref name = name_of(options);
        glue::Ref encoded = glue::call_method(name.get(), "encode");
        std::optional<std::string> bytes = byte_string(encoded.get());
        if (!bytes)
            glue::raise_format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded.get())->tp_name);
        result.logger_ptr = LoggerRegistry::get_logger(*bytes, true);
    });
}

}  // namespace

void publish_lookup_entries(PyObject* module) {
    namespace api = tarsk::pontil;
    api::GetLoggerByName by_name = &get_logger_by_name;
    api::GetLoggerPtr pointer = &get_logger_ptr;
    api::GetLogger holder = &get_logger;
    glue::publish_function(module, "get_logger_by_name", by_name, api::get_logger_by_name_signature);
    glue::publish_function(module, "get_logger_ptr", pointer, api::get_logger_ptr_signature);
    glue::publish_function(module, "get_logger", holder, api::get_logger_signature);
}

}  // namespace pontil
