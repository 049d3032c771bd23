// The sinks of the JSON handlers. Writers tell them from text sinks: they
// take the plain text (no colour codes) and the record's extras.
#pragma once

#include "json_formatter.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <tarsk/logger_core.hpp>

#include <memory>
#include <mutex>

namespace pontil::json {

class JsonSink : public spdlog::sinks::sink {
public:
    // The format is JSON lines whatever the pattern.
    void set_pattern(const std::string&) override {}
};

// JSON lines on standard output: each line is one write of the C library's
// stream, which it makes whole beside the console sinks' lines, flushed at
// once as theirs are.
class JsonStdoutSink final : public JsonSink {
public:
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    std::mutex mutex_;  // the formatter keeps the text of the current second
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<JsonFormatter>();
};

// JSON lines in a file, shared with every other sink of the process that
// writes it.
class JsonFileSink final : public JsonSink {
public:
    explicit JsonFileSink(std::shared_ptr<spdlog_internal::FileSink> file);
    void log(const spdlog::details::log_msg& msg) override { file_->log(msg); }
    void flush() override { file_->flush(); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        file_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog_internal::FileSink> file_;
};

// Whether any sink of `logger` writes JSON.
bool writes_json(const spdlog::logger& logger);

}  // namespace pontil::json
