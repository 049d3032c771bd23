/*
 * Builds spdlog loggers from sinks collected by chained LoggerFactory calls, each returning the
 * factory. Every add_* method makes one or two sinks and gives each a cached-time pattern
 * formatter and a lowest level. The stdout sinks of add_stdout_handler and add_console_handler are
 * also wrapped in MaxSinkLevel to cap their highest level. Colours from set_colors are only
 * stored: build_sinks applies them to every colour sink, wrapped or not, and build hands the sinks
 * to a new logger carrying the factory's level.
 */
#include <algorithm>
#include <climits>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "cached_time_pattern.hpp"
#include "open_file.hpp"
#include "daily_file_sink.hpp"
#include "syslog_sink.hpp"
#include "tarsk/logger_core.hpp"

namespace tarsk {
namespace {

using spdlog_internal::MaxSinkLevel;
using ColorSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// Colour sinks always emit their escape codes: the caller asked for colour,
// whether or not the stream is a terminal.
template <class ColorConsoleSink, class PlainConsoleSink>
spdlog::sink_ptr console_sink(bool color) {
    if (color) {
        return std::make_shared<ColorConsoleSink>(spdlog::color_mode::always);
    }
    return std::make_shared<PlainConsoleSink>();
}

spdlog::sink_ptr stdout_sink(bool color) {
    return console_sink<spdlog::sinks::ansicolor_stdout_sink_mt, spdlog::sinks::stdout_sink_mt>(
        color);
}

spdlog::sink_ptr stderr_sink(bool color) {
    return console_sink<spdlog::sinks::ansicolor_stderr_sink_mt, spdlog::sinks::stderr_sink_mt>(
        color);
}

// The pattern goes in as spdlog's formatter with its date and time text made
// once per second: the same output as the sink's own set_pattern.
spdlog::sink_ptr configured(spdlog::sink_ptr sink, const std::string& pattern, level_enum level) {
    sink->set_formatter(detail::make_pattern_formatter(pattern));
    // This is the sink's lower bound; the logger's own level from set_level filters before it.
    sink->set_level(level);
    return sink;
}

spdlog::sink_ptr bounded_above(spdlog::sink_ptr sink, level_enum max_level) {
    // The wrapper's level, set afterwards by configured, is the lower bound; set_formatter passes
    // through to the wrapped sink, whose own level stays at its default.
    return std::make_shared<MaxSinkLevel>(std::move(sink), max_level);
}

// The level right above `level`; levels are plain ints and may be anything.
level_enum level_above(level_enum level) {
    const int value = static_cast<int>(level);
    // The INT_MAX case avoids signed overflow and returns the level unchanged; otherwise warn (3)
    // gives err (4).
    return static_cast<level_enum>(value == INT_MAX ? value : value + 1);
}

// The escape sequence for a colour code, as the level methods colour text:
// 30-37 and 90-97 are the basic foreground colours, any other code up to 255
// a colour of the 256-colour palette. Codes outside 0-255 select nothing.
std::optional<std::string> color_escape(int code) {
    if (code < 0 || code > 255) {
        return std::nullopt;
    }
    // For example, 31 gives "\033[31m" and 208 gives "\033[38;5;208m".
    const bool basic = (code >= 30 && code <= 37) || (code >= 90 && code <= 97);
    return basic ? fmt::format("\033[{}m", code) : fmt::format("\033[38;5;{}m", code);
}

ColorSink* as_color_sink(spdlog::sinks::sink* sink) {
    // Recursion unwraps MaxSinkLevel layers, so capped stdout sinks still get colours; any sink
    // that is not a colour sink yields nullptr.
    if (auto* bounded = dynamic_cast<MaxSinkLevel*>(sink)) {
        return as_color_sink(bounded->get_sink().get());
    }
    return dynamic_cast<ColorSink*>(sink);
}

// `colors` holds one code per level, trace first.
void apply_colors(const std::vector<spdlog::sink_ptr>& sinks, const std::array<int, 6>& colors) {
    for (const auto& sink : sinks) {
        ColorSink* color_sink = as_color_sink(sink.get());
        if (color_sink == nullptr) {
            continue;
        }
        // Each index is cast straight to a level, so position 0 is trace and position 5 is
        // critical. A code outside 0-255 leaves that level's colour unchanged.
        for (std::size_t level = 0; level < colors.size(); ++level) {
            if (auto escape = color_escape(colors[level])) {
                color_sink->set_color(static_cast<level_enum>(level), *escape);
            }
        }
    }
}

}  // namespace

LoggerFactory& LoggerFactory::set_level(level_enum level) {
    level_ = level;
    return *this;
}

LoggerFactory& LoggerFactory::add_stdout_handler(bool color, const std::string& pattern,
                                                 level_enum level, level_enum max_level) {
    // The sink is capped at max_level; level, applied to the wrapper, is the floor.
    sinks_.push_back(configured(bounded_above(stdout_sink(color), max_level), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::add_stderr_handler(bool color, const std::string& pattern,
                                                 level_enum level) {
    sinks_.push_back(configured(stderr_sink(color), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::add_basic_console_handler(bool color, const std::string& pattern,
                                                        level_enum level) {
    sinks_.push_back(configured(stdout_sink(color), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::add_console_handler(bool color, const std::string& pattern,
                                                  level_enum max_stdout_level,
                                                  level_enum min_level) {
    // With max_stdout_level warn and min_level info, stdout takes info and warn and stderr takes
    // err and up. With min_level critical, both sinks start at critical, so nothing reaches
    // stdout.
    const level_enum stderr_level = std::max(min_level, level_above(max_stdout_level));
    sinks_.push_back(
        configured(bounded_above(stdout_sink(color), max_stdout_level), pattern, min_level));
    sinks_.push_back(configured(stderr_sink(color), pattern, stderr_level));
    return *this;
}

LoggerFactory& LoggerFactory::add_file_handler(const std::string& filename,
                                               const std::string& pattern, level_enum level,
                                               bool overwrite) {
    // overwrite truncates only when this resolved path is first opened. Otherwise the sink shares
    // the file already open, and invalid_argument is thrown if that file is rotating.
    const detail::FileMode mode{false, overwrite, 0, 0};
    auto sink = std::make_shared<spdlog_internal::FileSink>(detail::open_shared_file(filename, mode));
    sinks_.push_back(configured(std::move(sink), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::add_rotating_file_handler(const std::string& filename,
                                                        std::uint64_t max_size,
                                                        std::uint64_t max_files,
                                                        const std::string& pattern,
                                                        level_enum level) {
    // OpenFile refuses a max_size of 0 or more than 200000 files. A path already open must have
    // the same size and count.
    const detail::FileMode mode{true, false, static_cast<std::size_t>(max_size), static_cast<std::size_t>(max_files)};
    auto sink = std::make_shared<spdlog_internal::FileSink>(detail::open_shared_file(filename, mode));
    sinks_.push_back(configured(std::move(sink), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::add_daily_file_handler(const std::string& filename, int hour,
                                                     int minute, std::uint64_t max_files,
                                                     const std::string& pattern,
                                                     level_enum level) {
    // The system would take the name only up to the NUL: another file.
    if (filename.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
    if (hour < 0 || hour > 23) {
        throw std::invalid_argument(fmt::format("hour must be 0 to 23, not {}", hour));
    }
    if (minute < 0 || minute > 59) {
        throw std::invalid_argument(fmt::format("minute must be 0 to 59, not {}", minute));
    }
    // The count is kept in 16 bits, as spdlog's daily sink keeps it: a larger
    // one is refused rather than wrapped (65536 would mean "keep all").
    if (max_files > std::numeric_limits<std::uint16_t>::max()) {
        throw std::invalid_argument(
            fmt::format("max_files must be at most 65535, not {}", max_files));
    }
    auto sink = std::make_shared<detail::DailyFileSink>(filename, hour, minute,
                                                        static_cast<std::uint16_t>(max_files));
    sinks_.push_back(configured(std::move(sink), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::add_syslog_handler(const std::string& host, int port,
                                                 const std::string& protocol,
                                                 const std::string& facility,
                                                 const std::string& app_name,
                                                 const std::string& pattern, level_enum level) {
    // The target is filled only after every check passes, so a refused call adds no sink.
    detail::SyslogTarget target;
    if (protocol != "udp" && protocol != "tcp") {
        throw std::invalid_argument(
            fmt::format("protocol must be 'udp' or 'tcp', not '{}'", protocol));
    }
    // This range also makes the uint16_t cast below lossless.
    if (port < 1 || port > 65535) {
        throw std::invalid_argument(fmt::format("port must be 1 to 65535, not {}", port));
    }
    // The resolver would take the host only up to the NUL: another host.
    if (host.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
    // Names match exactly, for example "local0" gives 16; an unknown name gives -1.
    target.facility = syslog_facility_code(facility);
    if (target.facility < 0) {
        throw std::invalid_argument(fmt::format("unknown syslog facility '{}'", facility));
    }
    target.host = host;
    target.port = static_cast<std::uint16_t>(port);
    // Only "udp" and "tcp" got past the check, so false here means UDP.
    target.tcp = protocol == "tcp";
    target.app_name = app_name;
    sinks_.push_back(
        configured(std::make_shared<detail::SyslogSink>(target), pattern, level));
    return *this;
}

LoggerFactory& LoggerFactory::set_colors(int trace, int debug, int info, int warn, int error,
                                         int critical) {
    // The codes are only stored, so they reach colour sinks added before or after this call, at
    // build time.
    colors_ = {trace, debug, info, warn, error, critical};
    return *this;
}

LoggerFactory& LoggerFactory::add_sink(spdlog::sink_ptr sink) {
    // The sink is taken as given, with no pattern or level set; it still gets colours at build if
    // it is a colour sink.
    sinks_.push_back(std::move(sink));
    return *this;
}

std::vector<spdlog::sink_ptr> LoggerFactory::build_sinks() {
    // Colours are applied again on each call. The returned vector holds the same sink objects, so
    // loggers built from one factory share their sinks.
    apply_colors(sinks_, colors_);
    return sinks_;
}

std::shared_ptr<spdlog::logger> LoggerFactory::build(const std::string& name,
                                                     bool register_in_spdlog) {
    const std::vector<spdlog::sink_ptr> sinks = build_sinks();
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // Records below this level never reach any sink, whatever the sinks' own levels.
    logger->set_level(level_);
    if (register_in_spdlog) {
        // Once registered, spdlog::get finds the logger by name, as LoggerRegistry::get_logger
        // does.
        spdlog::register_logger(logger);
    }
    return logger;
}

}  // namespace tarsk
