// Two threads move sequence-numbered records of random sizes through one
// SpscQueue in every combination of record kind, pop style and full-queue
// policy, and the consumer checks every byte of every record it receives.
//
//   ringel_stress [records per mode]
//
// Without overwrite, every record must arrive once, in order. With overwrite,
// records may be missing, but only by being dropped (counted by the queue) or
// refused (the push returned kFull because the consumer held the record in
// the way); what arrives must still be whole and in increasing order.
//
// Then hand-over runs pass single records back and forth while the
// receiving side is about to fall asleep, waking a consumer in pop_blocking
// and a producer waiting for room, without and with a timeout.
//
// A watchdog closes the queue when a run stops making progress (a lost
// wake-up leaves both threads asleep), which sends both threads home and
// fails the run. Exits 0 when every run passes.

#include <tarsk/spsc_queue.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarsk::ringel::SpscQueue;
namespace rg = tarsk::ringel;
using namespace std::chrono_literals;

enum class Kind { fixed, variable };
enum class PopStyle { try_pop, blocking };
enum class FullPolicy { plain, block_on_full, overwrite };

struct Mode {
    Kind kind;
    PopStyle pop;
    FullPolicy policy;
};

// Small enough that records wrap the ring and fill it many times.
constexpr std::size_t kSlotSize = 200;
constexpr std::size_t kCapacity = 64;
constexpr std::size_t kMinSize = sizeof(std::uint64_t);
// Up to the whole ring (capacity strides of the slot plus its 8-byte
// header, less one header): such records only fit once the consumer has taken
// nearly everything, wherever the positions stand.
constexpr std::size_t kMaxVarSize = kCapacity * (kSlotSize + 8) - 8;
constexpr auto kStallLimit = 10s;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void pause_cpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// --- watched runs ------------------------------------------------------------

// What a producer and a consumer thread share besides the queue.
struct Run {
    explicit Run(SpscQueue& q) : queue(q) {}

    SpscQueue& queue;
    std::atomic<std::uint64_t> progress{0};  // records handled so far
    std::string producer_error;
    std::string consumer_error;
};

// Runs both sides on their own threads and waits for them. When `progress`
// stands still for kStallLimit, closes the queue, which wakes every waiting
// operation, and reports the stall.
std::string run_watched(Run& run, std::function<void(Run&)> producer, std::function<void(Run&)> consumer) {
    std::atomic<int> finished{0};
    auto const side = [&](std::function<void(Run&)> const& body) {
        return std::thread([&, body] {
            body(run);
            finished.fetch_add(1);
        });
    };
    std::thread producer_thread = side(producer);
    std::thread consumer_thread = side(consumer);
    std::string stall;
    std::uint64_t seen = 0;
    auto last_change = std::chrono::steady_clock::now();
    while (finished.load() < 2) {
        std::this_thread::sleep_for(10ms);
        std::uint64_t const now = run.progress.load(std::memory_order_relaxed);
        if (now != seen || !stall.empty()) {
            seen = now;
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change > kStallLimit) {
            stall = "stalled after " + std::to_string(seen) + " records";
            run.queue.close();
        }
    }
    producer_thread.join();
    consumer_thread.join();
    if (!stall.empty()) return stall;
    if (!run.consumer_error.empty()) return "consumer: " + run.consumer_error;
    if (!run.producer_error.empty()) return "producer: " + run.producer_error;
    return {};
}

// --- every mode --------------------------------------------------------------

// Each sequence number has one size and one content, so the consumer can
// recompute what it should have received.
std::size_t size_for(std::uint64_t seq, Kind kind) {
    std::uint64_t const r = mix(seq);
    if (kind == Kind::fixed) return kMinSize + r % (kSlotSize - kMinSize + 1);
    // Some records span a good part of the ring, a few nearly all of it.
    std::size_t const limit = r % 100 == 0 ? kMaxVarSize : r % 10 == 0 ? kMaxVarSize / 3 : 256;
    return kMinSize + (r >> 8) % (limit - kMinSize + 1);
}

char byte_for(std::uint64_t seq, std::size_t index) {
    return static_cast<char>((seq * 131 + index * 7) & 0xff);
}

void fill_record(std::vector<char>& buffer, std::uint64_t seq, std::size_t size) {
    std::memcpy(buffer.data(), &seq, sizeof seq);
    for (std::size_t i = sizeof seq; i < size; ++i) buffer[i] = byte_for(seq, i);
}

std::string check_record(char const* data, std::size_t size, Kind kind, std::uint64_t& seq) {
    if (size < kMinSize) return "record of " + std::to_string(size) + " bytes";
    std::memcpy(&seq, data, sizeof seq);
    if (size != size_for(seq, kind))
        return "record " + std::to_string(seq) + " has " + std::to_string(size) + " bytes";
    for (std::size_t i = sizeof seq; i < size; ++i)
        if (data[i] != byte_for(seq, i))
            return "record " + std::to_string(seq) + " is torn at byte " + std::to_string(i);
    return {};
}

struct Tally {
    std::uint64_t refused = 0;    // pushes that returned kFull in overwrite mode
    std::uint64_t delivered = 0;  // records the consumer received
    std::uint64_t missing = 0;    // gaps in the received sequence
    std::uint64_t next = 0;       // one past the last sequence number received
};

int push_once(SpscQueue& queue, Kind kind, std::vector<char> const& buffer, std::size_t size) {
    return kind == Kind::fixed ? queue.push(buffer.data(), size) : queue.push_var(buffer.data(), size);
}

// Pushes every record until it is stored; with overwrite, a refused record
// is counted and given up. Sleeps now and then so the consumer runs dry.
void produce(Run& run, Mode mode, std::uint64_t records, Tally& tally) {
    std::vector<char> buffer(kMaxVarSize);
    for (std::uint64_t seq = 0; seq < records && run.producer_error.empty(); ++seq) {
        std::size_t const size = size_for(seq, mode.kind);
        fill_record(buffer, seq, size);
        for (;;) {
            int const result = push_once(run.queue, mode.kind, buffer, size);
            if (result == rg::kStored) break;
            if (result != rg::kFull) {
                run.producer_error = "push returned " + std::to_string(result);
            } else if (mode.policy == FullPolicy::block_on_full) {
                run.producer_error = "a waiting push returned kFull";
            } else if (mode.policy == FullPolicy::overwrite) {
                ++tally.refused;
            } else {
                std::this_thread::yield();
                continue;
            }
            break;
        }
        if (seq % 20011 == 20010) std::this_thread::sleep_for(200us);
    }
    run.queue.close();
}

// Sleeps now and then so the ring fills up: every other time while holding
// the record (the producer must not reuse its bytes meanwhile), otherwise
// after releasing it (so an overwriting producer can drop records).
void take_a_break(SpscQueue& queue, std::uint64_t delivered) {
    constexpr std::uint64_t period = 9973;
    if (delivered % period != 0) return;
    if (delivered / period % 2 == 0) queue.release();
    std::this_thread::sleep_for(300us);
}

std::string receive(Mode mode, char const* data, std::size_t size, Tally& tally) {
    std::uint64_t seq = 0;
    std::string error = check_record(data, size, mode.kind, seq);
    if (!error.empty()) return error;
    if (seq < tally.next) return "record " + std::to_string(seq) + " after " + std::to_string(tally.next - 1);
    if (seq != tally.next && mode.policy != FullPolicy::overwrite)
        return "expected record " + std::to_string(tally.next) + ", got " + std::to_string(seq);
    tally.missing += seq - tally.next;
    tally.next = seq + 1;
    ++tally.delivered;
    return {};
}

// Pops until the queue is closed and empty; closes it when a record is
// wrong, which stops the producer.
void consume(Run& run, Mode mode, Tally& tally) {
    for (;;) {
        char const* data = nullptr;
        std::size_t size = 0;
        int const result = mode.pop == PopStyle::blocking ? run.queue.pop_blocking(&data, &size)
                                                          : run.queue.try_pop(&data, &size);
        if (result == rg::kClosed) return;
        if (result == rg::kEmpty && mode.pop == PopStyle::try_pop) {
            std::this_thread::yield();
            continue;
        }
        run.consumer_error = result == rg::kDelivered ? receive(mode, data, size, tally)
                                                      : "pop returned " + std::to_string(result);
        if (!run.consumer_error.empty()) {
            run.queue.close();
            return;
        }
        run.progress.store(tally.delivered, std::memory_order_relaxed);
        take_a_break(run.queue, tally.delivered);
        if (mode.kind == Kind::fixed && mode.pop == PopStyle::blocking) run.queue.release();
    }
}

std::string check_totals(SpscQueue const& queue, Mode mode, std::uint64_t records, Tally const& tally) {
    if (mode.policy != FullPolicy::overwrite) {
        if (tally.delivered != records)
            return "delivered " + std::to_string(tally.delivered) + " of " + std::to_string(records);
        return {};
    }
    std::uint64_t const missing = tally.missing + (records - tally.next);
    if (missing != queue.dropped() + tally.refused)
        return std::to_string(missing) + " records missing, but " + std::to_string(queue.dropped()) +
               " dropped and " + std::to_string(tally.refused) + " refused";
    if (queue.dropped() == 0) return "no record was dropped, so overwriting was not exercised";
    if (queue.popped() != tally.delivered) return "popped() disagrees with the records delivered";
    return {};
}

std::string run_mode(Mode mode, std::uint64_t records) {
    SpscQueue queue(kSlotSize, kCapacity,
                    {.overwrite = mode.policy == FullPolicy::overwrite,
                     .block_on_full = mode.policy == FullPolicy::block_on_full});
    Run run(queue);
    Tally tally;
    std::string const error = run_watched(
        run, [&](Run& r) { produce(r, mode, records, tally); }, [&](Run& r) { consume(r, mode, tally); });
    return error.empty() ? check_totals(queue, mode, records, tally) : error;
}

std::string describe(Mode mode) {
    std::string text = mode.kind == Kind::fixed ? "fixed" : "variable";
    text += mode.pop == PopStyle::blocking ? " blocking" : " try";
    switch (mode.policy) {
        case FullPolicy::plain: return text + " plain";
        case FullPolicy::block_on_full: return text + " block_on_full";
        case FullPolicy::overwrite: return text + " overwrite";
    }
    return text;
}

// --- hand-overs --------------------------------------------------------------

// Waits a random number of CPU pauses, around as long as a waiting queue
// operation spins before it sleeps, so the wake-up often comes just as the
// other side goes to sleep.
void random_delay(std::uint64_t& state) {
    state = mix(state);
    for (std::uint64_t i = state % 512; i > 0; --i) pause_cpu();
}

bool wait_for_progress(Run& run, std::uint64_t count) {
    while (run.progress.load(std::memory_order_acquire) < count) {
        if (run.queue.is_closed()) return false;
        std::this_thread::yield();
    }
    return true;
}

// The consumer sleeps in pop_blocking; the producer pushes once the previous
// record was taken (which the consumer may still hold, hence two slots).
std::string hand_to_sleeping_consumer(std::uint64_t rounds) {
    SpscQueue queue(sizeof(std::uint64_t), 2);
    Run run(queue);
    auto const producer = [rounds](Run& r) {
        std::uint64_t random = 1;
        for (std::uint64_t i = 0; i < rounds && wait_for_progress(r, i); ++i) {
            random_delay(random);
            if (r.queue.push(reinterpret_cast<char const*>(&i), sizeof i) != rg::kStored)
                r.producer_error = "push failed";
        }
    };
    auto const consumer = [rounds](Run& r) {
        for (std::uint64_t i = 0; i < rounds; ++i) {
            char const* data;
            std::size_t size;
            if (r.queue.pop_blocking(&data, &size) != rg::kDelivered) return;
            r.progress.store(i + 1, std::memory_order_release);
        }
    };
    return run_watched(run, producer, consumer);
}

// The producer sleeps in a push into the full one-slot queue; the consumer
// releases the record it holds after a random delay. The timeout, when
// given, is too long to end a wait: a lost wake-up still stalls the run.
std::string hand_to_sleeping_producer(std::uint64_t rounds, bool with_timeout) {
    SpscQueue queue(sizeof(std::uint64_t), 1, {.block_on_full = true});
    Run run(queue);
    auto const producer = [rounds, with_timeout](Run& r) {
        for (std::uint64_t i = 0; i < rounds; ++i) {
            char const* data = reinterpret_cast<char const*>(&i);
            int const result = with_timeout ? r.queue.push_for(data, sizeof i, 1h) : r.queue.push(data, sizeof i);
            if (result != rg::kStored) return;
        }
    };
    auto const consumer = [rounds](Run& r) {
        std::uint64_t random = 2;
        for (std::uint64_t i = 0; i < rounds; ++i) {
            char const* data;
            std::size_t size;
            int result;
            while ((result = r.queue.try_pop(&data, &size)) == rg::kEmpty) std::this_thread::yield();
            if (result != rg::kDelivered) return;
            random_delay(random);
            r.queue.release();
            r.progress.store(i + 1, std::memory_order_release);
        }
    };
    return run_watched(run, producer, consumer);
}

template <class Body>
bool timed(std::string const& name, Body body) {
    auto const start = std::chrono::steady_clock::now();
    std::string const error = body();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-32s %s (%.2f s)\n", name.c_str(), error.empty() ? "ok" : error.c_str(), seconds);
    return error.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t const records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::uint64_t const hand_overs = records / 50;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a hanging run still shows the ones before it
    bool passed = true;
    for (Kind kind : {Kind::fixed, Kind::variable})
        for (PopStyle pop : {PopStyle::try_pop, PopStyle::blocking})
            for (FullPolicy policy : {FullPolicy::plain, FullPolicy::block_on_full, FullPolicy::overwrite}) {
                Mode const mode{kind, pop, policy};
                passed &= timed(describe(mode), [&] { return run_mode(mode, records); });
            }
    passed &= timed("wake a sleeping consumer", [&] { return hand_to_sleeping_consumer(hand_overs); });
    passed &= timed("wake a sleeping producer", [&] { return hand_to_sleeping_producer(hand_overs, false); });
    passed &= timed("wake a producer with a timeout", [&] { return hand_to_sleeping_producer(hand_overs, true); });
    return passed ? 0 : 1;
}
