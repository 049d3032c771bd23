#include <stdexcept>
#include <utility>

#include "tarsk/logger_core.hpp"

namespace spdlog_internal {

MaxSinkLevel::MaxSinkLevel(std::shared_ptr<spdlog::sinks::sink> sink,
                           spdlog::level::level_enum max_level)
    : sink_(std::move(sink)), max_level_(max_level) {
    if (!sink_) {
        throw std::invalid_argument("MaxSinkLevel needs a sink to wrap");
    }
}

// The wrapper's own level is the lower bound, tested by whoever calls log();
// here only the upper bound and the wrapped sink's own level remain.
void MaxSinkLevel::log(const spdlog::details::log_msg& msg) {
    if (msg.level <= max_level_ && sink_->should_log(msg.level)) {
        sink_->log(msg);
    }
}

void MaxSinkLevel::flush() { sink_->flush(); }

void MaxSinkLevel::set_pattern(const std::string& pattern) { sink_->set_pattern(pattern); }

void MaxSinkLevel::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    sink_->set_formatter(std::move(formatter));
}

}  // namespace spdlog_internal
