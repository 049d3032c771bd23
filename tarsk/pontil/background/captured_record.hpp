// A record as the calling thread captures it for the background worker: its
// time, thread, level and location, and copies of its texts, which must
// outlive the call that made them.
#pragma once

#include "../record_writing.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/fmt/fmt.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pontil::background {

class CapturedRecord {
public:
    // Copies the texts of one record. Called by the thread that logs.
    void capture(spdlog::level::level_enum level, std::string_view plain, std::optional<std::string_view> coloured,
                 const spdlog::source_loc& source);

    // Marks the record as holding nothing to write (its capture failed).
    void clear() { level_ = spdlog::level::off; }
    bool holds_record() const { return level_ != spdlog::level::off; }

    spdlog::level::level_enum level() const { return level_; }
    std::string_view plain() const { return piece(0, plain_size_); }
    std::optional<std::string_view> coloured() const;

    // The record spdlog's sinks take, with `payload` as its text.
    spdlog::details::log_msg message(spdlog::string_view_t logger_name, std::string_view payload) const;

private:
    std::string_view piece(std::size_t start, std::size_t size) const {
        return std::string_view(texts_.data() + start, size);
    }

    spdlog::log_clock::time_point time_;
    std::size_t thread_id_ = 0;
    spdlog::level::level_enum level_ = spdlog::level::off;
    int line_ = 0;
    bool has_coloured_ = false;
    bool has_location_ = false;
    // The plain text, the coloured text, the file and the function, back to
    // back; the file and function each end with a NUL, as spdlog reads them.
    std::uint32_t plain_size_ = 0;
    std::uint32_t coloured_size_ = 0;
    std::uint32_t file_size_ = 0;
    fmt::basic_memory_buffer<char, 128> texts_;
};

}  // namespace pontil::background
