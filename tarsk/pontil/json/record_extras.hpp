// What a record carries beyond spdlog's log_msg, for sinks that write every
// part of it apart (the JSON sinks): the message without the traceback the
// text sinks get appended, the traceback, a logger name of the standard
// `logging` package, and fields already written as JSON members. The writer
// of a record makes them current on its thread around its sinks' calls.
#pragma once

#include <string_view>

namespace pontil::json {

struct RecordExtras {
    std::string_view message;      // the message alone, in UTF-8 with lone surrogates kept
    bool has_message = false;      // false: the record's payload is the message
    std::string_view exception;    // empty: no exception
    std::string_view logger_name;  // empty: the spdlog logger's name
    std::string_view fields;       // `,"key":value` members, or empty
};

// The extras of the record being written on this thread, or null.
const RecordExtras* current_record_extras();

// Makes `extras` current for its lifetime (nothing when null).
class ExtrasInScope {
public:
    explicit ExtrasInScope(const RecordExtras* extras);
    ~ExtrasInScope();
    ExtrasInScope(const ExtrasInScope&) = delete;
    ExtrasInScope& operator=(const ExtrasInScope&) = delete;

private:
    const RecordExtras* previous_;
    bool active_;
};

}  // namespace pontil::json
