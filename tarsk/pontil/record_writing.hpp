// The one path by which messages reach spdlog sinks: optional ANSI colouring,
// the Python caller's source location, and one record per admitting sink.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pontil {

namespace json {
struct RecordExtras;
}

// Where a record comes from. The texts belong to code objects of frames that
// are still executing, so they outlive the write that uses them.
struct SourceLocation {
    const char* file = "<unknown>";
    int line = 0;
    const char* function = "<module>";
    // The lengths of the two texts, for those that copy them.
    std::uint32_t file_size = 9;
    std::uint32_t function_size = 8;
};

namespace detail {
inline bool is_effect(int effect) { return (effect >= 1 && effect <= 7) || effect == 9; }
inline bool in_palette(int color) { return color >= 0 && color <= 255; }
// `text` wrapped in the escape of the codes, at least one of which applies.
std::string wrap_in_codes(int fg_color, int bg_color, int effect, std::string_view text);
}  // namespace detail

// `text` wrapped in the SGR escape of the codes: `effect` 1-7 or 9, colours
// 0-255 (30-37/90-97 and 40-47/100-107 as basic colours, others from the
// 256-colour palette). None when no code applies: the text stays as it is.
// The test is inline, since most calls give no code.
inline std::optional<std::string> colorize_message(int fg_color, int bg_color, int effect, std::string_view text) {
    if (!detail::is_effect(effect) && !detail::in_palette(fg_color) && !detail::in_palette(bg_color))
        return std::nullopt;
    return detail::wrap_in_codes(fg_color, bg_color, effect, text);
}

// The location of the Python code that called the caller of the module:
// the current frame's caller, walking outward past module-level frames.
SourceLocation caller_location();

// Like caller_location, but first walks outward past the frames of Python's
// `logging` package, so a record points at the line that logged it.
SourceLocation caller_location_outside_logging();

// The same two for a caller that holds the interpreter lock on this thread
// (a method called from Python): no thread state is taken or given back.
SourceLocation caller_location_under_lock();
SourceLocation caller_location_outside_logging_under_lock();

// Whether `sink` writes to a console and so takes the coloured text.
bool is_console_sink(const spdlog::sinks::sink& sink);

// Hands each sink of `logger` whose level admits `level` the record
// `make_record(payload)`, where the payload is `coloured` for console sinks
// when given and `plain` for all others. A record at or above the logger's
// flush level (spdlog's `flush_on`; off unless set) then flushes every sink
// of the logger, so it has reached the operating system when the call
// returns.
template <class MakeRecord>
void write_each_admitting_sink(const spdlog::logger& logger, spdlog::level::level_enum level, std::string_view plain,
                               std::optional<std::string_view> coloured, MakeRecord&& make_record) {
    for (const spdlog::sink_ptr& sink : logger.sinks()) {
        if (!sink->should_log(level)) continue;
        const std::string_view payload = coloured && is_console_sink(*sink) ? *coloured : plain;
        sink->log(make_record(payload));
    }
    // The flush level is read like spdlog's own test, relaxed: it orders nothing.
    if (level >= logger.flush_level() && level != spdlog::level::off) {
        for (const spdlog::sink_ptr& sink : logger.sinks()) sink->flush();
    }
}

// Hands each sink of `logger` whose level admits `level` one fresh record:
// console sinks get `coloured` when given, all others `plain`. The texts are
// not copied. A record at or above the logger's flush level (spdlog's
// `flush_on`; off unless set) then flushes every sink of the logger, so it
// has reached the operating system when the call returns.
// `extras`, when given, are current for the sinks that read them (JSON).
void write_to_sinks(const spdlog::logger& logger, spdlog::level::level_enum level, std::string_view plain,
                    const std::optional<std::string>& coloured, const SourceLocation& location,
                    const json::RecordExtras* extras = nullptr);

}  // namespace pontil
