// One file the process writes log records to, shared by every file sink that
// names it (after resolving links and relative paths): one descriptor, one
// lock around each whole record, and, for a rotating file, one size that
// counts every writer's bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/formatter.h>

namespace tarsk::detail {

// How a file is written: appended to (after truncation when `truncate`), or
// rotated when it would grow past `max_size`, keeping `max_files` old files.
struct FileMode {
    bool rotating = false;
    bool truncate = false;
    std::size_t max_size = 0;
    std::size_t max_files = 0;
};

class OpenFile {
public:
    // Opens `filename` in `mode`; `key` is its resolved path.
    OpenFile(std::string key, const std::string& filename, const FileMode& mode);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Formats `msg` with `formatter` and writes the line, rotating first when
    // the line would take the file past its size. Threads call it at will.
    void write(spdlog::formatter& formatter, const spdlog::details::log_msg& msg);
    void flush();
    // Makes `replacement` the formatter in `slot` between two writes.
    void replace_formatter(std::unique_ptr<spdlog::formatter>& slot, std::unique_ptr<spdlog::formatter> replacement);

    const std::string& key() const { return key_; }
    const FileMode& mode() const { return mode_; }

private:
    void rotate();  // with `mutex_` held

    const std::string key_;
    const std::string base_filename_;
    const FileMode mode_;
    std::mutex mutex_;
    spdlog::details::file_helper file_;
    std::size_t current_size_ = 0;
};

// The open file for `filename`: the one already open under the same resolved
// path, or a new one opened in `mode`. A path already open in another mode
// (rotating or not, other sizes) is refused with std::invalid_argument
// naming it; `truncate` counts only when the file is first opened.
std::shared_ptr<OpenFile> open_shared_file(const std::string& filename, const FileMode& mode);

}  // namespace tarsk::detail
