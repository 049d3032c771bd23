#include "json_text.hpp"

#include <cstdint>
#include <cstring>

namespace pontil::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

char* copy(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* write_escape(char* out, std::uint32_t unit) {
    const char escape[] = {'\\', 'u', hex_digits[(unit >> 12) & 0xf], hex_digits[(unit >> 8) & 0xf],
                           hex_digits[(unit >> 4) & 0xf], hex_digits[unit & 0xf]};
    std::memcpy(out, escape, sizeof escape);
    return out + sizeof escape;
}

// Eight bytes at once: whether any of them needs a look (below 0x20, a quote,
// a backslash, or not ASCII).
bool needs_a_look(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t value) { return (value - ones) & ~value & highs; };
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return ((below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) | (word & highs)) != 0;
}

bool is_plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `at` (2 to 4), 3 for a
// surrogate in its three-byte form (whose code goes to `surrogate`), or 0.
std::size_t sequence_length(std::string_view text, std::size_t at, std::uint32_t& surrogate) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    if (lead >= 0xc2 && lead <= 0xdf) return left >= 2 && is_continuation(byte(1)) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (left < 3 || !is_continuation(byte(1)) || !is_continuation(byte(2))) return 0;
        const std::uint32_t code = ((lead & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
        if (code < 0x800) return 0;
        if (code >= 0xd800 && code <= 0xdfff) surrogate = code;
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (left < 4 || !is_continuation(byte(1)) || !is_continuation(byte(2)) || !is_continuation(byte(3)))
            return 0;
        const std::uint32_t code = ((lead & 0x07u) << 18) | ((byte(1) & 0x3fu) << 12);
        return code >= 0x10000 && code <= 0x10ffff ? 4 : 0;
    }
    return 0;
}

// The code of a character that some readers take for a line break (the C1
// controls, U+2028 and U+2029), which is escaped so that every reader sees
// one record per line; 0 for any other.
std::uint32_t line_breaking(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (length == 2 && byte(0) == 0xc2 && byte(1) <= 0x9f) return byte(1);
    if (length == 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
        return 0x2000u + byte(2) - 0x80u;
    return 0;
}

// Writes the character at `at`, which is not plain ASCII, and moves `at` to
// its last byte.
char* write_special(char* out, std::string_view text, std::size_t& at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    switch (byte) {
        case '"': return copy(out, "\\\"");
        case '\\': return copy(out, "\\\\");
        case '\n': return copy(out, "\\n");
        case '\r': return copy(out, "\\r");
        case '\t': return copy(out, "\\t");
        default: break;
    }
    if (byte < 0x20) return write_escape(out, byte);
    std::uint32_t surrogate = 0;
    const std::size_t length = sequence_length(text, at, surrogate);
    if (length == 0) return write_escape(out, 0xfffd);
    const std::size_t start = at;
    at += length - 1;
    if (surrogate != 0) return write_escape(out, surrogate);
    if (const std::uint32_t breaking = line_breaking(text, start, length)) return write_escape(out, breaking);
    return copy(out, text.substr(start, length));
}

}  // namespace

char* write_string(char* out, std::string_view text) {
    *out++ = '"';
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            if (!needs_a_look(word)) {
                std::memcpy(out, &word, sizeof word);
                out += sizeof word;
                at += sizeof word;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        if (is_plain(byte)) {
            *out++ = static_cast<char>(byte);
        } else {
            out = write_special(out, text, at);
        }
        ++at;
    }
    *out++ = '"';
    return out;
}

}  // namespace pontil::json
