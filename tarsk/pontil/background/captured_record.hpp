// A record as the calling thread captures it for the background worker: its
// time, thread, level and location, and copies of its texts, which must
// outlive the call that made them.
#pragma once

#include "../json/record_extras.hpp"

#include <spdlog/details/log_msg.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace pontil::background {

// Where a record comes from, as views of texts that live through the call.
struct RecordSource {
    std::string_view file;
    int line = 0;
    std::string_view function;
    bool present = false;  // false: spdlog's empty location
};

class CapturedRecord {
public:
    CapturedRecord() = default;
    CapturedRecord(const CapturedRecord&) = delete;
    CapturedRecord& operator=(const CapturedRecord&) = delete;

    // Copies the texts of one record. Called by the thread that logs.
    void capture(spdlog::level::level_enum level, std::string_view plain, std::optional<std::string_view> coloured,
                 const RecordSource& source, const json::RecordExtras* extras);

    // Marks the record as holding nothing to write (its capture failed).
    void clear() { level_ = spdlog::level::off; }
    bool holds_record() const { return level_ != spdlog::level::off; }

    spdlog::level::level_enum level() const { return level_; }
    std::string_view plain() const { return piece(0, plain_size_); }
    std::optional<std::string_view> coloured() const;
    // The record's extras, viewing this record's copies; none when it had none.
    std::optional<json::RecordExtras> extras() const;

    // The record spdlog's sinks take, with `payload` as its text.
    spdlog::details::log_msg message(spdlog::string_view_t logger_name, std::string_view payload) const;

private:
    // Most records fit the cell itself; a longer one gets memory of its own,
    // which the cell keeps for the records after it.
    static constexpr std::size_t inline_capacity = 168;

    char* storage_for(std::size_t size);
    static std::size_t extras_size(const json::RecordExtras& extras);
    void copy_extras(char* out, const json::RecordExtras& extras);
    const char* texts() const { return texts_size_ <= inline_capacity ? inline_texts_ : heap_texts_.get(); }
    std::string_view piece(std::size_t start, std::size_t size) const {
        return std::string_view(texts() + start, size);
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
    std::uint32_t location_size_ = 0;
    // The extras' texts follow: message, exception, logger name, fields.
    bool has_extras_ = false;
    bool has_extra_message_ = false;
    std::array<std::uint32_t, 4> extra_sizes_{};
    std::size_t texts_size_ = 0;
    std::size_t heap_capacity_ = 0;
    std::unique_ptr<char[]> heap_texts_;
    char inline_texts_[inline_capacity];
};

}  // namespace pontil::background
