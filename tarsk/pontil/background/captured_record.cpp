#include "captured_record.hpp"

#include <spdlog/details/os.h>

#include <cstring>

namespace pontil::background {
namespace {

template <class Buffer>
void append(Buffer& buffer, std::string_view text) {
    buffer.append(text.data(), text.data() + text.size());
}

std::uint32_t size_of(std::string_view text) { return static_cast<std::uint32_t>(text.size()); }

std::string_view text_or_empty(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

}  // namespace

void CapturedRecord::capture(spdlog::level::level_enum level, std::string_view plain,
                             std::optional<std::string_view> coloured, const spdlog::source_loc& source) {
    level_ = spdlog::level::off;  // nothing to write until the copy is whole
    texts_.clear();
    time_ = spdlog::details::os::now();
    thread_id_ = spdlog::details::os::thread_id();
    append(texts_, plain);
    plain_size_ = size_of(plain);
    has_coloured_ = coloured.has_value();
    coloured_size_ = has_coloured_ ? size_of(*coloured) : 0;
    if (has_coloured_) append(texts_, *coloured);
    has_location_ = !source.empty();
    line_ = source.line;
    if (has_location_) {
        const std::string_view file = text_or_empty(source.filename);
        file_size_ = size_of(file);
        append(texts_, file);
        texts_.push_back('\0');
        append(texts_, text_or_empty(source.funcname));
        texts_.push_back('\0');
    }
    level_ = level;
}

std::optional<std::string_view> CapturedRecord::coloured() const {
    if (!has_coloured_) return std::nullopt;
    return piece(plain_size_, coloured_size_);
}

spdlog::details::log_msg CapturedRecord::message(spdlog::string_view_t logger_name, std::string_view payload) const {
    spdlog::source_loc source;
    if (has_location_) {
        const char* file = texts_.data() + plain_size_ + coloured_size_;
        source = spdlog::source_loc(file, line_, file + file_size_ + 1);
    }
    spdlog::details::log_msg record(time_, source, logger_name, level_,
                                    spdlog::string_view_t(payload.data(), payload.size()));
    record.thread_id = thread_id_;
    return record;
}

}  // namespace pontil::background
