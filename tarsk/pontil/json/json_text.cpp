#include "json_text.hpp"

#include <array>
#include <cstdint>

namespace pontil::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

void append_escape(spdlog::memory_buf_t& dest, std::uint32_t unit) {
    const char escape[] = {'\\', 'u', hex_digits[(unit >> 12) & 0xf], hex_digits[(unit >> 8) & 0xf],
                           hex_digits[(unit >> 4) & 0xf], hex_digits[unit & 0xf]};
    dest.append(escape, escape + sizeof escape);
}

// Bytes that need no escape and start no multi-byte sequence.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
    return plain;
}();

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

void append_special(spdlog::memory_buf_t& dest, std::string_view text, std::size_t& at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    switch (byte) {
        case '"': append(dest, "\\\""); break;
        case '\\': append(dest, "\\\\"); break;
        case '\n': append(dest, "\\n"); break;
        case '\r': append(dest, "\\r"); break;
        case '\t': append(dest, "\\t"); break;
        default:
            if (byte < 0x20) {
                append_escape(dest, byte);
                break;
            }
            std::uint32_t surrogate = 0;
            const std::size_t length = sequence_length(text, at, surrogate);
            if (length == 0) {
                append_escape(dest, 0xfffd);
            } else if (surrogate != 0) {
                append_escape(dest, surrogate);
                at += length - 1;
            } else if (const std::uint32_t breaking = line_breaking(text, at, length)) {
                append_escape(dest, breaking);
                at += length - 1;
            } else {
                append(dest, text.substr(at, length));
                at += length - 1;
            }
    }
}

}  // namespace

void append_string(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (plain_bytes[static_cast<unsigned char>(text[at])]) continue;
        append(dest, text.substr(run_start, at - run_start));
        append_special(dest, text, at);
        run_start = at + 1;
    }
    append(dest, text.substr(run_start));
    dest.push_back('"');
}

}  // namespace pontil::json
