#include "open_file.hpp"

#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace tarsk::detail {
namespace {

// The largest number of rotated files, as spdlog's rotating sink allows.
constexpr std::size_t most_rotated_files = 200000;

std::string rotated_name(const std::string& base, std::size_t index) {
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(base, index);
}

// The path with links and relative parts resolved; the path made absolute
// when that fails (a folder that cannot be read, say).
std::string resolved_path(const std::string& filename) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(filename, error);
    if (error) return filename;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : resolved).string();
}

std::string describe(const FileMode& mode) {
    if (!mode.rotating) return "not rotating";
    return fmt::format("rotating with max_size {} and max_files {}", mode.max_size, mode.max_files);
}

bool same_writing(const FileMode& a, const FileMode& b) {
    return a.rotating == b.rotating && (!a.rotating || (a.max_size == b.max_size && a.max_files == b.max_files));
}

// The files open now, by resolved path. Never destroyed: sinks may close
// their files while static objects are destroyed at exit.
struct OpenFiles {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<OpenFile>> by_path;
};

OpenFiles& open_files() {
    static auto* files = new OpenFiles();
    return *files;
}

}  // namespace

OpenFile::OpenFile(std::string key, const std::string& filename, const FileMode& mode)
    : key_(std::move(key)), base_filename_(filename), mode_(mode) {
    if (mode_.rotating) {
        if (mode_.max_size == 0) spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
        if (mode_.max_files > most_rotated_files) {
            spdlog::throw_spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
        }
        file_.open(rotated_name(base_filename_, 0));
        current_size_ = file_.size();
    } else {
        file_.open(filename, mode_.truncate);
    }
}

void OpenFile::write(spdlog::formatter& formatter, const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    std::lock_guard lock(mutex_);
    formatter.format(msg, line);
    if (mode_.rotating) {
        std::size_t new_size = current_size_ + line.size();
        if (new_size > mode_.max_size) {
            file_.flush();
            if (file_.size() > 0) {
                rotate();
                new_size = line.size();
            }
        }
        file_.write(line);
        current_size_ = new_size;
        return;
    }
    file_.write(line);
}

void OpenFile::flush() {
    std::lock_guard lock(mutex_);
    file_.flush();
}

void OpenFile::replace_formatter(std::unique_ptr<spdlog::formatter>& slot,
                                 std::unique_ptr<spdlog::formatter> replacement) {
    std::lock_guard lock(mutex_);
    slot = std::move(replacement);
}

// app.log -> app.1.log -> app.2.log ..., the oldest dropped; then a fresh app.log.
void OpenFile::rotate() {
    file_.close();
    for (std::size_t index = mode_.max_files; index > 0; --index) {
        const std::string source = rotated_name(base_filename_, index - 1);
        if (!spdlog::details::os::path_exists(source)) continue;
        const std::string target = rotated_name(base_filename_, index);
        auto rename = [&] {
            (void)spdlog::details::os::remove(target);
            return spdlog::details::os::rename(source, target) == 0;
        };
        if (!rename()) {
            spdlog::details::os::sleep_for_millis(100);
            if (!rename()) {
                // The file is emptied anyway, so that it cannot grow past its size.
                file_.reopen(true);
                current_size_ = 0;
                spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + source + " to " + target, errno);
            }
        }
    }
    file_.reopen(true);
}

std::shared_ptr<OpenFile> open_shared_file(const std::string& filename, const FileMode& mode) {
    std::string key = resolved_path(filename);
    OpenFiles& files = open_files();
    std::lock_guard lock(files.mutex);
    // Files no sink holds any more leave the table, which so stays as small
    // as the set of open files.
    std::erase_if(files.by_path, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<OpenFile>& entry = files.by_path[key];
    if (std::shared_ptr<OpenFile> open = entry.lock()) {
        if (!same_writing(open->mode(), mode)) {
            throw std::invalid_argument(fmt::format("log file '{}' is already open {}, not {}", filename,
                                                    describe(open->mode()), describe(mode)));
        }
        return open;
    }
    auto open = std::make_shared<OpenFile>(key, filename, mode);
    entry = open;
    return open;
}

}  // namespace tarsk::detail
