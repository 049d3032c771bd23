/*
 * Writes records to a file chosen by local date, switching files at a set local time of day and
 * deleting the oldest files beyond a limit. The constructor opens the current day's file, sets the
 * first rotation time and, when a limit is set, fills `files_` oldest first with earlier days'
 * files. Each `sink_it_` call reopens the file and moves the rotation time once a record reaches
 * it, writes the record, then trims through `keep`.
 */
#include "daily_file_sink.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/sinks/daily_file_sink.h>

namespace tarsk::detail {
namespace {

// How far back the files of earlier days are looked for at start.
constexpr int days_looked_back = 3660;

std::tm local_time(spdlog::log_clock::time_point time) {
    return spdlog::details::os::localtime(spdlog::log_clock::to_time_t(time));
}

std::string filename_for(const std::string& base, spdlog::log_clock::time_point time) {
    return spdlog::sinks::daily_filename_calculator::calc_filename(base, local_time(time));
}

}  // namespace

DailyFileSink::DailyFileSink(std::string base_filename, int hour, int minute, std::uint16_t max_files)
    : base_filename_(std::move(base_filename)), hour_(hour), minute_(minute), max_files_(max_files) {
    const auto now = spdlog::log_clock::now();
    open_for(now);
    rotation_ = next_rotation();
    if (max_files_ == 0) return;
    // Today's file, then each earlier day's while there is one.
    std::vector<std::string> earlier;
    // The search stops at the first day with no file, so older files behind a gap are never
    // counted.
    for (int day = 1; day <= days_looked_back; ++day) {
        std::string name = filename_for(base_filename_, now - std::chrono::hours(24) * day);
        if (!spdlog::details::os::path_exists(name)) break;
        earlier.push_back(std::move(name));
    }
    for (auto name = earlier.rbegin(); name != earlier.rend(); ++name) files_.push_back(std::move(*name));
    files_.push_back(file_.filename());
}

void DailyFileSink::open_for(spdlog::log_clock::time_point time) {
    std::string name = filename_for(base_filename_, time);
    // Reopens only when the date's name changed, so a rotation later on the same day keeps
    // appending to the open file.
    if (name != file_.filename()) file_.open(name, false);
}

spdlog::log_clock::time_point DailyFileSink::next_rotation() const {
    const auto now = spdlog::log_clock::now();
    std::tm date = local_time(now);
    date.tm_hour = hour_;
    date.tm_min = minute_;
    date.tm_sec = 0;
    const auto today = spdlog::log_clock::from_time_t(std::mktime(&date));
    // With hour 3 and now 10:00, today's 03:00 has passed, so the result is tomorrow's 03:00.
    return today > now ? today : today + std::chrono::hours(24);
}

void DailyFileSink::keep(const std::string& filename) {
    if (files_.empty() || files_.back() != filename) files_.push_back(filename);
    while (files_.size() > max_files_) {
        const std::string& oldest = files_.front();
        // A failed delete stops trimming and leaves the name queued, so the next rotation retries
        // it.
        if (oldest != filename && spdlog::details::os::remove_if_exists(oldest) != 0) break;
        files_.pop_front();
    }
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const bool rotate = msg.time >= rotation_;
    if (rotate) {
        // Switching before formatting puts the record that reaches the rotation time into the new
        // file.
        open_for(msg.time);
        rotation_ = next_rotation();
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
    if (rotate && max_files_ > 0) keep(file_.filename());
}

void DailyFileSink::flush_() { file_.flush(); }

}  // namespace tarsk::detail
