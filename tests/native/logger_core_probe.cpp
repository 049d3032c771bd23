// Drives the logger core library from the command line, one operation per
// argument, so tests can check what reaches stdout, stderr and files.
//
//   level:N  pattern:TEXT  stdout:COLOR:LEVEL:MAX  stderr:COLOR:LEVEL
//   basic:COLOR:LEVEL  console:COLOR:MAX_STDOUT:MIN  file:LEVEL:OVERWRITE:PATH
//   rotating:LEVEL:MAX_SIZE:MAX_FILES:PATH  colors:T,D,I,W,E,C
//   build:NAME  build-registered:NAME  log:LEVEL:TEXT  log-default:LEVEL:TEXT
//   sinks  set-default  set-default-empty  get:NAME:FALLBACK  spdlog-default
//   drop-all  wrap-empty  race:ROUNDS
//
// Reports are lines starting with "> " on stdout. A failing operation reports
// its exception and the run goes on with the next one.

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tarsk/logger_core.hpp"

namespace {

using spdlog::level::level_enum;
using console_mutex = spdlog::details::console_mutex;

// Flushing after every report keeps the "> " lines in order with what the sinks write to the same
// stdout.
void report(const std::string& line) {
    std::printf("> %s\n", line.c_str());
    std::fflush(stdout);
}

// Splits at most max_fields - 1 times and leaves the rest whole in the last field, so
// split("3:a:b", ':', 2) gives "3" and "a:b". Text with no separator, including empty text, gives
// one field. A max_fields of 0 or 1 also returns the whole text as one field.
std::vector<std::string> split(std::string_view text, char separator, std::size_t max_fields) {
    std::vector<std::string> fields;
    while (fields.size() + 1 < max_fields) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            break;
        }
        fields.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    fields.emplace_back(text);
    return fields;
}

// std::stoi throws std::invalid_argument for non-numeric text, which main reports before going on.
// It throws std::out_of_range, a logic_error, for text too large for an int, which ends the run.
level_enum level_arg(const std::string& text) { return static_cast<level_enum>(std::stoi(text)); }
// Only the exact text "1" is true. "true" or "yes" count as false.
bool flag_arg(const std::string& text) { return text == "1"; }

// A MaxSinkLevel is checked first and unwrapped recursively, so a bounded colour stderr sink
// prints as "max5(color-stderr)". Any type not listed prints as "other".
std::string sink_kind(spdlog::sinks::sink* sink) {
    using namespace spdlog::sinks;
    if (auto* bounded = dynamic_cast<spdlog_internal::MaxSinkLevel*>(sink)) {
        return "max" + std::to_string(bounded->max_level()) + "(" +
               sink_kind(bounded->get_sink().get()) + ")";
    }
    if (dynamic_cast<ansicolor_stdout_sink<console_mutex>*>(sink)) return "color-stdout";
    if (dynamic_cast<ansicolor_stderr_sink<console_mutex>*>(sink)) return "color-stderr";
    if (dynamic_cast<stdout_sink<console_mutex>*>(sink)) return "stdout";
    if (dynamic_cast<stderr_sink<console_mutex>*>(sink)) return "stderr";
    // Both plain and rotating files are FileSink, told apart by rotating().
    if (auto* file = dynamic_cast<spdlog_internal::FileSink*>(sink)) return file->rotating() ? "rotating" : "file";
    return "other";
}

// Quotes the name so an empty logger name still shows as '' and stays distinct from "none".
std::string logger_name(const std::shared_ptr<spdlog::logger>& logger) {
    return logger ? "'" + logger->name() + "'" : "none";
}

// Readers fetch the default logger while the main thread keeps replacing it;
// every fetch must yield one of the two loggers, whole.
void race(int rounds) {
    // Both loggers use null sinks, so the readers' info calls produce no output.
    auto first = std::make_shared<spdlog::logger>("race-a", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto second = std::make_shared<spdlog::logger>("race-b", std::make_shared<spdlog::sinks::null_sink_mt>());
    tarsk::LoggerRegistry::set_default(first);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // Three readers fetch the default logger in a loop and count any fetch that is empty or is
    // neither logger.
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto logger = tarsk::LoggerRegistry::get_logger("", true);
                if (!logger || (logger != first && logger != second)) {
                    bad.fetch_add(1);
                }
                logger->info("x");
            }
        });
    }
    // Even rounds install second and odd rounds install first. Readers keep fetching until every
    // round is done, and with zero rounds they stop almost at once.
    for (int round = 0; round < rounds; ++round) {
        tarsk::LoggerRegistry::set_default(round % 2 ? first : second);
    }
    done.store(true);
    for (auto& reader : readers) {
        reader.join();
    }
    report(bad.load() == 0 ? "race ok" : "race saw a wrong logger");
}

// The factory accumulates level, colours and handlers across operations. Each handler takes the
// pattern current when it is added, so "pattern:" must come before the handlers it should affect.
// logger holds the most recent build and is what log, sinks and set-default use.
struct Probe {
    tarsk::LoggerFactory factory;
    std::string pattern = "%l|%v";
    std::shared_ptr<spdlog::logger> logger;

    void run(const std::string& op) {
        // Only the first colon is split here, so the arguments in rest keep their own colons.
        // "log:3:a:b" becomes name "log" and rest "3:a:b".
        const auto fields = split(op, ':', 2);
        const std::string& name = fields[0];
        // An operation with no colon gets an empty rest.
        const std::string rest = fields.size() > 1 ? fields[1] : "";
        if (name == "level") {
            factory.set_level(level_arg(rest));
        } else if (name == "pattern") {
            pattern = rest;
        } else if (name == "stdout") {
            // Fields are COLOR:LEVEL:MAX. The pattern comes from the probe, not the argument.
            const auto a = split(rest, ':', 3);
            factory.add_stdout_handler(flag_arg(a.at(0)), pattern, level_arg(a.at(1)), level_arg(a.at(2)));
        } else if (name == "stderr") {
            const auto a = split(rest, ':', 2);
            factory.add_stderr_handler(flag_arg(a.at(0)), pattern, level_arg(a.at(1)));
        } else if (name == "basic") {
            const auto a = split(rest, ':', 2);
            factory.add_basic_console_handler(flag_arg(a.at(0)), pattern, level_arg(a.at(1)));
        } else if (name == "console") {
            const auto a = split(rest, ':', 3);
            factory.add_console_handler(flag_arg(a.at(0)), pattern, level_arg(a.at(1)), level_arg(a.at(2)));
        } else if (name == "file") {
            // Splitting into three leaves PATH as the last field, so a path may contain colons. It
            // is passed first to the factory.
            const auto a = split(rest, ':', 3);
            factory.add_file_handler(a.at(2), pattern, level_arg(a.at(0)), flag_arg(a.at(1)));
        } else if (name == "rotating") {
            const auto a = split(rest, ':', 4);
            // MAX_SIZE and MAX_FILES are parsed as unsigned long long. Non-numeric text raises
            // invalid_argument.
            factory.add_rotating_file_handler(a.at(3), std::stoull(a.at(1)), std::stoull(a.at(2)), pattern,
                                              level_arg(a.at(0)));
        } else if (name == "colors") {
            // Six comma-separated ints in the order trace, debug, info, warn, error, critical.
            const auto c = split(rest, ',', 6);
            factory.set_colors(std::stoi(c.at(0)), std::stoi(c.at(1)), std::stoi(c.at(2)),
                               std::stoi(c.at(3)), std::stoi(c.at(4)), std::stoi(c.at(5)));
        } else if (name == "build" || name == "build-registered") {
            // "build-registered" passes true as the second argument to build; "build" passes
            // false.
            logger = factory.build(rest, name == "build-registered");
            report("built " + logger_name(logger) + " level=" + std::to_string(logger->level()));
        } else if (name == "log") {
            // The text after the level keeps any further colons, so "log:2:a:b" logs "a:b" at
            // level 2.
            const auto a = split(rest, ':', 2);
            logger->log(level_arg(a.at(0)), a.at(1));
        } else if (name == "log-default") {
            const auto a = split(rest, ':', 2);
            // Logs through whatever the registry hands back for the empty name with the second
            // argument true, not through the probe's own logger.
            tarsk::LoggerRegistry::get_logger("", true)->log(level_arg(a.at(0)), a.at(1));
        } else if (name == "sinks") {
            for (const auto& sink : logger->sinks()) {
                report("sink " + sink_kind(sink.get()) + " level=" + std::to_string(sink->level()));
            }
        } else if (name == "set-default") {
            tarsk::LoggerRegistry::set_default(logger);
        } else if (name == "set-default-empty") {
            // Passes an empty pointer to see how the registry treats a missing default.
            tarsk::LoggerRegistry::set_default(nullptr);
        } else if (name == "get") {
            const auto a = split(rest, ':', 2);
            const auto found = tarsk::LoggerRegistry::get_logger(a.at(0), flag_arg(a.at(1)));
            report("get '" + a.at(0) + "' -> " + logger_name(found));
        } else if (name == "spdlog-default") {
            report("spdlog default " + logger_name(tarsk::LoggerRegistry::spdlog_registry().default_logger()));
        } else if (name == "drop-all") {
            tarsk::LoggerRegistry::spdlog_registry().drop_all();
        } else if (name == "wrap-empty") {
            // Builds a MaxSinkLevel around an empty sink and discards it at once. Any exception it
            // throws reaches main's handlers.
            spdlog_internal::MaxSinkLevel wrapper(nullptr, spdlog::level::info);
        } else if (name == "race") {
            race(std::stoi(rest));
        } else {
            // Unknown names throw logic_error, which main turns into exit code 2.
            throw std::logic_error("unknown operation " + name);
        }
    }
};

}  // namespace

// invalid_argument is caught before logic_error because it derives from it. spdlog_ex and
// invalid_argument are reported and the run goes on. Any other logic_error stops the run with exit
// code 2, including out_of_range from a missing field in at().
int main(int argc, char** argv) {
    Probe probe;
    for (int i = 1; i < argc; ++i) {
        try {
            probe.run(argv[i]);
        } catch (const spdlog::spdlog_ex& error) {
            report(std::string("spdlog_ex: ") + error.what());
        } catch (const std::invalid_argument& error) {
            report(std::string("invalid_argument: ") + error.what());
        } catch (const std::logic_error& error) {
            std::fprintf(stderr, "probe: %s\n", error.what());
            return 2;
        }
    }
    return 0;
}
