// Text as JSON strings: what `json.loads` reads back as the text it came from.
#pragma once

#include <spdlog/common.h>

#include <string_view>

namespace pontil::json {

// Appends `text` as a JSON string, quotes included. The text is UTF-8 in
// which a lone surrogate may appear in its three-byte form (as Python's
// "surrogatepass" writes it): it becomes its \uXXXX escape. Quotes,
// backslashes, control characters (C1 too) and U+2028/U+2029 are escaped,
// so no reader splits a record; any other byte that is not UTF-8 becomes
// U+FFFD.
void append_string(spdlog::memory_buf_t& dest, std::string_view text);

}  // namespace pontil::json
