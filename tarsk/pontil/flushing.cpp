#include "flushing.hpp"

#include <tarsk/logger_core.hpp>
#include <tarsk/pontil.hpp>

namespace pontil {
namespace {

// Each sink directly, like the writes: spdlog's `logger::flush` would hand a
// failing sink's exception to its error handler instead of the caller.
void flush_sinks(const spdlog::logger& logger) {
    for (const spdlog::sink_ptr& sink : logger.sinks()) sink->flush();
}

}  // namespace

void flush_logger(PyObject* self) {
    flush_sinks(*reinterpret_cast<tarsk::pontil::LoggerObject*>(self)->state.spd_logger.logger_ptr);
}

void flush_default_logger(PyObject*) { flush_sinks(*tarsk::LoggerRegistry::get_logger(std::string(), true)); }

}  // namespace pontil
