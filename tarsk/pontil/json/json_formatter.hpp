// The JSON lines format: one object per record and per line, with the
// record's time (ISO 8601, microseconds, UTC offset), level, logger,
// message, file, line, function, thread and process, its exception when it
// has one, and its fields. Every text reads back through `json.loads` as it
// was given.
#pragma once

#include <spdlog/formatter.h>

#include <array>
#include <ctime>
#include <memory>

namespace pontil::json {

class JsonFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    // Writes the time at `out` (32 bytes at most) and returns the end.
    char* write_time(spdlog::log_clock::time_point time, char* out);

    // The local date and time to the second ("2026-12-13T12:22:34") and the
    // UTC offset ("+01:00") of the second last written: they change once a
    // second, the microseconds with every record.
    std::time_t cached_second_ = -1;
    std::array<char, 19> date_time_{};
    std::array<char, 6> offset_{};
};

}  // namespace pontil::json
