// A bounded queue of captured records between any number of logging threads
// and one consumer at a time, without locks on the logging side.
//
// Each cell carries a sequence number that says whose turn it is (Dmitry
// Vyukov's bounded queue): a producer claims the next position with one
// compare-and-swap, fills the cell in place and publishes it; the consumer
// takes cells in position order, so records leave in the order their
// positions were claimed, and the order of one thread's records is kept.
// Cells keep their buffers between uses, so a steady stream of records
// allocates nothing.
#pragma once

#include "captured_record.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace pontil::background {

class RecordQueue {
public:
    explicit RecordQueue(std::size_t capacity);

    // Claims a free cell and fills it through `fill(CapturedRecord&)`; false,
    // with nothing claimed, when every cell holds a record. A cell whose
    // `fill` throws is published empty, so the consumer never waits on it.
    template <class Fill>
    bool try_push(Fill&& fill);

    // Hands the oldest published record to `use`, then frees its cell; false
    // when the next record is not published yet. One consumer at a time.
    template <class Use>
    bool try_pop(Use&& use);

    // Records claimed and not yet taken (a snapshot).
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Positions claimed by producers, and taken by consumers, since the start.
    std::size_t claimed() const { return enqueue_position_.load(std::memory_order_acquire); }
    std::size_t taken() const { return dequeue_position_.load(std::memory_order_acquire); }

    // Empties the queue. Only when no other thread can use it (the child
    // after fork, whose copies of the parent's records belong to the parent).
    void reset();

private:
    struct alignas(64) Cell {
        std::atomic<std::size_t> sequence;
        CapturedRecord record;
    };

    Cell& cell_at(std::size_t position) { return cells_[position % capacity_]; }

    std::size_t capacity_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_position_{0};
    alignas(64) std::atomic<std::size_t> dequeue_position_{0};
};

template <class Fill>
bool RecordQueue::try_push(Fill&& fill) {
    std::size_t position = enqueue_position_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
        cell = &cell_at(position);
        const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
        const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
        if (lag == 0) {
            if (enqueue_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
        } else if (lag < 0) {
            return false;  // the cell still holds the record a lap behind
        } else {
            position = enqueue_position_.load(std::memory_order_relaxed);
        }
    }
    try {
        fill(cell->record);
    } catch (...) {
        cell->record.clear();
        cell->sequence.store(position + 1, std::memory_order_release);
        throw;
    }
    cell->sequence.store(position + 1, std::memory_order_release);
    return true;
}

template <class Use>
bool RecordQueue::try_pop(Use&& use) {
    const std::size_t position = dequeue_position_.load(std::memory_order_relaxed);
    Cell& cell = cell_at(position);
    if (cell.sequence.load(std::memory_order_acquire) != position + 1) return false;
    // The cell is freed even when `use` throws: the record is spent.
    struct Free {
        Cell& cell;
        std::atomic<std::size_t>& dequeue_position;
        std::size_t position;
        std::size_t capacity;
        ~Free() {
            dequeue_position.store(position + 1, std::memory_order_relaxed);
            cell.sequence.store(position + capacity, std::memory_order_release);
        }
    } free{cell, dequeue_position_, position, capacity_};
    if (cell.record.holds_record()) use(cell.record);
    return true;
}

}  // namespace pontil::background
