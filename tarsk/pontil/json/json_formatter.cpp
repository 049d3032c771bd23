/*
 * Formats each spdlog message as one JSON object followed by a newline. The logger name, message,
 * exception and extra fields come from the current record's extras when there are any, else from
 * the spdlog message. `format` reserves the whole bound of the line first, then writes through
 * `LineWriter` by raw pointer and finally resizes `dest` to the bytes written. The date text is
 * rebuilt once per second. The process id is cached and cleared in a fork's child.
 */
#include "json_formatter.hpp"

#include "json_text.hpp"
#include "record_extras.hpp"

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string_view>

namespace pontil::json {
namespace {

// Indexed by the spdlog level's value; `off` and anything past `critical` fall through to "off".
constexpr std::array<std::string_view, 6> level_names = {"trace", "debug", "info", "warning", "error", "critical"};

std::string_view level_name(spdlog::level::level_enum level) {
    const auto index = static_cast<std::size_t>(level);
    return index < level_names.size() ? level_names[index] : std::string_view("off");
}

// The process id, asked of the system once per process: a fork's child asks again.
std::atomic<pid_t> cached_process_id{0};

void forget_process_id() { cached_process_id.store(0, std::memory_order_relaxed); }

pid_t process_id() {
    pid_t pid = cached_process_id.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // The handler is registered once per process; it runs in the child after a fork and clears the
    // cache, so the child's next call asks `getpid` again.
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_process_id) == 0; }();
    (void)registered;
    pid = getpid();
    cached_process_id.store(pid, std::memory_order_relaxed);
    return pid;
}

std::string_view text_of(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// Writes one line into room reserved beforehand: the bound of every part is
// known before the first byte, so no part checks for room.
class LineWriter {
public:
    explicit LineWriter(char* out) : out_(out) {}

    char* end() const { return out_; }

    // An empty text may have no data pointer, which memcpy may not be given.
    LineWriter& raw(std::string_view text) {
        if (!text.empty()) std::memcpy(out_, text.data(), text.size());
        out_ += text.size();
        return *this;
    }
    LineWriter& string(std::string_view text) {
        out_ = write_string(out_, text);
        return *this;
    }
    template <class Number>
    LineWriter& number(Number value) {
        // `format_int` holds its digits in its own buffer; they are copied before it goes away.
        return raw(std::string_view(fmt::format_int(value).c_str()));
    }

private:
    char* out_;
};

// Bytes for the names, punctuation and numbers of a line.
constexpr std::size_t fixed_bound = 256;

}  // namespace

char* JsonFormatter::write_time(spdlog::log_clock::time_point time, char* out) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
    const std::time_t second = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
    if (second != cached_second_) {
        std::tm local{};
        localtime_r(&second, &local);
        // The pattern is exactly 19 characters for a four-digit year; `format_to_n` cuts anything
        // longer to the array's size.
        fmt::format_to_n(date_time_.data(), date_time_.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec);
        // `tm_gmtoff` is seconds east of UTC: 3600 gives 60 minutes and "+01:00", -16200 gives
        // -270 minutes and "-04:30".
        const long offset_minutes = local.tm_gmtoff / 60;
        const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        fmt::format_to_n(offset_.data(), offset_.size(), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
        cached_second_ = second;
    }
    std::memcpy(out, date_time_.data(), date_time_.size());
    out += date_time_.size();
    *out = '.';
    // Digits are written from `out[6]` back to `out[1]` behind the dot at `out[0]`, so leading
    // zeros stay: 42 microseconds gives ".000042".
    for (int digit = 6, rest = static_cast<int>(since_epoch.count() % 1000000); digit > 0; --digit, rest /= 10)
        out[digit] = static_cast<char>('0' + rest % 10);
    out += 7;
    std::memcpy(out, offset_.data(), offset_.size());
    return out + offset_.size();
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const RecordExtras* extras = current_record_extras();
    // An empty name in the extras counts as no name and falls back to spdlog's.
    const bool named = extras != nullptr && !extras->logger_name.empty();
    const bool has_message = extras != nullptr && extras->has_message;
    const bool located = !msg.source.empty();
    const std::string_view logger = named ? extras->logger_name : std::string_view(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view message = has_message ? extras->message : std::string_view(msg.payload.data(), msg.payload.size());
    const std::string_view file = located ? text_of(msg.source.filename) : std::string_view();
    const std::string_view function = located ? text_of(msg.source.funcname) : std::string_view();
    const std::string_view exception = extras != nullptr ? extras->exception : std::string_view();
    const std::string_view fields = extras != nullptr ? extras->fields : std::string_view();

    const std::size_t start = dest.size();
    // The fields are copied as given and so need only their size; the other texts go through
    // `string_bound` for their escaped size.
    dest.reserve(start + fixed_bound + fields.size() +
                 string_bound(logger.size() + message.size() + file.size() + function.size() + exception.size()));
    // Writing starts past `dest.size()` but stays within the capacity reserved above.
    LineWriter line(dest.data() + start);
    line.raw("{\"time\":\"");
    LineWriter timed(write_time(msg.time, line.end()));
    timed.raw("\",\"level\":\"").raw(level_name(msg.level)).raw("\",\"logger\":").string(logger);
    timed.raw(",\"message\":").string(message);
    if (located) {
        timed.raw(",\"file\":").string(file).raw(",\"line\":").number(msg.source.line);
        timed.raw(",\"function\":").string(function);
    } else {
        // Without a source location the three keys are still present, as null.
        timed.raw(",\"file\":null,\"line\":null,\"function\":null");
    }
    timed.raw(",\"thread\":").number(msg.thread_id).raw(",\"process\":").number(process_id());
    // Unlike the location keys, the exception key is left out entirely when its text is empty.
    if (!exception.empty()) timed.raw(",\"exception\":").string(exception);
    timed.raw(fields).raw("}\n");
    // Bytes before `start`, already in `dest`, are kept; only the new line is added.
    dest.resize(static_cast<std::size_t>(timed.end() - dest.data()));
}

// The clone starts with no cached second, so its first record builds the date text afresh.
std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const { return std::make_unique<JsonFormatter>(); }

}  // namespace pontil::json
