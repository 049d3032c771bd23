// Formats one sequence of records with spdlog's own pattern formatter and
// with the factory's formatter (and a clone of it) for each pattern given on
// the command line, and reports whether every line came out the same.
//
//   cached_time_pattern_test PATTERN...
//
// One report line per pattern: "> same N" (N records compared) or
// "> differs at K: <spdlog's line> | <ours>". The times step through second,
// minute, day and year boundaries, back and forth, and around 1970, in the
// process's time zone (set TZ to choose it).

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "../../native/logger_core/cached_time_pattern.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = spdlog::log_clock;

// 2026-12-31 23:59:58 UTC, then steps in milliseconds from the previous time.
constexpr long long start_seconds = 1798761598;
constexpr long long steps[] = {0,    998,  1,   1,    1,     999,   1,   -1000, -1,         5000,   59000,
                               1,    3600000,   86400000,     -86400000,  999,   1,           1,
                               31536000000LL, 1, -31536000000LL, 250, 250, 250, 250, 0, 0};

constexpr long long before_1970[] = {-1500, -1, -1000, 0, 999, 1000};

std::string text_of(const spdlog::memory_buf_t& buffer) { return std::string(buffer.data(), buffer.size()); }

}  // namespace

int main(int argc, char** argv) {
    for (int arg = 1; arg < argc; ++arg) {
        const std::string pattern = argv[arg];
        spdlog::pattern_formatter reference(pattern);
        std::unique_ptr<spdlog::formatter> ours = tarsk::detail::make_pattern_formatter(pattern);
        std::unique_ptr<spdlog::formatter> cloned = ours->clone();
        std::vector<Clock::time_point> times;
        Clock::time_point time{std::chrono::seconds(start_seconds)};
        for (long long step : steps) times.push_back(time += milliseconds(step));
        // Around 1970, where fractions of the second come out negative.
        for (long long at : before_1970) times.emplace_back(milliseconds(at));
        int compared = 0;
        std::string failure;
        for (Clock::time_point time : times) {
            // Every third record has no source location, every other one a bare file name.
            const spdlog::source_loc source = compared % 3 == 2   ? spdlog::source_loc{}
                                              : compared % 2 == 0 ? spdlog::source_loc{"dir/file.py", 42, "caller"}
                                                                  : spdlog::source_loc{"file.py", 7, "other"};
            spdlog::details::log_msg msg(source, "name", static_cast<spdlog::level::level_enum>(compared % 6),
                                         "payload");
            msg.time = time;
            spdlog::memory_buf_t expected, got, got_cloned;
            reference.format(msg, expected);
            const std::size_t colour_start = msg.color_range_start, colour_end = msg.color_range_end;
            ours->format(msg, got);
            const bool same_colours = msg.color_range_start == colour_start && msg.color_range_end == colour_end;
            cloned->format(msg, got_cloned);
            if (failure.empty() && (text_of(expected) != text_of(got) || text_of(got) != text_of(got_cloned) ||
                                    !same_colours)) {
                failure = "differs at " + std::to_string(compared) + ": " + text_of(expected) + " | " +
                          text_of(got) + (same_colours ? "" : " (colour range)");
            }
            ++compared;
        }
        std::printf("> %s\n", failure.empty() ? ("same " + std::to_string(compared)).c_str() : failure.c_str());
    }
    return 0;
}
