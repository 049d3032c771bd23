// Text as JSON strings: what `json.loads` reads back as the text it came from.
#pragma once

#include <cstddef>
#include <string_view>

namespace pontil::json {

// The most bytes write_string writes for a text of `size` bytes.
constexpr std::size_t string_bound(std::size_t size) { return 2 + 6 * size; }

// Writes `text` as a JSON string, quotes included, at `out` (which has room
// for string_bound(text.size()) bytes) and returns the end. The text is
// UTF-8 in which a lone surrogate may appear in its three-byte form (as
// Python's "surrogatepass" writes it): it becomes its \uXXXX escape. Quotes,
// backslashes, control characters (C1 too) and U+2028/U+2029 are escaped,
// so no reader splits a record; any other byte that is not UTF-8 becomes
// U+FFFD.
char* write_string(char* out, std::string_view text);

}  // namespace pontil::json
