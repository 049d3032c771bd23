#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "tarsk/logger_core.hpp"

namespace tarsk {
namespace {

// The chosen logger is read without the lock: every DefaultLogger call reads it.
struct DefaultLoggerSlot {
    std::atomic<std::shared_ptr<spdlog::logger>> chosen;  // set by set_default
    std::mutex mutex;                                     // guards the fallback
    std::shared_ptr<spdlog::logger> fallback;  // made once when nothing else is there
};

// Never destroyed: native threads of other modules may still ask for the
// default logger while the process runs its exit handlers.
DefaultLoggerSlot& default_slot() {
    static auto* slot = new DefaultLoggerSlot();
    return *slot;
}

// Stands in when no default was chosen and spdlog's own default is gone
// (dropped, or never made); it writes where spdlog's stock default does.
std::shared_ptr<spdlog::logger> make_fallback_logger() {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    return std::make_shared<spdlog::logger>("", std::move(sink));
}

std::shared_ptr<spdlog::logger> default_logger() {
    auto& slot = default_slot();
    if (auto chosen = slot.chosen.load(std::memory_order_acquire)) {
        return chosen;
    }
    std::lock_guard lock(slot.mutex);
    // Until a default is chosen here, follow spdlog's own default logger.
    if (auto spdlog_default = spdlog::default_logger()) {
        return spdlog_default;
    }
    if (!slot.fallback) {
        slot.fallback = make_fallback_logger();
    }
    return slot.fallback;
}

}  // namespace

void LoggerRegistry::set_default(std::shared_ptr<spdlog::logger> logger) {
    if (!logger) {
        throw std::invalid_argument("the default logger cannot be empty");
    }
    spdlog::set_default_logger(logger);
    default_slot().chosen.store(std::move(logger), std::memory_order_release);
}

spdlog::details::registry& LoggerRegistry::spdlog_registry() { return spdlog::details::registry::instance(); }

std::shared_ptr<spdlog::logger> LoggerRegistry::get_logger(const std::string& name,
                                                           bool fallback_to_default) {
    if (name.empty()) {
        return default_logger();
    }
    if (auto found = spdlog::get(name)) {
        return found;
    }
    return fallback_to_default ? default_logger() : nullptr;
}

}  // namespace tarsk
