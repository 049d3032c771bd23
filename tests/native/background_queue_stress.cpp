// The background logger's record queue under ThreadSanitizer: producers push
// records of mixed sizes (some longer than a cell holds) into a small queue,
// retrying while it is full, and two consumers take turns under one lock, as
// the worker and a flushing thread do. Every record must arrive whole, once,
// and in its producer's order.
#include "background/record_queue.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using pontil::background::CapturedRecord;
using pontil::background::RecordQueue;
using pontil::background::RecordSource;

namespace {

constexpr int producers = 4;

// Producer `producer`'s record `number`: its numbers, then padding whose
// length varies from a few bytes to more than a cell holds.
std::string record_text(int producer, int number) {
    std::string text = std::to_string(producer) + " " + std::to_string(number) + " ";
    text.append(static_cast<std::size_t>((number * 37 + producer * 11) % 300), static_cast<char>('a' + number % 26));
    return text;
}

struct Checker {
    std::vector<int> next = std::vector<int>(producers, 0);
    long errors = 0;

    void check(const CapturedRecord& record) {
        const std::string text(record.plain());
        int producer = -1, number = -1;
        if (std::sscanf(text.c_str(), "%d %d", &producer, &number) != 2 || producer < 0 || producer >= producers ||
            number != next[producer] || text != record_text(producer, number) ||
            record.message("stress", record.plain()).source.line != number) {
            ++errors;
            return;
        }
        ++next[producer];
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    RecordQueue queue(16);
    std::mutex consumer;
    Checker checker;

    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&, producer] {
            for (int number = 0; number < count; ++number) {
                const std::string text = record_text(producer, number);
                const RecordSource source{"stress.cpp", number, "produce", true};
                auto fill = [&](CapturedRecord& record) {
                    record.capture(spdlog::level::info, text, std::nullopt, source, nullptr);
                };
                while (!queue.try_push(fill)) std::this_thread::yield();
            }
        });
    }
    auto consume = [&](int batch) {
        long taken = 0;
        const long total = static_cast<long>(producers) * count;
        for (;;) {
            std::lock_guard lock(consumer);
            for (int i = 0; i < batch && queue.try_pop([&](const CapturedRecord& record) { checker.check(record); }); ++i)
                ++taken;
            long seen = 0;
            for (int value : checker.next) seen += value;
            if (seen + checker.errors >= total) return;
        }
    };
    std::thread worker(consume, 64);
    std::thread flusher(consume, 1 << 30);
    for (std::thread& thread : threads) thread.join();
    worker.join();
    flusher.join();

    if (checker.errors != 0 || queue.size() != 0) {
        std::fprintf(stderr, "%ld records out of order or damaged, %zu left\n", checker.errors, queue.size());
        return 1;
    }
    std::printf("background queue: %d records from each of %d producers, in order\n", count, producers);
    return 0;
}
