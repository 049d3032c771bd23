// Single-threaded behaviour of SpscQueue, plus its waits: those that `close`
// ends and those with a timeout. Prints one line per case and exits 0 when
// all pass.

#include <tarsk/spsc_queue.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarsk::ringel::SpscQueue;
namespace rg = tarsk::ringel;

struct Failure {
    int line;
    std::string what;
};

#define CHECK(condition) \
    if (!(condition)) throw Failure{__LINE__, #condition}

std::string pattern(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13);
    return bytes;
}

int push(SpscQueue& queue, std::string const& bytes) { return queue.push(bytes.data(), bytes.size()); }
int push_var(SpscQueue& queue, std::string const& bytes) { return queue.push_var(bytes.data(), bytes.size()); }

// Pops one record and expects `expected`; returns the record's bytes.
std::string pop(SpscQueue& queue, int expected = rg::kDelivered) {
    char const* data = nullptr;
    std::size_t size = 0;
    int const result = queue.try_pop(&data, &size);
    CHECK(result == expected);
    return result == rg::kDelivered ? std::string(data, size) : std::string();
}

void fixed_queue_holds_exactly_capacity_records() {
    SpscQueue queue(16, 4);
    for (char c = 'a'; c < 'e'; ++c) CHECK(push(queue, std::string(16, c)) == rg::kStored);
    CHECK(push(queue, "x") == rg::kFull);
    CHECK(queue.size() == 4);
    CHECK(pop(queue) == std::string(16, 'a'));
    // The popped record is still held, so its slot is not free yet.
    CHECK(push(queue, "x") == rg::kFull);
    CHECK(queue.release() == 1);
    CHECK(queue.release() == 0);
    CHECK(push(queue, "x") == rg::kStored);
    for (char c = 'b'; c < 'e'; ++c) CHECK(pop(queue) == std::string(16, c));
    CHECK(pop(queue) == "x");
    pop(queue, rg::kEmpty);
    CHECK(queue.pushed() == 5 && queue.popped() == 5 && queue.size() == 0);
}

void the_next_pop_frees_the_held_record() {
    SpscQueue queue(8, 1);
    CHECK(push(queue, "one") == rg::kStored);
    CHECK(pop(queue) == "one");
    CHECK(push(queue, "two") == rg::kFull);
    pop(queue, rg::kEmpty);
    CHECK(push(queue, "two") == rg::kStored);
}

void sizes_outside_the_limits_are_refused() {
    SpscQueue queue(32, 4);
    CHECK(push(queue, pattern(32, 1)) == rg::kStored);
    CHECK(push(queue, pattern(33, 1)) == rg::kTooLarge);
    CHECK(queue.max_var_size() == queue.ring_size() - 8);
    CHECK(push_var(queue, pattern(queue.max_var_size() + 1, 1)) == rg::kTooLarge);
    CHECK(queue.push(nullptr, 1) == rg::kInvalid);
    CHECK(queue.push_var(nullptr, 1) == rg::kInvalid);
    CHECK(queue.push(nullptr, 0) == rg::kStored);
    CHECK(pop(queue) == pattern(32, 1));
    CHECK(pop(queue).empty());
    CHECK(queue.popped() == 2);
}

void variable_records_pack_densely_and_wrap_whole() {
    SpscQueue queue(24, 4);  // a ring of 4 x 32 bytes
    CHECK(queue.ring_size() == 128);
    // Records of 8 bytes take 16 bytes each: twice as many fit as fixed slots.
    for (char c = 0; c < 8; ++c) CHECK(push_var(queue, pattern(8, c)) == rg::kStored);
    CHECK(push_var(queue, "") == rg::kFull);
    for (char c = 0; c < 8; ++c) CHECK(pop(queue) == pattern(8, c));
    for (char c = 0; c < 6; ++c) CHECK(push_var(queue, pattern(8, c)) == rg::kStored);
    for (char c = 0; c < 4; ++c) CHECK(pop(queue) == pattern(8, c));
    // 32 bytes are left at the end, too few for the next record: it starts
    // over at offset 0 and ends right in front of the held record.
    CHECK(push_var(queue, pattern(40, 'w')) == rg::kStored);
    CHECK(push_var(queue, "") == rg::kFull);
    for (char c = 4; c < 6; ++c) CHECK(pop(queue) == pattern(8, c));
    CHECK(pop(queue) == pattern(40, 'w'));
}

void a_record_as_large_as_the_ring_fits_once_the_consumer_catches_up() {
    SpscQueue queue(24, 4);
    CHECK(push_var(queue, pattern(40, 1)) == rg::kStored);
    CHECK(pop(queue) == pattern(40, 1));
    std::string const whole = pattern(queue.max_var_size(), 2);
    // The held record is still in the way.
    CHECK(push_var(queue, whole) == rg::kFull);
    pop(queue, rg::kEmpty);
    CHECK(push_var(queue, whole) == rg::kStored);
    CHECK(pop(queue) == whole);
}

// Once the queue has drained, the record right after the padding may reuse
// the whole ring, even though the consumer has not yet stepped over the
// padding: nothing else would ever make it step, since a refused push sends
// no wake-up.
void a_drained_queue_takes_any_record_an_empty_one_takes() {
    struct Step {
        std::size_t first;   // moves the positions off offset 0
        std::size_t second;  // larger than what is left behind the first
    };
    Step const steps[] = {
        {129, 137},  // a 288-byte ring: 144 + 152 bytes is more than the ring
        {129, 280},  // the largest record the ring takes
        {8, 280},
        {200, 72},
    };
    for (Step const step : steps) {
        SpscQueue queue(64, 4);
        CHECK(queue.max_var_size() == 280);
        CHECK(push_var(queue, pattern(step.first, 1)) == rg::kStored);
        CHECK(pop(queue) == pattern(step.first, 1));
        pop(queue, rg::kEmpty);
        CHECK(push_var(queue, pattern(step.second, 2)) == rg::kStored);
        CHECK(pop(queue) == pattern(step.second, 2));
        CHECK(queue.release() == 1);
        CHECK(push_var(queue, pattern(step.second, 3)) == rg::kStored);
        CHECK(pop(queue) == pattern(step.second, 3));
    }
}

// Random sizes, pushed until the ring is full and then drained; after every
// drain, a record of any size up to max_var_size() must be stored at once,
// in every full-queue policy.
void every_fitting_record_is_stored_after_a_drain() {
    std::uint64_t random = 7;
    for (rg::SpscQueueOptions const options : {rg::SpscQueueOptions{}, rg::SpscQueueOptions{.overwrite = true},
                                               rg::SpscQueueOptions{.block_on_full = true}}) {
        SpscQueue queue(64, 4, options);
        for (int round = 0; round < 2000; ++round) {
            random = random * 6364136223846793005ULL + 1442695040888963407ULL;
            int const fill = static_cast<int>(random >> 60);
            for (int i = 0; i < fill; ++i) {
                std::size_t const size = (random >> (i * 3 % 40)) % 120;
                if (queue.size() > 0 && options.block_on_full) break;  // a full ring would wait
                if (push_var(queue, pattern(size, static_cast<char>(i))) != rg::kStored) break;
            }
            while (queue.size() > 0) pop(queue);
            pop(queue, rg::kEmpty);
            std::uint64_t const dropped = queue.dropped();
            std::size_t const size = (random >> 20) % (queue.max_var_size() + 1);
            CHECK(push_var(queue, pattern(size, 9)) == rg::kStored);
            CHECK(queue.dropped() == dropped);  // stored into free room, nothing overwritten
            CHECK(pop(queue) == pattern(size, 9));
            CHECK(queue.release() == 1);  // a held record would make the next push wait
            CHECK(push_var(queue, pattern(queue.max_var_size() + 1, 0)) == rg::kTooLarge);
        }
    }
}

void fixed_and_variable_records_mix_in_order() {
    SpscQueue queue(16, 4);
    CHECK(push(queue, "fixed") == rg::kStored);
    CHECK(push_var(queue, pattern(40, 3)) == rg::kStored);
    CHECK(push(queue, "again") == rg::kStored);
    CHECK(pop(queue) == "fixed");
    CHECK(pop(queue) == pattern(40, 3));
    CHECK(pop(queue) == "again");
}

void overwrite_drops_the_oldest_records() {
    SpscQueue queue(8, 4, {.overwrite = true});
    for (char c = 'a'; c < 'g'; ++c) CHECK(push(queue, std::string(1, c)) == rg::kStored);
    CHECK(queue.dropped() == 2);
    CHECK(queue.size() == 4);
    for (char c = 'c'; c < 'g'; ++c) CHECK(pop(queue) == std::string(1, c));
    pop(queue, rg::kEmpty);
}

void overwrite_never_drops_the_held_record() {
    SpscQueue queue(8, 3, {.overwrite = true});
    for (char c = 'a'; c < 'd'; ++c) CHECK(push(queue, std::string(1, c)) == rg::kStored);
    CHECK(pop(queue) == "a");
    // "a" is held and is the oldest record, so there is nothing to replace.
    CHECK(push(queue, "d") == rg::kFull);
    CHECK(queue.dropped() == 0);
    CHECK(queue.release() == 1);
    CHECK(push(queue, "d") == rg::kStored);
    CHECK(queue.dropped() == 0);
    CHECK(push(queue, "e") == rg::kStored);
    CHECK(queue.dropped() == 1);
    CHECK(pop(queue) == "c");
    CHECK(pop(queue) == "d");
    CHECK(pop(queue) == "e");
}

void overwrite_does_not_count_padding_as_dropped() {
    SpscQueue queue(24, 4, {.overwrite = true});  // a ring of 128 bytes
    CHECK(push_var(queue, pattern(96, 1)) == rg::kStored);  // 104 bytes
    CHECK(push_var(queue, pattern(8, 2)) == rg::kStored);   // 16 bytes, 8 left at the end
    CHECK(push_var(queue, pattern(16, 3)) == rg::kStored);  // padding, then wraps: drops the first
    CHECK(queue.dropped() == 1);
    CHECK(push_var(queue, pattern(112, 4)) == rg::kStored);  // drops the other two and both paddings
    CHECK(queue.dropped() == 3);
    CHECK(pop(queue) == pattern(112, 4));
}

void close_refuses_pushes_and_drains_stored_records() {
    SpscQueue queue(8, 4);
    CHECK(push(queue, "kept") == rg::kStored);
    queue.close();
    CHECK(queue.is_closed());
    CHECK(push(queue, "late") == rg::kClosed);
    CHECK(push_var(queue, "late") == rg::kClosed);
    CHECK(pop(queue) == "kept");
    pop(queue, rg::kClosed);
    char const* data;
    std::size_t size;
    CHECK(queue.pop_blocking(&data, &size) == rg::kClosed);
}

// Runs `wait` on a thread, lets it fall asleep, closes the queue and
// expects the wait to return kClosed.
void check_close_ends(SpscQueue& queue, std::function<int()> wait) {
    int result = 1000;
    std::thread waiter([&] { result = wait(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.close();
    waiter.join();
    CHECK(result == rg::kClosed);
}

void close_wakes_a_waiting_consumer() {
    SpscQueue queue(8, 4);
    check_close_ends(queue, [&] {
        char const* data;
        std::size_t size;
        return queue.pop_blocking(&data, &size);
    });
}

void close_wakes_a_producer_waiting_for_room() {
    SpscQueue queue(8, 1, {.block_on_full = true});
    CHECK(push(queue, "full") == rg::kStored);
    check_close_ends(queue, [&] { return push(queue, "waits"); });
    CHECK(pop(queue) == "full");
}

void a_waiting_push_stores_once_the_consumer_frees_room() {
    SpscQueue queue(8, 1, {.block_on_full = true});
    CHECK(push(queue, "first") == rg::kStored);
    int result = 1000;
    std::thread producer([&] { result = push(queue, "second"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CHECK(pop(queue) == "first");
    CHECK(queue.release() == 1);
    producer.join();
    CHECK(result == rg::kStored);
    CHECK(pop(queue) == "second");
}

// A push with a timeout gives up on a queue that stays full, storing
// nothing, and stores at once when there is room.
void a_push_with_a_timeout_gives_up_on_a_full_queue() {
    using std::chrono::milliseconds;
    SpscQueue queue(8, 1, {.block_on_full = true});
    CHECK(push(queue, "full") == rg::kStored);
    auto const start = std::chrono::steady_clock::now();
    CHECK(queue.push_for("late", 4, milliseconds(30)) == rg::kFull);
    CHECK(queue.push_var_for("late", 4, milliseconds(30)) == rg::kFull);
    CHECK(std::chrono::steady_clock::now() - start >= milliseconds(60));
    CHECK(queue.pushed() == 1);
    CHECK(pop(queue) == "full");
    CHECK(queue.release() == 1);
    CHECK(queue.push_for("room", 4, milliseconds(30)) == rg::kStored);
    CHECK(pop(queue) == "room");
    // Without block_on_full nothing waits, whatever the timeout.
    SpscQueue plain(8, 1);
    CHECK(push(plain, "full") == rg::kStored);
    CHECK(plain.push_for("late", 4, std::chrono::hours(1)) == rg::kFull);
}

void a_push_with_a_timeout_stores_once_the_consumer_frees_room() {
    SpscQueue queue(8, 1, {.block_on_full = true});
    CHECK(push(queue, "first") == rg::kStored);
    int result = 1000;
    auto const start = std::chrono::steady_clock::now();
    std::thread producer([&] { result = queue.push_var_for("second", 6, std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CHECK(pop(queue) == "first");
    CHECK(queue.release() == 1);
    producer.join();
    CHECK(result == rg::kStored);
    // Woken by the release, not by the end of its timeout.
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
    CHECK(pop(queue) == "second");
}

void close_wakes_a_push_with_a_timeout() {
    SpscQueue queue(8, 1, {.block_on_full = true});
    CHECK(push(queue, "full") == rg::kStored);
    check_close_ends(queue, [&] { return queue.push_for("waits", 5, std::chrono::seconds(20)); });
    CHECK(pop(queue) == "full");
}

void construction_checks_its_sizes() {
    auto const refused = [](std::size_t slot_size, std::size_t capacity) {
        try {
            SpscQueue queue(slot_size, capacity);
        } catch (std::invalid_argument const&) {
            return true;
        }
        return false;
    };
    CHECK(refused(0, 4));
    CHECK(refused(8, 0));
    CHECK(refused(std::size_t(1) << 33, 1));
    CHECK(refused(1 << 20, std::size_t(1) << 50));
    SpscQueue queue(1, 1);
    CHECK(queue.ring_size() == 16);
}

struct Case {
    char const* name;
    void (*run)();
};

Case const kCases[] = {
    {"fixed queue holds exactly capacity records", fixed_queue_holds_exactly_capacity_records},
    {"the next pop frees the held record", the_next_pop_frees_the_held_record},
    {"sizes outside the limits are refused", sizes_outside_the_limits_are_refused},
    {"variable records pack densely and wrap whole", variable_records_pack_densely_and_wrap_whole},
    {"a record as large as the ring fits", a_record_as_large_as_the_ring_fits_once_the_consumer_catches_up},
    {"a drained queue takes any record an empty one takes", a_drained_queue_takes_any_record_an_empty_one_takes},
    {"every fitting record is stored after a drain", every_fitting_record_is_stored_after_a_drain},
    {"fixed and variable records mix in order", fixed_and_variable_records_mix_in_order},
    {"overwrite drops the oldest records", overwrite_drops_the_oldest_records},
    {"overwrite never drops the held record", overwrite_never_drops_the_held_record},
    {"overwrite does not count padding", overwrite_does_not_count_padding_as_dropped},
    {"close refuses pushes, drains records", close_refuses_pushes_and_drains_stored_records},
    {"close wakes a waiting consumer", close_wakes_a_waiting_consumer},
    {"close wakes a producer waiting for room", close_wakes_a_producer_waiting_for_room},
    {"a waiting push stores once room is free", a_waiting_push_stores_once_the_consumer_frees_room},
    {"a push with a timeout gives up on a full queue", a_push_with_a_timeout_gives_up_on_a_full_queue},
    {"a push with a timeout stores once room is free", a_push_with_a_timeout_stores_once_the_consumer_frees_room},
    {"close wakes a push with a timeout", close_wakes_a_push_with_a_timeout},
    {"construction checks its sizes", construction_checks_its_sizes},
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a hanging case still shows the ones before it
    int failures = 0;
    for (Case const& c : kCases) {
        try {
            c.run();
            std::printf("ok    %s\n", c.name);
        } catch (Failure const& failure) {
            std::printf("FAIL  %s: line %d: %s\n", c.name, failure.line, failure.what.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
