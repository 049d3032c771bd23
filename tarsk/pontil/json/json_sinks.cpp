#include "json_sinks.hpp"

#include <cstdio>
#include <typeinfo>

namespace pontil::json {

void JsonStdoutSink::log(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    std::lock_guard lock(mutex_);
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void JsonStdoutSink::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
}

void JsonStdoutSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

JsonFileSink::JsonFileSink(std::shared_ptr<spdlog_internal::FileSink> file) : file_(std::move(file)) {
    file_->set_formatter(std::make_unique<JsonFormatter>());
}

// Both classes are final and made only by this module, so comparing the
// addresses of their type information is exact, and cheaper than a
// dynamic_cast across libraries.
bool writes_json(const spdlog::logger& logger) {
    for (const spdlog::sink_ptr& sink : logger.sinks()) {
        const std::type_info& type = typeid(*sink);
        if (&type == &typeid(JsonFileSink) || &type == &typeid(JsonStdoutSink)) return true;
    }
    return false;
}

}  // namespace pontil::json
