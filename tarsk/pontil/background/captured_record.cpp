/*
 * Copies one log record's texts into storage the record owns, so the caller's strings may go away
 * once `capture` returns. The texts sit back to back in one buffer: plain, coloured, then file and
 * function each followed by a NUL, then the four extras texts, with their sizes kept as fields. A
 * record up to `inline_capacity` bytes uses the inline array. A larger one uses a heap buffer,
 * which is kept and reused until a bigger one is needed. `coloured`, `extras` and `message` cut
 * views back out of that buffer by adding up the sizes.
 */
#include "captured_record.hpp"

#include <spdlog/details/os.h>

#include <cstring>

namespace pontil::background {
namespace {

// An absent text (a record without a coloured form) has no data pointer,
// which memcpy may not be given even for no bytes.
char* copy(char* out, std::string_view text) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

char* CapturedRecord::storage_for(std::size_t size) {
    // The heap buffer only grows: with two records both over inline_capacity, a 3000-byte one fits
    // a 5000-byte buffer and reuses it, while a 6000-byte one replaces it.
    if (size > inline_capacity && size > heap_capacity_) {
        // The bytes are left uninitialised because `capture` writes every one of the `size` bytes
        // it asks for.
        heap_texts_ = std::make_unique_for_overwrite<char[]>(size);
        heap_capacity_ = size;
    }
    texts_size_ = size;
    return size <= inline_capacity ? inline_texts_ : heap_texts_.get();
}

void CapturedRecord::capture(spdlog::level::level_enum level, std::string_view plain,
                             std::optional<std::string_view> coloured, const RecordSource& source,
                             const json::RecordExtras* extras) {
    level_ = spdlog::level::off;  // nothing to write until the copy is whole
    // Time and thread are taken here, on the logging thread, so the written record shows when and
    // where it was logged rather than when the worker wrote it.
    time_ = spdlog::details::os::now();
    thread_id_ = spdlog::details::os::thread_id();
    has_coloured_ = coloured.has_value();
    has_location_ = source.present;
    line_ = source.line;
    // Without a coloured form the view is empty, so its size of 0 keeps the offsets of the later
    // pieces right.
    const std::string_view coloured_text = coloured.value_or(std::string_view());
    const std::string_view file = source.file;
    const std::string_view function = source.function;
    plain_size_ = static_cast<std::uint32_t>(plain.size());
    coloured_size_ = static_cast<std::uint32_t>(coloured_text.size());
    file_size_ = static_cast<std::uint32_t>(file.size());
    // The file and the function each end with a NUL, as spdlog reads them.
    const std::size_t location_size = has_location_ ? file.size() + function.size() + 2 : 0;
    location_size_ = static_cast<std::uint32_t>(location_size);
    has_extras_ = extras != nullptr;
    // For example, plain 5, no coloured form, file 6 and function 4 give location 12 and size 17,
    // and the extras' bytes come after that.
    const std::size_t size = plain.size() + coloured_text.size() + location_size;
    char* out = storage_for(has_extras_ ? size + extras_size(*extras) : size);
    out = copy(out, plain);
    if (has_coloured_) out = copy(out, coloured_text);
    if (has_location_) {
        out = copy(out, file);
        *out++ = '\0';
        out = copy(out, function);
        *out++ = '\0';
    }
    // copy_extras also stores each extra's size and the message flag; `extras` reads them only
    // when has_extras_ is set.
    if (has_extras_) copy_extras(out, *extras);
    // The level is set last, once every byte is in place.
    level_ = level;
}

std::optional<std::string_view> CapturedRecord::coloured() const {
    if (!has_coloured_) return std::nullopt;
    // The coloured text starts right after the plain text.
    return piece(plain_size_, coloured_size_);
}

std::size_t CapturedRecord::extras_size(const json::RecordExtras& extras) {
    return extras.message.size() + extras.exception.size() + extras.logger_name.size() + extras.fields.size();
}

void CapturedRecord::copy_extras(char* out, const json::RecordExtras& extras) {
    has_extra_message_ = extras.has_message;
    const std::array<std::string_view, 4> texts = {extras.message, extras.exception, extras.logger_name,
                                                   extras.fields};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        extra_sizes_[i] = static_cast<std::uint32_t>(texts[i].size());
        out = copy(out, texts[i]);
    }
}

std::optional<json::RecordExtras> CapturedRecord::extras() const {
    if (!has_extras_) return std::nullopt;
    // Extras follow plain, coloured and location: with plain 5, no coloured form and location 12,
    // the message starts at 17, and each later piece starts where the one before ended.
    std::size_t at = plain_size_ + coloured_size_ + location_size_;
    std::array<std::string_view, 4> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts[i] = piece(at, extra_sizes_[i]);
        at += extra_sizes_[i];
    }
    return json::RecordExtras{texts[0], has_extra_message_, texts[1], texts[2], texts[3]};
}

spdlog::details::log_msg CapturedRecord::message(spdlog::string_view_t logger_name, std::string_view payload) const {
    spdlog::source_loc source;
    if (has_location_) {
        const char* file = texts() + plain_size_ + coloured_size_;
        // The function name starts after the file and its NUL, 7 bytes past the file for a 6-byte
        // file; both pointers point into this record's buffer, so the message is valid only while
        // the record is unchanged.
        source = spdlog::source_loc(file, line_, file + file_size_ + 1);
    }
    spdlog::details::log_msg record(time_, source, logger_name, level_,
                                    spdlog::string_view_t(payload.data(), payload.size()));
    record.thread_id = thread_id_;
    return record;
}

}  // namespace pontil::background
