// The sequence-numbered records the bridge's native test clients exchange.
// Record n holds n as 8 little-endian bytes, then a pattern of n; with
// `varying` its length runs between 8 and `size` bytes, else it is `size`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravel_records {

inline constexpr std::size_t header_size = 8;

inline std::size_t record_size(std::uint64_t number, std::size_t size, bool varying) {
    if (!varying) return size;
    return header_size + static_cast<std::size_t>((number * 2654435761u) % (size - header_size + 1));
}

inline std::string make_record(std::uint64_t number, std::size_t size, bool varying) {
    std::string record(record_size(number, size, varying), '\0');
    for (std::size_t i = 0; i < header_size; ++i) record[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    for (std::size_t i = header_size; i < record.size(); ++i)
        record[i] = static_cast<char>((number * 131 + i * 7) & 0xFF);
    return record;
}

inline std::uint64_t number_of(std::string_view record) {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < header_size && i < record.size(); ++i)
        number |= static_cast<std::uint64_t>(static_cast<unsigned char>(record[i])) << (8 * i);
    return number;
}

// Whether `record` is exactly record `number_of(record)`.
inline bool is_intact(std::string_view record, std::size_t size, bool varying) {
    return record.size() >= header_size && record == make_record(number_of(record), size, varying);
}

}  // namespace dravel_records
