// The spdlog logger of a BackgroundLogger: its records are captured on the
// calling thread and written by the process's worker thread, in call order.
// Compiled modules that log through it with spdlog's own calls (`info`,
// `log`, `flush`) go through the same queue.
#pragma once

#include "channel.hpp"
#include "worker.hpp"

#include "../record_writing.hpp"

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace pontil::background {

class BackgroundSpdLogger final : public spdlog::logger {
public:
    BackgroundSpdLogger(std::string name, std::vector<spdlog::sink_ptr> sinks, std::size_t queue_size,
                        Overflow overflow);
    // Writes what is still queued, on the destroying thread.
    ~BackgroundSpdLogger() override;

    // Queues one record of a level method; the caller holds the interpreter
    // lock, which a wait for room gives up. At or above the flush level the
    // record is written and flushed before the call returns.
    void log_from_python(spdlog::level::level_enum level, std::string_view plain,
                         const std::optional<std::string>& coloured, const SourceLocation& location,
                         const json::RecordExtras* extras);

    // Writes every record logged so far and flushes the sinks; gives up the
    // interpreter lock while it waits for another consumer.
    void write_queued_and_flush();

    std::uint64_t dropped() const { return channel_->dropped.load(std::memory_order_relaxed); }

    // A logger of the same kind over the same sinks, with its own queue.
    std::shared_ptr<spdlog::logger> clone(std::string logger_name) override;

    // For the consumer of the channel: one record to the sinks, and a flush
    // of the sinks. A sink's failure goes to spdlog's error handler.
    void write(const CapturedRecord& record) noexcept;
    void flush_sinks() noexcept;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    // Who logs: a level method, which holds the interpreter lock, or a
    // compiled module's spdlog call, which may or may not.
    enum class Caller { python, native };
    static bool holds_interpreter_lock(Caller caller);

    void push(spdlog::level::level_enum level, std::string_view plain, std::optional<std::string_view> coloured,
              const RecordSource& source, const json::RecordExtras* extras, Caller caller);
    template <class Fill>
    void wait_for_room(Fill& fill, Caller caller);
    void write_queued_and_flush(Caller caller);

    std::shared_ptr<Channel> channel_;
    Worker& worker_;  // the process's, looked up once
};

// The background logger `logger` is, or null. The class is final and made
// only by this module, so its objects carry this module's type information:
// comparing the addresses is exact, and spares the comparison of type names
// that `==` makes for types of other libraries.
inline BackgroundSpdLogger* as_background(const spdlog::logger& logger) {
    return &typeid(logger) == &typeid(BackgroundSpdLogger)
               ? const_cast<BackgroundSpdLogger*>(static_cast<const BackgroundSpdLogger*>(&logger))
               : nullptr;
}

// Writes one record through `logger` now, or queues it when `logger` is a
// background logger. The caller holds the interpreter lock.
inline void write_or_queue(const spdlog::logger& logger, spdlog::level::level_enum level, std::string_view plain,
                           const std::optional<std::string>& coloured, const SourceLocation& location,
                           const json::RecordExtras* extras = nullptr) {
    if (BackgroundSpdLogger* background = as_background(logger))
        background->log_from_python(level, plain, coloured, location, extras);
    else
        write_to_sinks(logger, level, plain, coloured, location, extras);
}

}  // namespace pontil::background
