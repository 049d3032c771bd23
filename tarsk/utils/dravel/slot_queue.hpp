// The slot queue the bridge's classes own: `SPSCQueue` of tarsk.ringel.ringel,
// bound at import, created through its class and driven through its
// operation table.
#pragma once

#include <glue/ref.hpp>
#include <tarsk/ringel.hpp>

#include <cstddef>

namespace dravel {

using QueueTable = tarsk::ringel::SPSCQueueTable;
using QueuePush = tarsk::ringel::PushOperation;
using QueuePop = tarsk::ringel::PopOperation;

struct QueueOptions {
    std::size_t slot_size;
    std::size_t capacity;
    bool overwrite;
    bool zerocopy;
    bool block_on_full;
};

// Imports tarsk.ringel.ringel and returns `SPSCQueue`, checking its
// operation table.
glue::Ref import_slot_queue();

// SPSCQueue(slot_size=..., capacity=..., overwrite=..., zerocopy=...,
// block_on_full=...), called with keywords.
glue::Ref make_slot_queue(const QueueOptions& options);

// Refuses to run a constructor again once `queue` (the instance's queue
// field) holds a queue: native producers may be pushing into it, so it is
// never replaced or freed under them.
void refuse_second_init(PyObject* queue, const char* class_name);

// The operation table of a queue; `queue` must be an SPSCQueue.
inline const QueueTable& queue_ops(PyObject* queue) noexcept {
    return *tarsk::capi::table_of<QueueTable>(queue);
}

// The result a dispatcher's or pipe's entry gives when it has no queue: the
// one of a closed queue.
inline constexpr int no_queue_result = tarsk::ringel::kClosed;

}  // namespace dravel
