/*
 * Sends spdlog records to a file shared through open_shared_file: each FileSink formats with its
 * own formatter, while the shared OpenFile locks writes, flushes and formatter swaps for all sinks
 * on that path.
 */
#include <utility>

#include <spdlog/pattern_formatter.h>

#include "open_file.hpp"
#include "tarsk/logger_core.hpp"

namespace spdlog_internal {

FileSink::FileSink(std::shared_ptr<tarsk::detail::OpenFile> file)
    : file_(std::move(file)), formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

std::shared_ptr<FileSink> FileSink::open(const std::string& filename, bool truncate, std::size_t max_size,
                                         std::size_t max_files) {
    // A nonzero max_size makes the file rotating and turns truncate off; max_size 0 appends,
    // truncating first when asked.
    const tarsk::detail::FileMode mode{max_size != 0, truncate && max_size == 0, max_size, max_files};
    return std::make_shared<FileSink>(tarsk::detail::open_shared_file(filename, mode));
}

void FileSink::log(const spdlog::details::log_msg& msg) { file_->write(*formatter_, msg); }

void FileSink::flush() { file_->flush(); }

void FileSink::set_pattern(const std::string& pattern) {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void FileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    // The swap happens under the file's lock, which write() also holds while formatting.
    file_->replace_formatter(formatter_, std::move(formatter));
}

bool FileSink::rotating() const { return file_->mode().rotating; }

}  // namespace spdlog_internal
