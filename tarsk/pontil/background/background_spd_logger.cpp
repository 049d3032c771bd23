/*
 * Captures each record into the channel's queue on the logging thread, and lets the process's
 * worker write it later. Python level methods and spdlog's own calls both end in `push`. When the
 * queue is full, `push` either counts a drop or waits on the channel's `room` counter, giving up
 * the interpreter lock while it waits. At or above the flush level, and on `flush`, the calling
 * thread takes the channel's consumer mutex itself and writes everything queued, so the record
 * reaches the sinks before the call returns. `write` and `flush_sinks` turn sink exceptions into
 * calls to spdlog's error handler.
 */
#include "background_spd_logger.hpp"

#include "worker.hpp"

#include "../json/record_extras.hpp"

#include <glue/threads.hpp>

#include <exception>

namespace pontil::background {

// Asked only before a wait: the question costs more than queuing a record.
bool BackgroundSpdLogger::holds_interpreter_lock(Caller caller) {
    // A Python caller is known to hold the lock, so only a native caller pays for the query.
    return caller == Caller::python || glue::holds_interpreter_lock();
}

BackgroundSpdLogger::BackgroundSpdLogger(std::string name, std::vector<spdlog::sink_ptr> sinks,
                                         std::size_t queue_size, Overflow overflow)
    : spdlog::logger(std::move(name), sinks.begin(), sinks.end()),
      channel_(std::make_shared<Channel>(queue_size, overflow)),
      worker_(Worker::instance()) {
    // The channel points back to this logger so its consumer can reach `write` and `flush_sinks`;
    // the destructor clears the pointer only after the last drain, with the consumer mutex held.
    channel_->owner = this;
    worker_.add(channel_);
}

BackgroundSpdLogger::~BackgroundSpdLogger() {
    worker_.remove(channel_.get());
    // Taking the consumer mutex waits out any consumer that still holds it, so the final drain
    // runs alone on the destroying thread.
    std::lock_guard lock(channel_->consumer);
    channel_->write_all_and_flush();
    channel_->owner = nullptr;
}

void BackgroundSpdLogger::log_from_python(spdlog::level::level_enum level, std::string_view plain,
                                          const std::optional<std::string>& coloured,
                                          const SourceLocation& location, const json::RecordExtras* extras) {
    // A Python location carries explicit sizes and always counts as present.
    const RecordSource source{std::string_view(location.file, location.file_size), location.line,
                              std::string_view(location.function, location.function_size), true};
    push(level, plain, coloured ? std::optional<std::string_view>(*coloured) : std::nullopt, source, extras,
         Caller::python);
}

void BackgroundSpdLogger::sink_it_(const spdlog::details::log_msg& msg) {
    // spdlog leaves filename and funcname null when no location was given; a null becomes an empty
    // view, and presence comes from `source.empty()`.
    auto text = [](const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); };
    const RecordSource source{text(msg.source.filename), msg.source.line, text(msg.source.funcname),
                              !msg.source.empty()};
    push(msg.level, std::string_view(msg.payload.data(), msg.payload.size()), std::nullopt, source, nullptr,
         Caller::native);
}

void BackgroundSpdLogger::push(spdlog::level::level_enum level, std::string_view plain,
                               std::optional<std::string_view> coloured, const RecordSource& source,
                               const json::RecordExtras* extras, Caller caller) {
    // The filler copies the texts into whatever record slot `try_push` hands it, so the caller's
    // strings may go away after `push` returns.
    auto fill = [&](CapturedRecord& record) { record.capture(level, plain, coloured, source, extras); };
    if (!channel_->queue.try_push(fill)) {
        // With Overflow::drop a full queue loses the record and only bumps the counter that
        // `dropped` reports; otherwise the call blocks until a slot frees.
        if (channel_->overflow == Overflow::drop) {
            channel_->dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        wait_for_room(fill, caller);
    }
    worker_.record_published();
    // The flush level is read like spdlog's own test, relaxed: it orders nothing.
    if (level >= flush_level() && level != spdlog::level::off) write_queued_and_flush(caller);
}

template <class Fill>
void BackgroundSpdLogger::wait_for_room(Fill& fill, Caller caller) {
    Channel& channel = *channel_;
    glue::InterpreterLockReleased released(holds_interpreter_lock(caller));
    // Raised before the first look at the queue, and lowered by `Leave` on every way out,
    // including an exception from `try_push` or the wait.
    channel.waiting_for_room.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
        Channel& channel;
        ~Leave() { channel.waiting_for_room.fetch_sub(1, std::memory_order_relaxed); }
    } leave{channel};
    for (;;) {
        // The counter is read before the push attempt: if it changes between a failed push and the
        // wait, `wait` returns at once instead of sleeping on a stale value.
        const std::uint32_t room = channel.room.load(std::memory_order_seq_cst);
        if (channel.queue.try_push(fill)) return;
        worker_.record_published();  // the worker runs while anyone waits on it
        channel.room.wait(room, std::memory_order_seq_cst);
    }
}

// Its callers come from Python and hold the interpreter lock.
void BackgroundSpdLogger::write_queued_and_flush() { write_queued_and_flush(Caller::python); }

void BackgroundSpdLogger::write_queued_and_flush(Caller caller) {
    // A free mutex is taken without touching the interpreter lock; the lock is given up only while
    // blocking on a contended mutex.
    std::unique_lock lock(channel_->consumer, std::try_to_lock);
    if (!lock.owns_lock()) {
        glue::InterpreterLockReleased released(holds_interpreter_lock(caller));
        lock.lock();
    }
    channel_->write_all_and_flush();
}

void BackgroundSpdLogger::flush_() { write_queued_and_flush(Caller::native); }

std::shared_ptr<spdlog::logger> BackgroundSpdLogger::clone(std::string logger_name) {
    // The copy gets a fresh channel with the same capacity and overflow policy; records already
    // queued here stay in this logger's queue.
    auto copy = std::make_shared<BackgroundSpdLogger>(std::move(logger_name), sinks_,
                                                      channel_->queue.capacity(), channel_->overflow);
    copy->set_level(level());
    copy->flush_on(flush_level());
    return copy;
}

void BackgroundSpdLogger::write(const CapturedRecord& record) noexcept {
    try {
        const std::optional<json::RecordExtras> extras = record.extras();
        // The extras are views into the record, so they are valid only while it lives; their scope
        // ends before `write` returns.
        const json::ExtrasInScope scope(extras ? &*extras : nullptr);
        write_each_admitting_sink(*this, record.level(), record.plain(), record.coloured(),
                                  [&](std::string_view payload) { return record.message(name(), payload); });
    } catch (const std::exception& error) {
        // The function is noexcept, so every failure goes to the error handler instead of leaving
        // it.
        err_handler_(error.what());
    } catch (...) {
        err_handler_("Unknown exception in logger");
    }
}

void BackgroundSpdLogger::flush_sinks() noexcept {
    // Each sink is flushed inside its own try, so one failing sink does not stop the others from
    // being flushed.
    for (const spdlog::sink_ptr& sink : sinks_) {
        try {
            sink->flush();
        } catch (const std::exception& error) {
            err_handler_(error.what());
        } catch (...) {
            err_handler_("Unknown exception in logger");
        }
    }
}

}  // namespace pontil::background
