/*
 * Builds DispatcherStats values from three sources: the queue's own `pushed` and `dropped`
 * attributes and its length, the producer's count of refused pushes, and the reader's delivered,
 * errors and dropped-at-close counts. A queue that is still None reads as empty.
 * add_dispatcher_stats must run at import before dispatcher_stats is called, because the latter
 * calls the class kept in module state.
 */
#include "dispatcher_stats.hpp"

#include "module_state.hpp"

#include <glue/convert.hpp>
#include <glue/errors.hpp>

#include <algorithm>

namespace dravel {
namespace {

std::uint64_t queue_count(PyObject* queue, const char* name) {
    // Read through a Python attribute, so it can raise and needs the GIL.
    return glue::to_unsigned64(glue::getattr(queue, name).get());
}

std::uint64_t queue_length(PyObject* queue) {
    Py_ssize_t length = PyObject_Length(queue);
    // A negative length means an exception is pending; check_status(-1) passes it on.
    if (length < 0) glue::check_status(-1);
    return static_cast<std::uint64_t>(length);
}

glue::Ref unsigned_integer(std::uint64_t value) { return glue::check(PyLong_FromUnsignedLongLong(value)); }

}  // namespace

void add_dispatcher_stats(PyObject* module) {
    glue::Ref namedtuple = glue::getattr(glue::import("collections").get(), "namedtuple");
    glue::Ref name = glue::str("DispatcherStats");
    glue::Ref fields = glue::str("pushed dropped delivered errors queued");
    glue::Ref args = glue::check(PyTuple_Pack(2, name.get(), fields.get()));
    // `module=` sets the class's __module__ to this module's full name.
    glue::Ref kwargs = glue::check(Py_BuildValue("{ss}", "module", module_name));
    glue::Ref stats_class = glue::check(PyObject_Call(namedtuple.get(), args.get(), kwargs.get()));
    glue::check_status(PyModule_AddObjectRef(module, "DispatcherStats", stats_class.get()));
    module_state().dispatcher_stats.hold(std::move(stats_class));
}

void count_dropped_at_close(PyObject* queue, tarsk::dravel::ReaderCounts& counts) {
    if (queue == Py_None) return;
    // Taking the maximum keeps a repeated close from counting the same records twice. If 3 records
    // are left at the first close and the queue still holds 3 at the second, the count stays 3.
    counts.dropped_at_close = std::max(counts.dropped_at_close, queue_length(queue));
}

std::uint64_t records_stored(PyObject* queue) { return queue == Py_None ? 0 : queue_count(queue, "pushed"); }

bool records_through(PyObject* queue, const tarsk::dravel::ReaderCounts& counts, std::uint64_t stored) {
    std::uint64_t overwritten = queue == Py_None ? 0 : queue_count(queue, "dropped");
    // Overwritten records count as through because the reader will never see them. For example,
    // stored 10, delivered 7, errors 1 and overwritten 2 gives 10 ≥ 10, which is true.
    return counts.delivered + counts.errors + overwritten >= stored;
}

glue::Ref dispatcher_stats(PyObject* queue, const std::atomic<std::uint64_t>& refused,
                           const tarsk::dravel::ReaderCounts& counts) {
    std::uint64_t pushed = 0, overwritten = 0, queued = 0;
    if (queue != Py_None) {
        pushed = queue_count(queue, "pushed");
        overwritten = queue_count(queue, "dropped");
        std::uint64_t length = queue_length(queue);
        // Records already counted as dropped at close still sit in the queue, so they are
        // subtracted here rather than reported twice. A length of 5 with 5 dropped at close gives
        // 0 queued.
        queued = length > counts.dropped_at_close ? length - counts.dropped_at_close : 0;
    }
    // A record is dropped in one of three ways: refused by the full queue, overwritten, or left
    // behind at close.
    std::uint64_t dropped = refused.load(std::memory_order_relaxed) + overwritten + counts.dropped_at_close;
    glue::Ref values[] = {unsigned_integer(pushed), unsigned_integer(dropped), unsigned_integer(counts.delivered),
                          unsigned_integer(counts.errors), unsigned_integer(queued)};
    return glue::check(PyObject_CallFunctionObjArgs(module_state().dispatcher_stats.get(), values[0].get(),
                                                    values[1].get(), values[2].get(), values[3].get(),
                                                    values[4].get(), nullptr));
}

}  // namespace dravel
