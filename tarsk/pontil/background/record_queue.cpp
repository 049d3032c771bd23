/*
 * Cell i starts with sequence i, so it first takes position i; size() clamps at zero so that two
 * separate loads can never yield a wrapped, huge count.
 */
#include "record_queue.hpp"

#include <stdexcept>

namespace pontil::background {

RecordQueue::RecordQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("queue_size must be at least 1");
    cells_ = std::make_unique<Cell[]>(capacity);
    reset();
}

std::size_t RecordQueue::size() const {
    const std::size_t taken = dequeue_position_.load(std::memory_order_acquire);
    const std::size_t claimed = enqueue_position_.load(std::memory_order_acquire);
    return claimed > taken ? claimed - taken : 0;
}

void RecordQueue::reset() {
    // The dequeue position is stored last with release, after every cell and the enqueue position,
    // so a later acquire of taken() sees the whole reset.
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    enqueue_position_.store(0, std::memory_order_relaxed);
    dequeue_position_.store(0, std::memory_order_release);
}

}  // namespace pontil::background
