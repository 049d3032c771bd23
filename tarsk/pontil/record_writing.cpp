#include "record_writing.hpp"

#include "json/record_extras.hpp"

#include <glue/frames.hpp>
#include <glue/ref.hpp>
#include <tarsk/logger_core.hpp>

#include <spdlog/details/log_msg.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/stdout_sinks.h>
#if defined(_WIN32)
#  include <spdlog/sinks/wincolor_sink.h>
#else
#  include <spdlog/sinks/ansicolor_sink.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace pontil {
namespace {

// ---- colour codes ----

using detail::in_palette;
using detail::is_effect;
bool is_basic_foreground(int color) { return (color >= 30 && color <= 37) || (color >= 90 && color <= 97); }
bool is_basic_background(int color) { return (color >= 40 && color <= 47) || (color >= 100 && color <= 107); }

// ---- frames ----

// Holds the interpreter's thread state for this thread (taking the
// interpreter lock if the caller does not hold it) while frames are read.
class ThreadStateHold {
public:
    ThreadStateHold() noexcept : state_(PyGILState_Ensure()) {}
    ~ThreadStateHold() { PyGILState_Release(state_); }
    ThreadStateHold(const ThreadStateHold&) = delete;
    ThreadStateHold& operator=(const ThreadStateHold&) = delete;

private:
    PyGILState_STATE state_;
};

using glue::ExecutingFrame;
using glue::utf8_or_null;

// Whether `text` is the str "<module>"; most names differ in length already.
bool is_module_name(PyObject* text) {
    constexpr std::string_view module_name = "<module>";
    if (PyUnicode_GET_LENGTH(text) != static_cast<Py_ssize_t>(module_name.size())) return false;
    const char* utf8 = utf8_or_null(text);
    return utf8 != nullptr && module_name == utf8;
}

bool is_module_level(const ExecutingFrame& frame) {
    PyObject* name = frame.code()->co_name;
    return is_module_name(name) || utf8_or_null(name) == nullptr;
}

// The import machinery's functions that run an imported module's top-level
// code; their files are the frozen importlib modules.
bool is_import_machinery(const ExecutingFrame& frame) {
    PyObject* file = frame.code()->co_filename;
    if (PyUnicode_GET_LENGTH(file) == 0 || PyUnicode_READ_CHAR(file, 0) != '<') return false;
    const char* utf8 = utf8_or_null(file);
    return utf8 != nullptr && (std::strcmp(utf8, "<frozen importlib._bootstrap>") == 0 ||
                               std::strcmp(utf8, "<frozen importlib._bootstrap_external>") == 0);
}

// Module-level code, or the import machinery running it: neither is the
// caller a record should name.
bool runs_module_level_code(const ExecutingFrame& frame) {
    return is_module_level(frame) || is_import_machinery(frame);
}

bool is_in_logging_package(const ExecutingFrame& frame) {
    const char* file = utf8_or_null(frame.code()->co_filename);
    return file != nullptr && std::strstr(file, "logging") != nullptr && std::strstr(file, "__init__.py") != nullptr;
}

// Walks outward from `frame` while `skip` holds; empty when frames run out.
template <class Skip>
ExecutingFrame first_frame_not(ExecutingFrame frame, Skip skip) {
    while (frame && skip(frame)) frame = frame.caller();
    return frame;
}

const char* after_last_slash(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// File (without its folders), line and function of an executing frame,
// computed afresh.
SourceLocation compute_location(const ExecutingFrame& frame) {
    SourceLocation location;
    PyCodeObject* code = frame.code();
    if (const char* file = utf8_or_null(code->co_filename)) {
        location.file = after_last_slash(file);
        location.file_size = static_cast<std::uint32_t>(std::strlen(location.file));
    }
    if (const char* name = utf8_or_null(code->co_name)) {
        location.function = name;
        location.function_size = static_cast<std::uint32_t>(std::strlen(name));
    }
    location.line = frame.line();
    return location;
}

// Locations of the (code, instruction) pairs seen lately. Finding a frame's
// line scans its code's line table from the start, which grows with the
// distance of the call from the top of a long function; a caller suspended
// at a call keeps its instruction, so its location is worked out once.
// Entries hold their code object, which owns the texts they point into, so
// an address is never mistaken for a later object's. Used only with the
// interpreter lock held.
class LocationCache {
public:
    SourceLocation location_of(const ExecutingFrame& frame) {
        const int instruction = frame.instruction();
        if (instruction < 0 || frame.has_line_override()) return compute_location(frame);
        PyObject* code = reinterpret_cast<PyObject*>(frame.code());
        Entry& entry = entries_[slot_of(code, instruction)];
        if (entry.code.get() != code || entry.instruction != instruction) {
            entry.location = compute_location(frame);
            entry.code = glue::Ref::borrow(code);
            entry.instruction = instruction;
        }
        return entry.location;
    }

private:
    struct Entry {
        glue::Ref code;
        int instruction = -1;
        SourceLocation location;
    };
    static constexpr std::size_t size = 256;

    static std::size_t slot_of(PyObject* code, int instruction) {
        const auto address = reinterpret_cast<std::uintptr_t>(code) >> 4;
        return (address * 31 + static_cast<std::uintptr_t>(instruction)) % size;
    }

    std::array<Entry, size> entries_;
};

// Never destroyed: the interpreter may be gone when static objects are.
LocationCache& location_cache() {
    static auto* cache = new LocationCache();
    return *cache;
}

SourceLocation location_of(const ExecutingFrame& frame) { return location_cache().location_of(frame); }

// ---- sinks ----

#if defined(_WIN32)
using spdlog::sinks::wincolor_stderr_sink;
using spdlog::sinks::wincolor_stdout_sink;
#else
// spdlog's colour console sinks on this platform; `color` handlers use them.
template <class Mutex>
using colour_stdout_sink = spdlog::sinks::ansicolor_stdout_sink<Mutex>;
template <class Mutex>
using colour_stderr_sink = spdlog::sinks::ansicolor_stderr_sink<Mutex>;
#endif

template <class... Sinks>
bool is_one_of(const spdlog::sinks::sink& sink) {
    return (... || (dynamic_cast<const Sinks*>(&sink) != nullptr));
}

}  // namespace

std::string detail::wrap_in_codes(int fg_color, int bg_color, int effect, std::string_view text) {
    fmt::memory_buffer codes;
    auto out = std::back_inserter(codes);
    auto separate = [&] {
        if (codes.size() != 0) codes.push_back(';');
    };
    if (is_effect(effect)) fmt::format_to(out, "{}", effect);
    if (in_palette(fg_color)) {
        separate();
        if (!is_basic_foreground(fg_color)) fmt::format_to(out, "38;5;");
        fmt::format_to(out, "{}", fg_color);
    }
    if (in_palette(bg_color)) {
        separate();
        if (!is_basic_background(bg_color)) fmt::format_to(out, "48;5;");
        fmt::format_to(out, "{}", bg_color);
    }
    return fmt::format("\033[{}m{}\033[0m", fmt::string_view(codes.data(), codes.size()),
                       fmt::string_view(text.data(), text.size()));
}

SourceLocation caller_location_under_lock() {
    ExecutingFrame current = ExecutingFrame::current();
    if (!current) return {};
    ExecutingFrame chosen = first_frame_not(current.caller(), runs_module_level_code);
    return location_of(chosen ? chosen : current);
}

SourceLocation caller_location_outside_logging_under_lock() {
    ExecutingFrame current = ExecutingFrame::current();
    if (!current) return {};
    ExecutingFrame outside = first_frame_not(current.caller(), is_in_logging_package);
    if (!outside) return location_of(current);
    // A record logged from a script's top-level code, or from that of a module
    // it imports, has only module-level frames outside `logging`: it belongs
    // to the first of them.
    ExecutingFrame chosen = first_frame_not(outside, runs_module_level_code);
    return location_of(chosen ? chosen : outside);
}

SourceLocation caller_location() {
    ThreadStateHold hold;
    return caller_location_under_lock();
}

SourceLocation caller_location_outside_logging() {
    ThreadStateHold hold;
    return caller_location_outside_logging_under_lock();
}

bool is_console_sink(const spdlog::sinks::sink& sink) {
    using spdlog::details::console_mutex;
    if (auto* bounded = dynamic_cast<const spdlog_internal::MaxSinkLevel*>(&sink))
        return is_console_sink(*bounded->get_sink());
#if defined(_WIN32)
    return is_one_of<wincolor_stdout_sink<console_mutex>, spdlog::sinks::stdout_sink<console_mutex>,
                     wincolor_stderr_sink<console_mutex>, spdlog::sinks::stderr_sink<console_mutex>>(sink);
#else
    return is_one_of<spdlog::sinks::stdout_sink<console_mutex>, spdlog::sinks::stderr_sink<console_mutex>,
                     colour_stdout_sink<console_mutex>, colour_stderr_sink<console_mutex>>(sink);
#endif
}

void write_to_sinks(const spdlog::logger& logger, spdlog::level::level_enum level, std::string_view plain,
                    const std::optional<std::string>& coloured, const SourceLocation& location,
                    const json::RecordExtras* extras) {
    const json::ExtrasInScope scope(extras);
    const spdlog::source_loc source{location.file, location.line, location.function};
    const auto coloured_text = coloured ? std::optional<std::string_view>(*coloured) : std::nullopt;
    write_each_admitting_sink(logger, level, plain, coloured_text, [&](std::string_view payload) {
        return spdlog::details::log_msg(source, logger.name(), level,
                                        spdlog::string_view_t(payload.data(), payload.size()));
    });
}

}  // namespace pontil
