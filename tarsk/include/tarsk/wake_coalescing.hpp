// Coalesced wake-ups between the producer of a dispatcher and its reader.
//
// Without coalescing, every stored record is followed by one wake-up
// datagram, and the reader consumes one datagram each time it finds the
// queue empty. With it, a producer sends a datagram only when the reader has
// said that it is about to sleep, so a busy reader costs the producer no
// system call and the reader no receive per record (an eventcount).
//
// The handshake. Reader, when a look at the queue found nothing:
//   1. announce: set the sleeping bit of `want_`;
//   2. look at the queue once more; a record found withdraws the announcement;
//   3. otherwise sleep in the receive, and withdraw the announcement on waking.
// Producer, after every stored record: clear the sleeping bit and send the
// datagram when it was set. While no reader that coalesces runs, the
// always bit of `want_` is set and every stored record gets its datagram.
//
// Why no wake-up is lost. Every change of `want_` is a sequentially
// consistent read-modify-write, so all of them form one chain in which each
// reads the value the one before it wrote. Every link is a release and an
// acquire, and a chain of read-modify-writes continues the release sequence
// of each link: what is sequenced before a link happens before what is
// sequenced after any later link. Let R be a stored record and P the
// producer's link after it.
//   - A coalescing reader sleeps only after its announcement A and one more
//     look. If P came before A, R happens before that look, which finds it.
//     If A came before P: the reader withdraws only after a look that found
//     a record or after waking, so while it sleeps the first link after A is
//     a producer's, which finds the sleeping bit and sends a datagram. The
//     datagram ends the sleep (one sent before the receive starts waits in
//     the socket), and the reader looks again before it can sleep again.
//   - Any other reader runs while the always bit is set: from the start, or
//     since the `stop` S of the coalescing reader before it, which happens
//     before the new reader starts. If P came before S, R happens before the
//     new reader's first look. Otherwise P finds the always bit and sends.
// A producer first reads `want_` without ordering: seeing the always bit it
// sends at once (at worst a datagram that was not needed); anything else
// leads to the read-modify-write above. Each announcement is answered by at
// most one datagram; a datagram that arrives after the reader found the
// record anyway costs one empty pass later on.
//
// Coalescing is the reader's choice: a reader routine that honours the
// handshake calls `start` before its first look at the queue and `stop` when
// it ends. Any other reader, a replacement of the built-in ones for example,
// keeps getting one datagram per record.
//
// Needs nothing from Python: test programs drive it with a SpscQueue alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarsk::dravel {

class WakeCoalescing {
public:
    // --- the reader that honours the handshake -----------------------------

    void start() noexcept { want_.exchange(0, std::memory_order_seq_cst); }
    void stop() noexcept { want_.exchange(kAlwaysWake, std::memory_order_seq_cst); }

    // Step 1: before the last look at the queue ahead of a sleep.
    void announce_sleep() noexcept { want_.fetch_or(kReaderSleeping, std::memory_order_seq_cst); }

    // After that look found a record, or after the sleep.
    void withdraw() noexcept { want_.fetch_and(~kReaderSleeping, std::memory_order_seq_cst); }

    // --- producer, after every stored record -------------------------------

    // True when the reader must get a wake-up datagram for this record.
    bool wake_needed() noexcept {
        if (want_.load(std::memory_order_relaxed) & kAlwaysWake) return true;
        return want_.fetch_and(~kReaderSleeping, std::memory_order_seq_cst) != 0;
    }

private:
    static constexpr std::uint32_t kReaderSleeping = 1;
    static constexpr std::uint32_t kAlwaysWake = 2;

    std::atomic<std::uint32_t> want_{kAlwaysWake};
};

// The reader's side as one object: it remembers whether it has announced
// itself, so a reader loop reads
//
//   for (;;) {
//       if (pop(...)) { sleeper.awake(); deliver(...); continue; }
//       if (sleeper.ready_to_sleep()) { receive(); sleeper.awake(); }
//   }
//
// and `ready_to_sleep` makes it look at the queue once more after announcing.
class WakeSleeper {
public:
    explicit WakeSleeper(WakeCoalescing& coalescing) noexcept : coalescing_(coalescing) {}

    // False the first time after the queue was found empty: the reader has
    // just announced itself and must look once more. True once it has.
    bool ready_to_sleep() noexcept {
        if (announced_) return true;
        coalescing_.announce_sleep();
        announced_ = true;
        return false;
    }

    // The reader found a record or woke up.
    void awake() noexcept {
        if (!announced_) return;
        coalescing_.withdraw();
        announced_ = false;
    }

private:
    WakeCoalescing& coalescing_;
    bool announced_ = false;
};

}  // namespace tarsk::dravel
