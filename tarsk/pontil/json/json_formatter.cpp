#include "json_formatter.hpp"

#include "json_text.hpp"
#include "record_extras.hpp"

#include <spdlog/details/os.h>
#include <spdlog/fmt/fmt.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>

namespace pontil::json {
namespace {

constexpr std::array<std::string_view, 6> level_names = {"trace", "debug", "info", "warning", "error", "critical"};

std::string_view level_name(spdlog::level::level_enum level) {
    const auto index = static_cast<std::size_t>(level);
    return index < level_names.size() ? level_names[index] : std::string_view("off");
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

template <class Number>
void append_number(spdlog::memory_buf_t& dest, Number number) {
    fmt::format_int text(number);
    dest.append(text.data(), text.data() + text.size());
}

// The process id, asked of the system once per process: a fork's child asks again.
std::atomic<pid_t> cached_process_id{0};

void forget_process_id() { cached_process_id.store(0, std::memory_order_relaxed); }

pid_t process_id() {
    pid_t pid = cached_process_id.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_process_id) == 0; }();
    (void)registered;
    pid = getpid();
    cached_process_id.store(pid, std::memory_order_relaxed);
    return pid;
}

// A text field: a JSON string, or null when there is none.
void append_text_or_null(spdlog::memory_buf_t& dest, const char* text) {
    if (text == nullptr) {
        append(dest, "null");
        return;
    }
    append_string(dest, text);
}

}  // namespace

void JsonFormatter::append_time(spdlog::log_clock::time_point time, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
    const std::time_t second = static_cast<std::time_t>(duration_cast<seconds>(since_epoch).count());
    if (second != cached_second_) {
        std::tm local{};
        localtime_r(&second, &local);
        fmt::format_to_n(date_time_.data(), date_time_.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec);
        const long offset_minutes = local.tm_gmtoff / 60;
        const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        fmt::format_to_n(offset_.data(), offset_.size(), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
        cached_second_ = second;
    }
    dest.append(date_time_.data(), date_time_.data() + date_time_.size());
    const auto micros = static_cast<unsigned>(since_epoch.count() % 1000000);
    char fraction[7] = {'.'};
    for (int digit = 6, rest = static_cast<int>(micros); digit > 0; --digit, rest /= 10)
        fraction[digit] = static_cast<char>('0' + rest % 10);
    dest.append(fraction, fraction + sizeof fraction);
    dest.append(offset_.data(), offset_.data() + offset_.size());
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const RecordExtras* extras = current_record_extras();
    append(dest, "{\"time\":\"");
    append_time(msg.time, dest);
    append(dest, "\",\"level\":\"");
    append(dest, level_name(msg.level));
    append(dest, "\",\"logger\":");
    const bool named = extras != nullptr && !extras->logger_name.empty();
    append_string(dest, named ? extras->logger_name : std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(dest, ",\"message\":");
    const bool has_message = extras != nullptr && extras->has_message;
    append_string(dest, has_message ? extras->message : std::string_view(msg.payload.data(), msg.payload.size()));
    const bool located = !msg.source.empty();
    append(dest, ",\"file\":");
    append_text_or_null(dest, located ? msg.source.filename : nullptr);
    append(dest, ",\"line\":");
    if (located) append_number(dest, msg.source.line); else append(dest, "null");
    append(dest, ",\"function\":");
    append_text_or_null(dest, located ? msg.source.funcname : nullptr);
    append(dest, ",\"thread\":");
    append_number(dest, msg.thread_id);
    append(dest, ",\"process\":");
    append_number(dest, process_id());
    if (extras != nullptr && !extras->exception.empty()) {
        append(dest, ",\"exception\":");
        append_string(dest, extras->exception);
    }
    if (extras != nullptr) append(dest, extras->fields);
    append(dest, "}\n");
}

std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const { return std::make_unique<JsonFormatter>(); }

}  // namespace pontil::json
