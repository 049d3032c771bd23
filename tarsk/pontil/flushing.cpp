#include "flushing.hpp"

#include "background/background_spd_logger.hpp"

#include <tarsk/logger_core.hpp>
#include <tarsk/pontil.hpp>

namespace pontil {
namespace {

const std::shared_ptr<spdlog::logger>& logger_of(PyObject* self) {
    return reinterpret_cast<tarsk::pontil::LoggerObject*>(self)->state.spd_logger.logger_ptr;
}

// Each sink directly, like the writes: spdlog's `logger::flush` would hand a
// failing sink's exception to its error handler instead of the caller. A
// background logger first writes what it has queued.
void flush_sinks(const spdlog::logger& logger) {
    if (background::BackgroundSpdLogger* queued = background::as_background(logger)) {
        queued->write_queued_and_flush();
        return;
    }
    for (const spdlog::sink_ptr& sink : logger.sinks()) sink->flush();
}

}  // namespace

void flush_logger(PyObject* self) { flush_sinks(*logger_of(self)); }

void flush_default_logger(PyObject*) { flush_sinks(*tarsk::LoggerRegistry::get_logger(std::string(), true)); }

// spdlog's own setting of the logger, so that compiled modules writing
// through the same logger with spdlog's calls flush alike.
void flush_logger_on(PyObject* self, int level) { logger_of(self)->flush_on(to_spdlog(level)); }

void flush_default_logger_on(PyObject*, int level) {
    tarsk::LoggerRegistry::get_logger(std::string(), true)->flush_on(to_spdlog(level));
}

}  // namespace pontil
