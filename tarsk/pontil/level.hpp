// `Level`: integer log levels equal to spdlog's, an IntEnum in Python and a
// plain int natively.
#pragma once

#include <glue/args.hpp>

#include <spdlog/common.h>

#include <array>

namespace pontil {

// Creates the enumeration and binds it in the module as `Level`.
void add_level(PyObject* module);

// A native level from any integer-like object (no range check).
int level_from_python(PyObject* object);

// The member of the module's current `Level` for a native level; ValueError
// "<n> is not a valid Level" outside 0 to 6.
glue::Ref level_to_python(int level);

inline spdlog::level::level_enum to_spdlog(int level) {
    return static_cast<spdlog::level::level_enum>(level);
}

// The members of `Level` by value, as doc lines write a default.
inline constexpr std::array<const char*, 7> shown_levels = {
    "Level.TRACE", "Level.DEBUG", "Level.INFO", "Level.WARN", "Level.ERROR", "Level.CRITICAL", "Level.OFF"};

// A parameter that takes a `Level`: converted like an int, with no range
// check, and written "Level name=Level.INFO" in doc lines.
constexpr glue::Param<glue::Int> level_arg(const char* name, spdlog::level::level_enum default_level) {
    return glue::arg<glue::Int>(name, static_cast<int>(default_level)).shown_as("Level", shown_levels[default_level]);
}

}  // namespace pontil
