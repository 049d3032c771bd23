// `Level`: integer log levels equal to spdlog's, an IntEnum in Python and a
// plain int natively.
#pragma once

#include <glue/ref.hpp>

#include <spdlog/common.h>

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

}  // namespace pontil
