#include "flushing.hpp"

#include <glue/errors.hpp>
#include <tarsk/logger_core.hpp>
#include <tarsk/pontil.hpp>

namespace pontil {
namespace {

// Each sink directly, like the writes: spdlog's `logger::flush` would hand a
// failing sink's exception to its error handler instead of the caller.
void flush_sinks(const spdlog::logger& logger) {
    for (const spdlog::sink_ptr& sink : logger.sinks()) sink->flush();
}

PyObject* logger_flush(PyObject* self, PyObject*) noexcept {
    return glue::guarded([&] {
        const auto& state = reinterpret_cast<tarsk::pontil::LoggerObject*>(self)->state;
        flush_sinks(*state.spd_logger.logger_ptr);
        return glue::none();
    });
}

PyObject* default_logger_flush(PyObject*, PyObject*) noexcept {
    return glue::guarded([&] {
        flush_sinks(*tarsk::LoggerRegistry::get_logger(std::string(), true));
        return glue::none();
    });
}

}  // namespace

constinit PyMethodDef logger_flush_method = {"flush", logger_flush, METH_NOARGS, "Logger.flush(self) -> void"};
constinit PyMethodDef default_logger_flush_method = {"flush", default_logger_flush, METH_NOARGS,
                                                     "DefaultLogger.flush(self) -> void"};

}  // namespace pontil
