// Coalesced wake-ups between the producer of a dispatcher and its reader.
//
// Without coalescing, every stored record is followed by one wake-up
// datagram, and the reader consumes one datagram each time it finds the
// queue empty. With it, a producer sends a datagram only when the reader has
// said that it is about to sleep, so a busy reader costs the producer no
// system call and the reader no receive per record (an eventcount).
//
// The handshake. Reader, when a look at the queue found nothing:
//   1. announce: `sleeping_` becomes 1;
//   2. look at the queue once more; a record found withdraws the announcement;
//   3. otherwise sleep in the receive, and withdraw the announcement on waking.
// Producer, after every stored record: take `sleeping_` and set it to 0; send
// the datagram only when it was 1.
//
// Why no wake-up is lost. Every change of `sleeping_` is a sequentially
// consistent read-modify-write, so all of them form one chain in which each
// reads the value the one before it wrote. Let P be the producer's exchange
// after it stored record R, and A the reader's announcement before the look
// that precedes a sleep.
//   - P before A in the chain: A reads the value of P or of a later link.
//     Every link is a release and A an acquire, and a chain of
//     read-modify-writes continues P's release sequence, so P (and the
//     storing of R before it) happens before A, and so before the look of
//     step 2: that look finds R and the reader does not sleep.
//   - A before P: the reader clears its announcement only after a look that
//     found a record or after waking, so while it sleeps the first link after
//     A is a producer's exchange, which reads 1 and sends a datagram. That
//     datagram ends the sleep (one sent before the receive starts waits in the
//     socket), and the reader looks again before it can sleep again.
// Either way a stored record never waits for a reader that sleeps. Each
// announcement is answered by at most one datagram; a datagram that arrives
// after the reader found the record anyway costs one empty pass later on.
//
// Coalescing is the reader's choice: a reader routine that honours the
// handshake calls `start` before its first look at the queue and `stop` when
// it ends. Any other reader, a replacement of the built-in ones for example,
// keeps getting one datagram per record. A producer that still sees the old
// state while a reader starts or stops sends a datagram it could have spared,
// or relies on a reader that looks at the queue before it ever sleeps;
// neither loses a record.
//
// Needs nothing from Python: test programs drive it with a SpscQueue alone.
#pragma once

#include <atomic>

namespace tarsk::dravel {

class WakeCoalescing {
public:
    // --- the reader that honours the handshake -----------------------------

    void start() noexcept { active_.store(true, std::memory_order_seq_cst); }
    void stop() noexcept { active_.store(false, std::memory_order_seq_cst); }

    // Step 1: before the last look at the queue ahead of a sleep.
    void announce_sleep() noexcept { sleeping_.exchange(1, std::memory_order_seq_cst); }

    // After that look found a record, or after the sleep.
    void withdraw() noexcept { sleeping_.exchange(0, std::memory_order_seq_cst); }

    // --- producer, after every stored record -------------------------------

    // True when the reader must get a wake-up datagram for this record.
    bool wake_needed() noexcept {
        if (!active_.load(std::memory_order_relaxed)) return true;
        return sleeping_.exchange(0, std::memory_order_seq_cst) != 0;
    }

    bool active() const noexcept { return active_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> active_{false};
    std::atomic<int> sleeping_{0};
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
