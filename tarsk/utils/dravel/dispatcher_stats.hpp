// `DispatcherStats` and the `stats` property both dispatchers share: what
// happened to the records pushed into a dispatcher, counted without adding
// work to a successful push (the queue counts its own records, and the
// producer counts only the pushes the full queue refused).
#pragma once

#include "slot_queue.hpp"

#include <glue/errors.hpp>
#include <glue/ref.hpp>
#include <tarsk/dravel.hpp>

#include <atomic>
#include <cstdint>

namespace dravel {

// Counts a push that the full queue refused. Called by the producer alone,
// so a plain increment of its own counter is enough.
inline void count_refused_push(std::atomic<std::uint64_t>& refused) noexcept {
    refused.store(refused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Creates the module's `DispatcherStats` named tuple class and keeps it.
void add_dispatcher_stats(PyObject* module);

// The records still in `queue` when the dispatcher closes it will never be
// delivered: counted as dropped once, however often close runs.
void count_dropped_at_close(PyObject* queue, tarsk::dravel::ReaderCounts& counts);

// DispatcherStats(pushed, dropped, delivered, errors, queued) of a
// dispatcher with this queue (None before the constructor ran) and counters.
glue::Ref dispatcher_stats(PyObject* queue, const std::atomic<std::uint64_t>& refused,
                           const tarsk::dravel::ReaderCounts& counts);

// The records stored in `queue` so far, the mark that `drain` waits for.
std::uint64_t records_stored(PyObject* queue);

// True once the first `stored` records have been through the callback, or
// were overwritten before the reader could take them.
bool records_through(PyObject* queue, const tarsk::dravel::ReaderCounts& counts, std::uint64_t stored);

inline constexpr const char* stats_doc =
    "stats: 'DispatcherStats'\n\n"
    "Counts of the records pushed into the dispatcher: pushed (stored), dropped (refused by a\n"
    "full queue, overwritten, or still queued at close), delivered (callbacks that returned),\n"
    "errors (callbacks that raised) and queued (in the queue now).";

// The read-only `stats` property of `Dispatcher`.
template <class Dispatcher>
struct StatsProperty {
    static PyObject* get(PyObject* self, void*) noexcept {
        return glue::guarded([&] {
            auto* dispatcher = reinterpret_cast<Dispatcher*>(self);
            return dispatcher_stats(dispatcher->queue, dispatcher->state.refused_pushes, dispatcher->state.counts);
        });
    }

    static constexpr PyGetSetDef property() { return {"stats", get, nullptr, stats_doc, nullptr}; }
};

}  // namespace dravel
