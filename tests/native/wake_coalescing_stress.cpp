// Producers and a reader move sequence-numbered records through a SpscQueue
// and wake the reader through a datagram socket, the way a dispatcher does,
// with the handshake of tarsk/wake_coalescing.hpp deciding when a producer
// sends a wake-up.
//
//   wake_coalescing_stress [records]
//
// Producer threads take turns (the queue has one producer at a time), push
// bursts of random length and pause at random: sometimes for long enough
// that the reader falls asleep, sometimes only for a few spins, which lands
// pushes in the window between the reader's announcement and its sleep. The
// reader switches now and then between coalescing and the one-datagram-per-
// record protocol, as readers do when one ends and another starts.
//
// The reader checks that every record arrives once, in order and intact. A
// lost wake-up leaves the reader asleep with records waiting: a watchdog
// that sees no progress for a while reports it and fails the run. Exits 0
// when every record arrived.

#include <tarsk/spsc_queue.hpp>
#include <tarsk/wake_coalescing.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarsk::dravel::WakeCoalescing;
using tarsk::dravel::WakeSleeper;
using tarsk::ringel::SpscQueue;
using namespace std::chrono_literals;

constexpr std::size_t kSlotSize = 16;
constexpr std::size_t kCapacity = 64;
constexpr int kProducers = 3;
constexpr auto kStallLimit = 10s;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A small generator per thread, so the threads share no state for it.
struct Random {
    std::uint64_t state;
    std::uint64_t next() { return state = mix(state); }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
};

void spin(std::uint64_t rounds) {
    for (std::uint64_t i = 0; i < rounds; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// The wake-up channel: one byte per datagram, as the dispatchers send.
struct Channel {
    int send_fd = -1;
    int receive_fd = -1;
    std::atomic<std::uint64_t> sent{0};

    bool open() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) return false;
        send_fd = fds[0];
        receive_fd = fds[1];
        return true;
    }
    void close_both() {
        ::close(send_fd);
        ::close(receive_fd);
    }
    void wake() {
        char byte = 1;
        while (send(send_fd, &byte, 1, 0) < 0 && errno == EINTR) {
        }
        sent.fetch_add(1, std::memory_order_relaxed);
    }
    void sleep_until_woken() const {
        char byte;
        while (recv(receive_fd, &byte, 1, 0) < 0 && errno == EINTR) {
        }
    }
};

struct Shared {
    SpscQueue queue{kSlotSize, kCapacity};
    WakeCoalescing coalescing;
    Channel channel;
    std::uint64_t records = 0;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> pushed{0};
    std::string error;  // written by the reader only

    // Producers take turns: `turn` names the one that may push.
    std::mutex turn_mutex;
    std::condition_variable turn_changed;
    int turn = 0;
    std::uint64_t next_record = 0;  // guarded by turn_mutex between turns
};

// --- producers -----------------------------------------------------------------

void push_record(Shared& shared, std::uint64_t number) {
    std::uint64_t record[2] = {number, mix(number)};
    for (;;) {
        int result = shared.queue.push(reinterpret_cast<char const*>(record), sizeof record);
        if (result == tarsk::ringel::kStored) break;
        std::this_thread::yield();  // full: the reader is behind
    }
    shared.pushed.fetch_add(1, std::memory_order_relaxed);
    if (shared.coalescing.wake_needed()) shared.channel.wake();
}

// Long pauses let the reader fall asleep; short ones land pushes while it is
// announcing itself or looking once more.
void pause_at_random(Random& random) {
    std::uint64_t roll = random.below(1000);
    if (roll < 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(50 + random.below(400)));
    } else if (roll < 20) {
        spin(random.below(2000));
    } else if (roll < 30) {
        std::this_thread::yield();
    }
}

void produce(Shared& shared, int id) {
    Random random{0x1234u + static_cast<std::uint64_t>(id) * 7919u};
    for (;;) {
        std::uint64_t first, last;
        {
            std::unique_lock lock(shared.turn_mutex);
            shared.turn_changed.wait(lock, [&] { return shared.turn == id || shared.next_record == shared.records; });
            if (shared.next_record == shared.records) return;
            first = shared.next_record;
            last = std::min(shared.records, first + 1 + random.below(5000));
        }
        for (std::uint64_t number = first; number < last; ++number) {
            push_record(shared, number);
            pause_at_random(random);
        }
        {
            std::lock_guard lock(shared.turn_mutex);
            shared.next_record = last;
            shared.turn = (id + 1 + static_cast<int>(random.below(kProducers - 1))) % kProducers;
        }
        shared.turn_changed.notify_all();
    }
}

// --- the reader --------------------------------------------------------------

// Takes one record, checking it; false when the queue was empty.
bool take(Shared& shared) {
    char const* data = nullptr;
    std::size_t size = 0;
    if (shared.queue.try_pop(&data, &size) != tarsk::ringel::kDelivered) return false;
    std::uint64_t expected = shared.received.load(std::memory_order_relaxed);
    std::uint64_t record[2];
    if (size != sizeof record) {
        shared.error = "record " + std::to_string(expected) + " has " + std::to_string(size) + " bytes";
    } else {
        std::memcpy(record, data, sizeof record);
        if (record[0] != expected || record[1] != mix(expected))
            shared.error = "expected record " + std::to_string(expected) + ", got " + std::to_string(record[0]);
    }
    shared.received.store(expected + 1, std::memory_order_relaxed);
    return true;
}

bool finished(const Shared& shared) {
    return !shared.error.empty() || shared.received.load(std::memory_order_relaxed) == shared.records;
}

// One reader's run with coalescing, for up to `budget` records.
std::uint64_t read_coalesced(Shared& shared, std::uint64_t budget, std::uint64_t& sleeps) {
    WakeSleeper sleeper(shared.coalescing);
    shared.coalescing.start();
    std::uint64_t taken = 0;
    while (taken < budget && !finished(shared)) {
        if (take(shared)) {
            sleeper.awake();
            ++taken;
            continue;
        }
        if (!sleeper.ready_to_sleep()) continue;
        shared.channel.sleep_until_woken();
        ++sleeps;
        sleeper.awake();
    }
    shared.coalescing.stop();
    return taken;
}

// One reader's run that takes a datagram for every empty look.
std::uint64_t read_one_per_record(Shared& shared, std::uint64_t budget, std::uint64_t& sleeps) {
    std::uint64_t taken = 0;
    while (taken < budget && !finished(shared)) {
        if (take(shared)) {
            ++taken;
            continue;
        }
        shared.channel.sleep_until_woken();
        ++sleeps;
    }
    return taken;
}

struct ReaderCounts {
    std::uint64_t coalesced_records = 0;
    std::uint64_t coalesced_sleeps = 0;
    std::uint64_t plain_records = 0;
    std::uint64_t plain_sleeps = 0;
};

void read(Shared& shared, ReaderCounts& counts) {
    Random random{0xabcdefu};
    while (!finished(shared)) {
        // Mostly coalescing, with short spells of the other protocol.
        if (random.below(8) != 0) {
            counts.coalesced_records +=
                read_coalesced(shared, 1 + random.below(200000), counts.coalesced_sleeps);
        } else {
            counts.plain_records += read_one_per_record(shared, 1 + random.below(20000), counts.plain_sleeps);
        }
    }
}

// --- the watched run -----------------------------------------------------------

bool run(std::uint64_t records) {
    Shared shared;
    shared.records = records;
    if (!shared.channel.open()) {
        std::perror("socketpair");
        return false;
    }
    ReaderCounts counts;
    std::thread reader(read, std::ref(shared), std::ref(counts));
    std::vector<std::thread> producers;
    for (int id = 0; id < kProducers; ++id) producers.emplace_back(produce, std::ref(shared), id);

    auto last_change = std::chrono::steady_clock::now();
    std::uint64_t last_seen = 0;
    while (shared.received.load(std::memory_order_relaxed) < records) {
        std::this_thread::sleep_for(20ms);
        std::uint64_t seen = shared.received.load(std::memory_order_relaxed);
        if (seen != last_seen) {
            last_seen = seen;
            last_change = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - last_change < kStallLimit) continue;
        std::printf("FAIL: the reader stalled at record %llu of %llu with %llu pushed: a lost wake-up\n",
                    static_cast<unsigned long long>(seen), static_cast<unsigned long long>(records),
                    static_cast<unsigned long long>(shared.pushed.load()));
        std::fflush(stdout);
        std::_Exit(1);
    }
    reader.join();
    for (auto& producer : producers) producer.join();
    shared.channel.close_both();
    if (!shared.error.empty()) {
        std::printf("FAIL: %s\n", shared.error.c_str());
        return false;
    }
    std::printf("%llu records: %llu coalesced with %llu sleeps, %llu one per record with %llu sleeps; "
                "%llu datagrams\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(counts.coalesced_records),
                static_cast<unsigned long long>(counts.coalesced_sleeps),
                static_cast<unsigned long long>(counts.plain_records),
                static_cast<unsigned long long>(counts.plain_sleeps),
                static_cast<unsigned long long>(shared.channel.sent.load()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    if (!run(records)) return 1;
    std::puts("wake_coalescing_stress: ok");
    return 0;
}
