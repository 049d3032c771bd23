#include "channel.hpp"

#include "background_spd_logger.hpp"

#include <thread>

namespace pontil::background {

std::size_t Channel::write_some(std::size_t limit) {
    if (owner == nullptr) return 0;
    std::size_t written = 0;
    while (written < limit && queue.try_pop([&](const CapturedRecord& record) { owner->write(record); })) ++written;
    if (written != 0) announce_room();
    return written;
}

void Channel::write_all_and_flush() {
    if (owner == nullptr) return;
    // Every record claimed so far; one still being copied by its thread is
    // published within moments, so it is waited for rather than skipped.
    const std::size_t end = queue.claimed();
    for (std::size_t taken = queue.taken(); taken < end; taken = queue.taken()) {
        if (write_some(end - taken) == 0) std::this_thread::yield();
    }
    flush();
}

void Channel::flush() {
    if (owner != nullptr) owner->flush_sinks();
}

void Channel::announce_room() {
    // Freed cells before the count of waiters, against a waiter's count
    // before its retry: one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_for_room.load(std::memory_order_relaxed) == 0) return;
    room.fetch_add(1, std::memory_order_relaxed);
    room.notify_all();
}

}  // namespace pontil::background
