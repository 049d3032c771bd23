// The logger core library `pontil`: builds configured spdlog loggers and keeps
// the process's default logger. Shared by the logging module and by any other
// compiled module that wants to hand loggers around.
//
// spdlog and fmt are compiled into tarsk from their headers, which are
// installed with the package below tarsk.get_include(). A module that shares
// loggers with tarsk must compile against those same versions (checked
// below) with FMT_HEADER_ONLY defined: `python -m tarsk --cflags` gives the
// flags, CMake's tarsk::headers target sets them.
#pragma once

#include <tarsk/engine_version.hpp>

#include <spdlog/version.h>
#include <fmt/core.h>

static_assert(SPDLOG_VERSION == TARSK_SPDLOG_VERSION, TARSK_SPDLOG_MISMATCH);
static_assert(FMT_VERSION == TARSK_FMT_VERSION, TARSK_FMT_MISMATCH);
#if !defined(FMT_HEADER_ONLY)
#  error "tarsk compiles fmt in: define FMT_HEADER_ONLY (flags: python -m tarsk --cflags)"
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/details/registry.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#if defined(_WIN32)
#  if defined(TARSK_BUILDING_LOGGER_CORE)
#    define TARSK_CORE_API __declspec(dllexport)
#  else
#    define TARSK_CORE_API __declspec(dllimport)
#  endif
#else
#  define TARSK_CORE_API __attribute__((visibility("default")))
#endif

namespace tarsk {

using level_enum = spdlog::level::level_enum;

// Collects sink descriptions, then builds one logger from them.
// Call order: set_level, one or more add_*, set_colors at most once, build.
//
// Console handlers write through spdlog's console sinks (console_mutex
// flavour): `color` false gives stdout_sink / stderr_sink, `color` true
// gives ansicolor_stdout_sink / ansicolor_stderr_sink, which always colour the
// pattern's %^...%$ range by level. An upper level bound wraps the sink in
// spdlog_internal::MaxSinkLevel. Levels are passed through unchanged, even
// outside trace..off. Errors of spdlog (a file that cannot be opened, a zero
// rotation size) are thrown as spdlog::spdlog_ex.
class TARSK_CORE_API LoggerFactory {
public:
    LoggerFactory& set_level(level_enum level);

    // Standard output from `level` up to `max_level`; one MaxSinkLevel sink.
    LoggerFactory& add_stdout_handler(bool color, const std::string& pattern, level_enum level,
                                      level_enum max_level);
    LoggerFactory& add_stderr_handler(bool color, const std::string& pattern, level_enum level);
    // Standard output without an upper bound; one plain console sink.
    LoggerFactory& add_basic_console_handler(bool color, const std::string& pattern,
                                             level_enum level);
    // From `min_level` up to `max_stdout_level` on standard output, above it on
    // standard error: two sinks, a MaxSinkLevel over stdout, then stderr.
    LoggerFactory& add_console_handler(bool color, const std::string& pattern,
                                       level_enum max_stdout_level, level_enum min_level);
    // File handlers write through a FileSink: every sink of the process that
    // names the same file (links and relative paths resolved) shares one open
    // file, so records never interleave and a rotating file counts every
    // writer's bytes. Appends to `filename` unless `overwrite` truncates it
    // when it is first opened; a file already open in another mode (rotating
    // or not, other sizes) is refused with std::invalid_argument.
    LoggerFactory& add_file_handler(const std::string& filename, const std::string& pattern,
                                    level_enum level, bool overwrite);
    LoggerFactory& add_rotating_file_handler(const std::string& filename, std::uint64_t max_size,
                                             std::uint64_t max_files, const std::string& pattern,
                                             level_enum level);
    // A file that starts anew every day at `hour`:`minute` local time, named
    // by its date ("app.log" gives "app_2026-12-13.log"), appended to when it
    // exists. `max_files` above 0 keeps that many files, deleting the oldest
    // as the days turn; 0 keeps them all. An hour outside 0-23, a minute
    // outside 0-59, more than 65535 files or a NUL in the name throw
    // std::invalid_argument.
    LoggerFactory& add_daily_file_handler(const std::string& filename, int hour, int minute,
                                          std::uint64_t max_files, const std::string& pattern,
                                          level_enum level);
    // RFC 5424 records to the syslog collector at `host`:`port`, over
    // `protocol` "udp" (a datagram per record) or "tcp" (octet-counted
    // frames, written by a thread of the sink's own that reconnects when the
    // collector goes away). `facility` is a name such as "user" or "local0";
    // the pattern makes the message part. An unknown protocol or facility, a
    // port outside 1-65535, a NUL in the host or a host that does not resolve
    // throw std::invalid_argument.
    LoggerFactory& add_syslog_handler(const std::string& host, int port, const std::string& protocol,
                                      const std::string& facility, const std::string& app_name,
                                      const std::string& pattern, level_enum level);
    // One colour code per level for the colour sinks, applied by build: 30-37 and
    // 90-97 are the basic foreground colours, other codes up to 255 index the
    // 256-colour palette, and any code outside 0-255 (-1 among them) keeps
    // spdlog's colour for that level.
    LoggerFactory& set_colors(int trace, int debug, int info, int warn, int error, int critical);

    // A new logger at the factory's level with the sinks in call order.
    // `register_in_spdlog` also enters it into spdlog's registry under `name`
    // (throwing if that name is taken). Building again gives another logger
    // over the same sinks.
    // A sink made elsewhere (JSON lines, say), with its own level and format.
    LoggerFactory& add_sink(spdlog::sink_ptr sink);

    std::shared_ptr<spdlog::logger> build(const std::string& name, bool register_in_spdlog);
    // The sinks `build` puts in a logger, colours applied, for a logger of
    // another class (one that writes on a background thread, say); the
    // factory's level is `level()`.
    std::vector<spdlog::sink_ptr> build_sinks();
    level_enum level() const { return level_; }

private:
    level_enum level_ = spdlog::level::trace;
    std::vector<spdlog::sink_ptr> sinks_;
    std::array<int, 6> colors_{-1, -1, -1, -1, -1, -1};  // trace .. critical
};

// The code of a syslog facility name: "kern" 0, "user" 1, "mail" 2, "daemon"
// 3, "auth" 4, "syslog" 5, "lpr" 6, "news" 7, "uucp" 8, "cron" 9, "authpriv"
// 10, "ftp" 11, "ntp" 12, "security" (or "audit") 13, "console" (or "alert")
// 14, "clock" 15, "local0" to "local7" 16 to 23; -1 for any other name.
TARSK_CORE_API int syslog_facility_code(const std::string& name);

// Holds one logger; the unit in which loggers are handed between modules.
class SpdLogger {
public:
    SpdLogger() = default;
    explicit SpdLogger(std::shared_ptr<spdlog::logger> logger) : logger_ptr(std::move(logger)) {}

    std::shared_ptr<spdlog::logger> logger_ptr;
};

// The process-wide default logger and look-up by name.
class TARSK_CORE_API LoggerRegistry {
public:
    // Makes `logger` the default (spdlog's default logger included, which also
    // registers it in spdlog's registry under its name). An empty pointer is
    // refused with std::invalid_argument.
    static void set_default(std::shared_ptr<spdlog::logger> logger);
    // The empty name yields the default logger, never an empty pointer: the one
    // set here, else spdlog's default logger, else (when spdlog has none, for
    // example after spdlog::drop_all) a console logger made once. Another
    // name yields the logger registered under it in spdlog's registry; when there
    // is none, the default logger if `fallback_to_default`, else an empty pointer.
    static std::shared_ptr<spdlog::logger> get_logger(const std::string& name,
                                                      bool fallback_to_default);
    // spdlog's logger registry of the process, the one this library and the
    // logging module use. spdlog's free functions (spdlog::get,
    // spdlog::register_logger, spdlog::default_logger, ...) reach a registry
    // of the module that calls them, which nobody else sees: call them on
    // this object instead.
    static spdlog::details::registry& spdlog_registry();
};

}  // namespace tarsk

namespace spdlog_internal {

// Wraps another sink and drops records above `max_level`; its own level is the
// lower bound, which callers test before log() as with any sink. Pattern,
// formatter and flush go to the wrapped sink. Callers recognise it by a
// run-time type test. A null sink is refused with std::invalid_argument.
class TARSK_CORE_API MaxSinkLevel final : public spdlog::sinks::sink {
public:
    MaxSinkLevel(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum max_level);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    std::shared_ptr<spdlog::sinks::sink> get_sink() const { return sink_; }
    spdlog::level::level_enum max_level() const { return max_level_; }

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
    spdlog::level::level_enum max_level_;
};

}  // namespace spdlog_internal

namespace tarsk::detail {
class OpenFile;
}

namespace spdlog_internal {

// A file sink: its own pattern and level, writing to the process's one open
// file for its path, which every file sink naming that file shares (one
// descriptor, one lock, one rotation). Callers recognise it by a run-time
// type test.
class TARSK_CORE_API FileSink final : public spdlog::sinks::sink {
public:
    explicit FileSink(std::shared_ptr<tarsk::detail::OpenFile> file);
    // A sink of `filename`, plain (truncated first when `truncate` and not yet
    // open) or rotating when `max_size` is not zero; errors as the factory's.
    static std::shared_ptr<FileSink> open(const std::string& filename, bool truncate, std::size_t max_size,
                                          std::size_t max_files);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    bool rotating() const;

private:
    std::shared_ptr<tarsk::detail::OpenFile> file_;
    std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace spdlog_internal
