// A bounded single-producer/single-consumer queue of byte records.
//
// One thread pushes, one thread pops; `close` and the read-only accessors may
// be called from any thread. The queue needs nothing from Python, so compiled
// modules and test programs can use it directly.
//
// Storage is one ring of `capacity` x stride bytes, stride being `slot_size`
// plus an 8-byte record header, rounded up to 8. Every record sits contiguous
// in the ring behind its header:
//   - `push` stores a fixed-size record of at most `slot_size` bytes and uses
//     one whole stride, so the ring holds `capacity` of them;
//   - `push_var` stores a variable-size record using only its header and its
//     bytes rounded up to 8, so small records pack densely and one record may
//     be as large as the whole ring.
// When a record does not fit before the end of the ring, the gap up to the
// end becomes padding and the record starts again at offset 0. Both kinds may
// be mixed; the pops deliver either kind.
//
// Padding. The producer announces where the padding starts in
// `padding_start_` rather than in a header inside the ring, so nothing of the
// padding needs to stay intact: once the consumer has taken every record
// before the padding, the whole ring is free for the record behind it. A
// record that an empty ring accepts is therefore accepted whenever the queue
// has drained, wherever the positions stand; one that can never fit is
// refused at once with `kTooLarge`, never answered `kFull`. At most one
// padding is pending at a time: a new one is laid only once the consumer has
// passed the previous one.
//
// Positions are 64-bit byte counts that only grow (they never wrap in
// practice); a position's offset in the ring is the position modulo the ring
// size. The producer publishes `published_tail_`, the end of the last
// stored record; `head_` is the start of the oldest record the consumer still
// needs. Each side keeps a cached copy of the other side's index, so the
// shared cache lines move only when a side runs out of records or room.
//
// Holding records. A pop delivers a pointer into the ring, and the record
// stays readable until the consumer's next operation on the queue (a pop or
// `release`). Until then the producer does not reuse its bytes; a held record
// therefore also stops `overwrite` from freeing room past it, and a push into
// a ring that is full up to the held record returns `kFull`.
//
// Overwrite. With `overwrite`, a push into a full ring drops the oldest
// records until the new one fits, and counts them in `dropped()`. The producer
// and the consumer then both advance `head_`, by compare-and-swap. The
// consumer claims the record at `head_` by setting the low bit of `head_`
// (positions are multiples of 8) before it reads the record; the producer
// drops only an unclaimed record and never drops past a claimed one. Claiming
// and dropping are one atomic step each, so the consumer never reads a record
// that the producer is replacing.
//
// Waiting. `pop_blocking` spins briefly, then parks on a futex-style wait
// (C++20 atomic wait) after announcing itself in `consumer_parked_`. Every
// push publishes its record, then reads that flag and wakes the consumer
// only when it is set, so a push makes no system call while the consumer is
// awake. The publication must not pass the read of the flag: on Linux the
// parking side issues a process-wide barrier (membarrier) after announcing
// itself, so the pushes need only a compiler barrier; elsewhere both sides
// use sequentially consistent operations. With `block_on_full`, a push into
// a full queue waits the same way for the consumer to free room. `close`
// wakes both sides. `push_for` and `push_var_for` wait for room at most a
// given time; C++20 atomic waits take no deadline, so on Linux they sleep in
// a futex wait with a timeout instead, and announce that with a mark of its
// own so that the waker knows which wake-up to issue.
//
// Copying. A push copies the caller's bytes into the ring before it returns;
// the queue never keeps a pointer to the caller's memory. Pops copy nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace tarsk::ringel {

namespace detail {

// A memory barrier on every running thread of the process (Linux
// membarrier). A thread about to sleep issues it after announcing itself,
// which lets the threads that wake it get by with a compiler barrier between
// publishing a record and reading the announcement. Returns false where the
// system offers none; registration happens once per process.
inline bool process_barrier_available() {
#if defined(__linux__) && defined(SYS_membarrier)
    static bool const registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
#else
    return false;
#endif
}

// Issues the barrier; false when it could not be issued.
inline bool process_barrier() {
#if defined(__linux__) && defined(SYS_membarrier)
    auto const issue = [] { return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0; };
    // A child process made by fork may have to register again.
    return issue() || (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 && issue());
#else
    return false;
#endif
}

// The futex calls below address the atomic's own 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, until a futex_wake on it or until
// `timeout` has passed. Only reached where process_barrier() exists (Linux);
// elsewhere it merely yields.
inline void futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           std::chrono::nanoseconds timeout) {
#if defined(__linux__) && defined(SYS_futex)
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec const relative{static_cast<std::time_t>(seconds.count()),
                            static_cast<long>((timeout - seconds).count())};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative,
            nullptr, 0);
#else
    (void)word, (void)expected, (void)timeout;
    std::this_thread::yield();
#endif
}

// Wakes every thread sleeping in futex_wait_for on `word`.
inline void futex_wake(std::atomic<std::uint32_t>& word) {
#if defined(__linux__) && defined(SYS_futex)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
#else
    (void)word;
#endif
}

}  // namespace detail

// Results of the queue operations. Pushes and pops share them: 1 means the
// record was stored or delivered, 0 that the queue was full or empty.
// The failures are distinct from -1, which native entries of tarsk reserve
// for "a Python exception is set".
inline constexpr int kStored = 1;
inline constexpr int kDelivered = 1;
inline constexpr int kFull = 0;
inline constexpr int kEmpty = 0;
// The record is larger than any record this queue can ever hold.
inline constexpr int kTooLarge = -2;
// The queue was closed: pushes are refused, and pops report it once the
// queue is empty.
inline constexpr int kClosed = -3;
// A null data pointer was given with a non-zero size.
inline constexpr int kInvalid = -4;

struct SpscQueueOptions {
    // A push into a full queue replaces the oldest records instead of failing.
    bool overwrite = false;
    // A push into a full queue waits for room instead of failing.
    bool block_on_full = false;
};

class SpscQueue {
public:
    // Throws std::invalid_argument when slot_size or capacity is 0 or the
    // ring would be too large to address, std::bad_alloc when it cannot be
    // allocated.
    SpscQueue(std::size_t slot_size, std::size_t capacity, SpscQueueOptions options = {})
        : slot_size_(checked_slot_size(slot_size)),
          capacity_(checked_capacity(capacity)),
          stride_(align_up(kHeaderSize + slot_size)),
          ring_size_(checked_ring_size(stride_, capacity)),
          max_var_size_(std::min<std::uint64_t>(ring_size_ - kHeaderSize, kMaxRecordSize)),
          overwrite_(options.overwrite),
          block_on_full_(options.block_on_full),
          process_barrier_(detail::process_barrier_available()),
          ring_(static_cast<std::byte*>(::operator new(ring_size_, std::align_val_t{kCacheLine}))) {}

    ~SpscQueue() { ::operator delete(ring_, std::align_val_t{kCacheLine}); }

    SpscQueue(const SpscQueue&) = delete;
    SpscQueue& operator=(const SpscQueue&) = delete;

    // --- producer thread -------------------------------------------------

    // Stores a fixed-size record of at most slot_size() bytes.
    int push(char const* data, std::size_t size) {
        if (size > slot_size_) return kTooLarge;
        return push_record(data, size, stride_);
    }

    // Stores a variable-size record of at most max_var_size() bytes.
    int push_var(char const* data, std::size_t size) {
        if (size > max_var_size_) return kTooLarge;
        return push_record(data, size, align_up(kHeaderSize + size));
    }

    // Like push and push_var, but with block_on_full a wait for room lasts
    // about `timeout` at most: kFull when the queue is still full then. Lets
    // a caller wait in slices and do other work (look for signals) between.
    int push_for(char const* data, std::size_t size, std::chrono::nanoseconds timeout) {
        if (size > slot_size_) return kTooLarge;
        return push_record_for(data, size, stride_, timeout);
    }

    int push_var_for(char const* data, std::size_t size, std::chrono::nanoseconds timeout) {
        if (size > max_var_size_) return kTooLarge;
        return push_record_for(data, size, align_up(kHeaderSize + size), timeout);
    }

    // --- consumer thread -------------------------------------------------

    // Returns kDelivered with the oldest record in *data and *size, kEmpty
    // when there is none, or kClosed when the queue is closed and empty.
    // The record stays readable until the next pop or release().
    int try_pop(char const** data, std::size_t* size) {
        release_held();
        if (claim(data, size)) return kDelivered;
        if (!closed_.load(std::memory_order_acquire)) return kEmpty;
        // Records published before the close may have arrived since the
        // first look.
        return claim(data, size) ? kDelivered : kClosed;
    }

    // Like try_pop, but waits for a record; returns kClosed at once when the
    // queue is closed and empty.
    int pop_blocking(char const** data, std::size_t* size) {
        for (;;) {
            int const result = try_pop(data, size);
            if (result != kEmpty) return result;
            wait_until(consumer_parked_, [this] { return record_published() || closed_seq_cst(); });
        }
    }

    // Gives the record of the last pop back to the producer before the next
    // pop. Returns 1 when a record was held, 0 otherwise.
    int release() {
        if (!holding_) return 0;
        release_held();
        return 1;
    }

    // --- any thread -------------------------------------------------------

    // Refuses further pushes and wakes every waiting pop and push. Records
    // already stored can still be popped.
    void close() {
        closed_.store(true, std::memory_order_seq_cst);
        wake_all(consumer_parked_);
        wake_all(producer_parked_);
    }

    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

    std::size_t slot_size() const { return slot_size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t ring_size() const { return ring_size_; }
    std::size_t max_var_size() const { return max_var_size_; }
    bool overwrite() const { return overwrite_; }
    bool block_on_full() const { return block_on_full_; }

    // Counters of records: stored by pushes, delivered by pops, and dropped
    // by overwriting pushes.
    std::uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
    std::uint64_t popped() const { return popped_.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Records stored and neither popped nor dropped. Exact when the queue is
    // idle; a snapshot otherwise.
    std::uint64_t size() const {
        std::uint64_t const gone = popped() + dropped();
        std::uint64_t const stored = pushed();
        return stored > gone ? stored - gone : 0;
    }

private:
    struct RecordHeader {
        std::uint32_t footprint;  // header, bytes and padding to the next record
        std::uint32_t size;       // the record's bytes
    };

    static constexpr std::size_t kCacheLine = 64;
    static constexpr std::uint64_t kHeaderSize = sizeof(RecordHeader);
    static constexpr std::uint64_t kAlignment = 8;
    // padding_start_ before any padding was laid: no position reaches it.
    static constexpr std::uint64_t kNoPadding = std::numeric_limits<std::uint64_t>::max();
    // Keeps a record's footprint within the 32-bit header field.
    static constexpr std::uint64_t kMaxRecordSize =
        std::numeric_limits<std::uint32_t>::max() - kHeaderSize - kAlignment;
    // The consumer's claim on the record at head_ (overwrite mode only).
    static constexpr std::uint64_t kClaimedBit = 1;
    static constexpr int kSpinLimit = 256;
    // Values of a parked flag: the side is awake, asleep in an atomic wait,
    // or asleep in a futex wait with a timeout.
    static constexpr std::uint32_t kAwake = 0;
    static constexpr std::uint32_t kAsleep = 1;
    static constexpr std::uint32_t kAsleepWithTimeout = 2;

    static constexpr std::uint64_t align_up(std::uint64_t n) {
        return (n + kAlignment - 1) & ~(kAlignment - 1);
    }

    static std::size_t checked_slot_size(std::size_t slot_size) {
        if (slot_size == 0) throw std::invalid_argument("slot_size must be at least 1");
        if (slot_size > kMaxRecordSize) throw std::invalid_argument("slot_size is too large");
        return slot_size;
    }

    static std::size_t checked_capacity(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("capacity must be at least 1");
        return capacity;
    }

    static std::uint64_t checked_ring_size(std::uint64_t stride, std::size_t capacity) {
        constexpr std::uint64_t limit = std::numeric_limits<std::ptrdiff_t>::max() / 2;
        if (capacity > limit / stride) throw std::invalid_argument("slot_size * capacity is too large");
        return stride * capacity;
    }

    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }


    // Stores `value` into `index`, the condition a parked side waits for,
    // then wakes that side if it announced itself in `parked`.
    void store_and_wake(std::atomic<std::uint64_t>& index, std::uint64_t value,
                        std::atomic<std::uint32_t>& parked) {
        bool announced;
        if (process_barrier_) {
            index.store(value, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            announced = parked.load(std::memory_order_relaxed) != 0;
        } else {
            index.store(value, std::memory_order_seq_cst);
            announced = parked.load(std::memory_order_seq_cst) != 0;
        }
        if (announced) wake_one(parked);
    }

    // Clears `parked` and wakes the side that announced itself there, in
    // the way it sleeps. Kept out of line: the pushes and pops that call it
    // rarely find a side asleep.
    [[gnu::cold, gnu::noinline]] static void wake_one(std::atomic<std::uint32_t>& parked) {
        std::uint32_t const sleeper = parked.exchange(kAwake, std::memory_order_seq_cst);
        if (sleeper == kAsleep) {
            parked.notify_one();
        } else if (sleeper == kAsleepWithTimeout) {
            detail::futex_wake(parked);
        }
    }

    static void wake_all(std::atomic<std::uint32_t>& parked) {
        std::uint32_t const sleeper = parked.exchange(kAwake, std::memory_order_seq_cst);
        parked.notify_all();
        if (sleeper == kAsleepWithTimeout) detail::futex_wake(parked);
    }

    // Returns once `ready` holds or a waker cleared `parked`: spins a little,
    // then announces itself in `parked` and sleeps unless `ready` holds once
    // the announcement is visible. A waker makes the condition true before it
    // reads the flag, and the barrier between announcing and looking (a
    // process-wide one, or sequentially consistent order on both sides)
    // means either the waker sees the flag or this side sees the condition.
    // Callers look again afterwards.
    template <class Ready>
    void wait_until(std::atomic<std::uint32_t>& parked, Ready ready) {
        park(parked, kAsleep, ready, [&parked] { parked.wait(kAsleep, std::memory_order_seq_cst); });
    }

    // Like wait_until, but sleeps `timeout` at most. A wait that timed out
    // clears its own announcement.
    template <class Ready>
    void wait_until_for(std::atomic<std::uint32_t>& parked, Ready ready, std::chrono::nanoseconds timeout) {
        park(parked, kAsleepWithTimeout, ready, [&parked, timeout] {
            detail::futex_wait_for(parked, kAsleepWithTimeout, timeout);
            parked.store(kAwake, std::memory_order_relaxed);
        });
    }

    // The protocol of wait_until, announcing `mark` and sleeping in `sleep`.
    // Always inlined, so that the pops and pushes that wait keep the size
    // (and the inlining into their callers) they had before it was shared.
    template <class Ready, class Sleep>
    [[gnu::always_inline]] void park(std::atomic<std::uint32_t>& parked, std::uint32_t mark, Ready ready,
                                     Sleep sleep) {
        for (int i = 0; i < kSpinLimit; ++i) {
            if (ready()) return;
            cpu_relax();
        }
        parked.store(mark, std::memory_order_seq_cst);
        bool const may_sleep = !process_barrier_ || detail::process_barrier();
        if (!may_sleep || ready()) {
            // Without the barrier a wake-up could be missed: look again
            // after a pause instead of sleeping.
            parked.store(kAwake, std::memory_order_relaxed);
            if (!may_sleep) std::this_thread::yield();
            return;
        }
        sleep();
    }

    RecordHeader header_at(std::uint64_t offset) const {
        RecordHeader header;
        std::memcpy(&header, ring_ + offset, sizeof header);
        return header;
    }

    void write_header(std::uint64_t offset, std::uint64_t footprint, std::uint32_t size) {
        RecordHeader const header{static_cast<std::uint32_t>(footprint), size};
        std::memcpy(ring_ + offset, &header, sizeof header);
    }

    // --- producer side ---------------------------------------------------

    using Deadline = std::chrono::steady_clock::time_point;

    int push_record(char const* data, std::size_t size, std::uint64_t footprint) {
        if (data == nullptr && size != 0) return kInvalid;
        if (closed_.load(std::memory_order_relaxed)) return kClosed;
        for (;;) {
            int const result = try_store(data, size, footprint);
            if (result != kFull || !block_on_full_) return result;
            if (!wait_for_room()) return kClosed;
        }
    }

    // push_record with a wait for room that gives up after `timeout`. A loop
    // of its own, so the unbounded one stays as lean as it was.
    int push_record_for(char const* data, std::size_t size, std::uint64_t footprint,
                        std::chrono::nanoseconds timeout) {
        if (data == nullptr && size != 0) return kInvalid;
        if (closed_.load(std::memory_order_relaxed)) return kClosed;
        Deadline const deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int const result = try_store(data, size, footprint);
            if (result != kFull || !block_on_full_) return result;
            if (!wait_for_room_until(deadline)) return closed_.load(std::memory_order_acquire) ? kClosed : kFull;
        }
    }

    int try_store(char const* data, std::size_t size, std::uint64_t footprint) {
        if (tail_offset_ + footprint > ring_size_) {
            if (!make_room_for_padding()) return kFull;
            store_padding();
        }
        if (!make_room(footprint)) return kFull;
        write_header(tail_offset_, footprint, static_cast<std::uint32_t>(size));
        if (size != 0) std::memcpy(ring_ + tail_offset_ + kHeaderSize, data, size);
        advance_tail(footprint);
        pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        publish_tail();
        return kStored;
    }

    // Turns the rest of the ring into padding, published at once so that the
    // consumer moves past it even if the record that follows has to wait.
    void store_padding() {
        padding_start_.store(tail_, std::memory_order_release);
        advance_tail(ring_size_ - tail_offset_);
        cached_room_ = room_start(cached_head_);
        publish_tail();
    }

    void advance_tail(std::uint64_t footprint) {
        tail_ += footprint;
        tail_offset_ += footprint;
        if (tail_offset_ == ring_size_) tail_offset_ = 0;
    }

    void publish_tail() { store_and_wake(published_tail_, tail_, consumer_parked_); }

    // The end of the padding that starts at `start`: the next ring boundary.
    std::uint64_t padding_end(std::uint64_t start) const { return start - start % ring_size_ + ring_size_; }

    // Where the bytes still needed by the consumer begin when it has reached
    // `head`: a pending padding holds nothing it reads.
    std::uint64_t room_start(std::uint64_t head) const {
        std::uint64_t const padding = padding_start_.load(std::memory_order_relaxed);
        return head == padding ? padding_end(padding) : head;
    }

    void cache_head(std::uint64_t head) {
        cached_head_ = head & ~kClaimedBit;
        cached_room_ = room_start(cached_head_);
    }

    // True when `footprint` bytes are free at the tail.
    bool make_room(std::uint64_t footprint) {
        return make_room_until([this, footprint] { return tail_ + footprint <= cached_room_ + ring_size_; });
    }

    // True when the rest of the ring may become padding. Measured from the
    // consumer's true head, not from past a pending padding, so that the
    // consumer has passed the previous padding before padding_start_ moves on.
    bool make_room_for_padding() {
        std::uint64_t const end = tail_ + (ring_size_ - tail_offset_);
        return make_room_until([this, end] { return end <= cached_head_ + ring_size_; });
    }

    // Returns true once `fits` holds, refreshing the cached head, and in
    // overwrite mode dropping the oldest unclaimed records until it does.
    template <class Fits>
    [[gnu::always_inline]] bool make_room_until(Fits fits) {
        if (fits()) return true;
        std::uint64_t head = head_.load(std::memory_order_acquire);
        cache_head(head);
        if (fits()) return true;
        if (!overwrite_) return false;
        for (;;) {
            if (head & kClaimedBit) return false;  // the consumer reads the oldest record
            drop_oldest(head);
            cache_head(head);
            if (fits()) return true;
        }
    }

    // Drops the unclaimed record (or padding) at `head`, or learns the head
    // that the consumer moved meanwhile; `head` is the head_ seen afterwards.
    void drop_oldest(std::uint64_t& head) {
        bool const padding = head == padding_start_.load(std::memory_order_relaxed);
        std::uint64_t const next = padding ? padding_end(head) : head + header_at(head % ring_size_).footprint;
        if (!head_.compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire))
            return;
        if (!padding) dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        head = next;
    }

    // Waits until the consumer frees bytes past the head that make_room()
    // found too close, or until the queue is closed; returns false when it
    // was closed.
    bool wait_for_room() {
        wait_until(producer_parked_, [this] { return room_freed_or_closed(); });
        return !closed_.load(std::memory_order_acquire);
    }

    // Like wait_for_room, but gives up (false) once `deadline` has passed.
    bool wait_for_room_until(Deadline deadline) {
        auto const left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return false;
        wait_until_for(producer_parked_, [this] { return room_freed_or_closed(); }, left);
        return !closed_.load(std::memory_order_acquire);
    }

    bool room_freed_or_closed() const {
        return (head_.load(std::memory_order_seq_cst) & ~kClaimedBit) != cached_head_ || closed_seq_cst();
    }

    // --- consumer side ---------------------------------------------------

    bool record_published() const {
        std::uint64_t const head = overwrite_ ? head_.load(std::memory_order_relaxed) : read_pos_;
        return published_tail_.load(std::memory_order_seq_cst) > head;
    }

    bool closed_seq_cst() const { return closed_.load(std::memory_order_seq_cst); }

    // Takes the oldest record, skipping padding. Marks it held.
    bool claim(char const** data, std::size_t* size) {
        for (;;) {
            std::uint64_t position;
            if (!claim_position(position)) return false;
            if (position == cached_padding_start_) {
                read_pos_ = padding_end(position);
                read_offset_ = 0;
                publish_head(read_pos_);
                continue;
            }
            std::uint64_t const offset = position == read_pos_ ? read_offset_ : position % ring_size_;
            RecordHeader const header = header_at(offset);
            read_pos_ = position + header.footprint;
            read_offset_ = offset + header.footprint == ring_size_ ? 0 : offset + header.footprint;
            holding_ = true;
            popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            *data = reinterpret_cast<char const*>(ring_ + offset + kHeaderSize);
            *size = header.size;
            return true;
        }
    }

    // The position of the oldest published record, claimed against the
    // producer's drops in overwrite mode.
    bool claim_position(std::uint64_t& position) {
        if (!overwrite_) {
            position = read_pos_;
            return has_record_at(position);
        }
        position = head_.load(std::memory_order_acquire);
        for (;;) {
            if (!has_record_at(position)) return false;
            if (head_.compare_exchange_weak(position, position | kClaimedBit, std::memory_order_acquire,
                                            std::memory_order_acquire))
                return true;
        }
    }

    bool has_record_at(std::uint64_t position) {
        if (position < cached_tail_) return true;
        cached_tail_ = published_tail_.load(std::memory_order_acquire);
        // A padding below the tail just read was announced before it; one
        // announced later lies beyond it, or replaced a padding already passed.
        cached_padding_start_ = padding_start_.load(std::memory_order_acquire);
        return position < cached_tail_;
    }

    void release_held() {
        if (!holding_) return;
        holding_ = false;
        publish_head(read_pos_);
    }

    void publish_head(std::uint64_t position) {
        if (block_on_full_) {
            store_and_wake(head_, position, producer_parked_);
        } else {
            head_.store(position, std::memory_order_release);
        }
    }

    // Configuration, read by both sides.
    std::size_t const slot_size_;
    std::size_t const capacity_;
    std::uint64_t const stride_;
    std::uint64_t const ring_size_;
    std::uint64_t const max_var_size_;
    bool const overwrite_;
    bool const block_on_full_;
    bool const process_barrier_;  // parking sides issue detail::process_barrier()
    std::byte* const ring_;
    std::atomic<bool> closed_{false};

    // Written by the producer.
    alignas(kCacheLine) std::atomic<std::uint64_t> published_tail_{0};
    std::uint64_t tail_ = 0;         // end of the last stored record
    std::uint64_t tail_offset_ = 0;  // tail_ modulo the ring size
    std::uint64_t cached_head_ = 0;  // a head_ seen earlier, never ahead of it
    std::uint64_t cached_room_ = 0;  // room_start(cached_head_)
    std::atomic<std::uint64_t> padding_start_{kNoPadding};  // where the pending (or last) padding starts
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> dropped_{0};

    // Written by the consumer (and by dropping producers in overwrite mode).
    alignas(kCacheLine) std::atomic<std::uint64_t> head_{0};
    std::uint64_t read_pos_ = 0;     // end of the last claimed record
    std::uint64_t read_offset_ = 0;  // read_pos_ modulo the ring size
    std::uint64_t cached_tail_ = 0;  // a published_tail_ seen earlier
    std::uint64_t cached_padding_start_ = kNoPadding;  // padding_start_ read with cached_tail_
    bool holding_ = false;
    std::atomic<std::uint64_t> popped_{0};

    alignas(kCacheLine) std::atomic<std::uint32_t> consumer_parked_{0};
    alignas(kCacheLine) std::atomic<std::uint32_t> producer_parked_{0};
};

}  // namespace tarsk::ringel
