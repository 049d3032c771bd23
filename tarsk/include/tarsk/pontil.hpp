// Native interface of the logging module tarsk.pontil.pontil for other
// compiled modules: its `__capi__` look-up entries and the operation tables
// of `Logger` and `DefaultLogger`.
#pragma once

#include <tarsk/capi.hpp>
#include <tarsk/logger_core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tarsk::pontil {

inline constexpr const char* module_name = "tarsk.pontil.pontil";

// Optional arguments of `get_logger_ptr` and `get_logger`. `count` says how
// many of the fields after it the caller supplies (0 to 2); a null record or
// count 0 means name "" and flag 0.
struct LookupOptions {
    int count;
    PyObject* name;
    int flag;
};

// Optional colour arguments of the level entries; `count` (0 to 3) says how
// many of the fields after it are supplied, the others are -1. A null record
// means all three are -1.
struct ColorOptions {
    int count;
    int fg_color;
    int bg_color;
    int effect;
};

// `__capi__` entries and the signature texts their capsules are named by.
using GetLoggerByName = SpdLogger (*)(const char* name);
using GetLoggerPtr = std::shared_ptr<spdlog::logger> (*)(LookupOptions* options);
using GetLogger = void (*)(SpdLogger& result, LookupOptions* options);

inline constexpr const char* get_logger_by_name_signature = "SpdLogger (char const *)";
inline constexpr const char* get_logger_ptr_signature = "std::shared_ptr<spdlog::logger> (LookupOptions *)";
inline constexpr const char* get_logger_signature = "void (SpdLogger &, LookupOptions *)";

}  // namespace tarsk::pontil

namespace tarsk::pontil {

// Level entries of `Logger` and `DefaultLogger`: write `msg` (an exact `str`)
// at the entry's level. With `skip_override` 0, a Python subclass's override
// of the method is called instead. A failure leaves a Python exception set,
// which the caller tests with PyErr_Occurred().
using LevelEntry = void (*)(PyObject* self, PyObject* msg, int skip_override, ColorOptions* colors);

// Operation table of `Logger`, in slot order.
struct LoggerTable {
    SpdLogger (*get_spd_logger)(PyObject* self);  // a copy of the logger's holder
    LevelEntry trace;
    LevelEntry debug;
    LevelEntry info;
    LevelEntry warn;
    LevelEntry error;
    LevelEntry critical;
};

// Operation table of `DefaultLogger`, in slot order.
struct DefaultLoggerTable {
    LevelEntry trace;
    LevelEntry debug;
    LevelEntry info;
    LevelEntry warn;
    LevelEntry error;
    LevelEntry critical;
};

// Names of the `__vtable__` capsules.
inline constexpr const char* logger_table_name = "tarsk::pontil::LoggerTable";
inline constexpr const char* default_logger_table_name = "tarsk::pontil::DefaultLoggerTable";

// Fields that `bind` adds to every record of a logger, as JSON texts.
struct BoundFields {
    std::vector<std::pair<std::string, std::string>> members;  // (key, value), in binding order
    std::string json;  // `,key:value` for every member, in order; empty without fields
};

// Native layout of a `Logger` instance. `spd_logger` and `logger_ptr` share
// the one logger the factory built; a Logger never changes after construction.
// A logger made by `bind` shares it too, with fields of its own.
struct LoggerState {
    LoggerFactory factory;
    SpdLogger spd_logger;
    std::shared_ptr<spdlog::logger> logger_ptr;
    BoundFields bound;
};
struct LoggerObject {
    PyObject_HEAD
    const LoggerTable* table;
    LoggerState state;
};

// A `DefaultLogger` holds its table and the fields it was bound to: it writes
// through the registry's default logger of the moment.
struct DefaultLoggerState {
    BoundFields bound;
};
struct DefaultLoggerObject {
    PyObject_HEAD
    const DefaultLoggerTable* table;
    DefaultLoggerState state;
};

}  // namespace tarsk::pontil
