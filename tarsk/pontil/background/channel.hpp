// What one background logger shares with the worker thread and with every
// thread that logs through it: the queue of captured records, the lock that
// makes one thread at a time their consumer, and the counts of records
// dropped and of threads waiting for room.
#pragma once

#include "record_queue.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pontil::background {

class BackgroundSpdLogger;

// What a full queue does with a new record.
enum class Overflow { block, drop };

struct Channel {
    Channel(std::size_t capacity, Overflow overflow) : queue(capacity), overflow(overflow) {}

    // Writes up to `limit` queued records through the owner; the number
    // written. The caller holds `consumer`.
    std::size_t write_some(std::size_t limit);
    // Writes every record logged before the call and flushes the owner's
    // sinks. The caller holds `consumer`.
    void write_all_and_flush();
    // Flushes the owner's sinks. The caller holds `consumer`.
    void flush();

    RecordQueue queue;
    const Overflow overflow;
    std::atomic<std::uint64_t> dropped{0};

    // Held by whichever thread takes records: the worker, or a thread that
    // flushes, drains at exit or forks. Sinks are written under it only.
    std::mutex consumer;
    // The logger the records go to; null once it is destroyed. Read and
    // written under `consumer`.
    BackgroundSpdLogger* owner = nullptr;

    // Producers waiting for room wait on `room`, which a consumer advances
    // after freeing cells while `waiting_for_room` is not zero.
    std::atomic<std::uint32_t> room{0};
    std::atomic<std::uint32_t> waiting_for_room{0};

private:
    void announce_room();
};

}  // namespace pontil::background
