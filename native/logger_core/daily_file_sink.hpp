// A file sink that starts a new file every day at a given local time, named
// by the date the file is opened on ("app.log" gives "app_2026-12-13.log"),
// as spdlog's daily file sink names it, and that keeps at most a given
// number of files.
//
// It differs from spdlog's sink where that one loses records: when the
// rotation time is not midnight and the process starts before it, the first
// rotation of a day opens the same day's file again, which spdlog counted as
// a second file, so with one file kept it deleted the file it was writing.
// Here a file is counted once, and the file being written is never deleted.
// At start the files of the days before (each day back, while one exists)
// are counted, so the first rotation also trims what earlier runs left; a
// file that cannot be deleted is tried again at the next rotation instead of
// failing the log call.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace tarsk::detail {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens today's file for appending. `hour` 0-23 and `minute` 0-59 are
    // the caller's to check; `max_files` 0 keeps every file.
    DailyFileSink(std::string base_filename, int hour, int minute, std::uint16_t max_files);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    spdlog::log_clock::time_point next_rotation() const;
    void open_for(spdlog::log_clock::time_point time);
    // Counts `filename` as the newest file and deletes the oldest beyond
    // `max_files_`.
    void keep(const std::string& filename);

    std::string base_filename_;
    int hour_;
    int minute_;
    std::uint16_t max_files_;
    spdlog::log_clock::time_point rotation_;
    spdlog::details::file_helper file_;
    std::deque<std::string> files_;  // oldest first; the one written last
};

}  // namespace tarsk::detail
