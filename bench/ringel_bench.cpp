// Records per second between two threads: tarsk's slot queue beside
// boost::lockfree::spsc_queue carrying the same payloads.
//
//   ringel_bench [--json] [--scale F] [--rounds N]
//
// For 8-, 64- and 512-byte records, a producer thread pushes sequence-numbered
// records as fast as the queue takes them, and a consumer thread takes them
// out and checks each sequence number. The slot queue runs with fixed-size and
// variable-size records, and with try pops (spinning on an empty queue) and
// blocking pops (which spin briefly, then sleep); boost's queue carries each
// record as a struct of a length and a byte array of the record size, read
// in place by consume_one. Every queue holds 4096 records. Both threads stay
// busy: the producer retries a refused push at once.
//
// Each figure is the median of --rounds runs (default 5) of a fixed number of
// records (scaled by --scale); each round runs every case of a record size
// once. Prints a table with the ratios against boost and of try against
// blocking pops, or with --json one JSON object.

#include <tarsk/spsc_queue.hpp>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

using tarsk::ringel::SpscQueue;
namespace rg = tarsk::ringel;

constexpr std::size_t kCapacity = 4096;
constexpr std::array<std::size_t, 3> kRecordSizes = {8, 64, 512};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Keeps the two threads on different CPUs when there are at least two, so
// runs compare like with like.
void pin_to_cpu(int cpu) {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
#else
    (void)cpu;
#endif
}

// Runs `produce` and `consume` on two threads; returns records per second.
template <class Produce, class Consume>
double run_pair(std::uint64_t records, Produce produce, Consume consume) {
    auto const start = std::chrono::steady_clock::now();
    std::thread consumer([&] {
        pin_to_cpu(1);
        consume();
    });
    std::thread producer([&] {
        pin_to_cpu(0);
        produce();
    });
    producer.join();
    consumer.join();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(records) / seconds;
}

[[noreturn]] void fail(char const* what, std::uint64_t expected, std::uint64_t got) {
    std::fprintf(stderr, "%s: expected record %llu, got %llu\n", what, static_cast<unsigned long long>(expected),
                 static_cast<unsigned long long>(got));
    std::exit(2);
}

enum class Kind { fixed, variable };
enum class Pop { try_pop, blocking };

double ringel_rate(std::size_t record_size, Kind kind, Pop pop, std::uint64_t records) {
    SpscQueue queue(record_size, kCapacity);
    auto const produce = [&] {
        std::vector<char> record(record_size, 'r');
        for (std::uint64_t seq = 0; seq < records; ++seq) {
            std::memcpy(record.data(), &seq, sizeof seq);
            auto const push = [&] {
                return kind == Kind::fixed ? queue.push(record.data(), record_size)
                                           : queue.push_var(record.data(), record_size);
            };
            while (push() != rg::kStored) cpu_relax();
        }
    };
    auto const consume = [&] {
        for (std::uint64_t expected = 0; expected < records;) {
            char const* data;
            std::size_t size;
            int const result = pop == Pop::blocking ? queue.pop_blocking(&data, &size) : queue.try_pop(&data, &size);
            if (result != rg::kDelivered) {
                cpu_relax();
                continue;
            }
            std::uint64_t seq;
            std::memcpy(&seq, data, sizeof seq);
            if (seq != expected || size != record_size) fail("ringel", expected, seq);
            ++expected;
        }
    };
    return run_pair(records, produce, consume);
}

template <std::size_t Size>
struct BoostRecord {
    std::uint32_t size;
    char bytes[Size];
};

template <std::size_t Size>
double boost_rate(std::uint64_t records) {
    boost::lockfree::spsc_queue<BoostRecord<Size>> queue(kCapacity);
    auto const produce = [&] {
        BoostRecord<Size> record;
        record.size = Size;
        std::memset(record.bytes, 'r', Size);
        for (std::uint64_t seq = 0; seq < records; ++seq) {
            std::memcpy(record.bytes, &seq, sizeof seq);
            while (!queue.push(record)) cpu_relax();
        }
    };
    auto const consume = [&] {
        for (std::uint64_t expected = 0; expected < records;) {
            bool const taken = queue.consume_one([&](BoostRecord<Size> const& record) {
                std::uint64_t seq;
                std::memcpy(&seq, record.bytes, sizeof seq);
                if (seq != expected || record.size != Size) fail("boost", expected, seq);
                ++expected;
            });
            if (!taken) cpu_relax();
        }
    };
    return run_pair(records, produce, consume);
}

double boost_rate_for(std::size_t record_size, std::uint64_t records) {
    switch (record_size) {
        case 8: return boost_rate<8>(records);
        case 64: return boost_rate<64>(records);
        default: return boost_rate<512>(records);
    }
}

double median(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

struct Row {
    std::size_t record_size;
    Kind kind;
    double try_rate;
    double blocking_rate;
    double boost_rate;
};

std::uint64_t records_for(std::size_t record_size, double scale) {
    double const base = record_size <= 64 ? 10e6 : 4e6;
    return std::max<std::uint64_t>(1000, static_cast<std::uint64_t>(base * scale));
}

// The runs of one record size: boost's queue, then the slot queue in each
// kind with each pop style.
std::vector<double> run_once(std::size_t record_size, std::uint64_t records) {
    std::vector<double> rates = {boost_rate_for(record_size, records)};
    for (Kind kind : {Kind::fixed, Kind::variable})
        for (Pop pop : {Pop::try_pop, Pop::blocking}) rates.push_back(ringel_rate(record_size, kind, pop, records));
    return rates;
}

// Every round runs every case once, so a busy phase of the machine falls on
// all of them alike rather than on the few measured at that moment.
std::vector<Row> measure(double scale, int rounds) {
    std::vector<Row> rows;
    for (std::size_t record_size : kRecordSizes) {
        std::uint64_t const records = records_for(record_size, scale);
        std::vector<std::vector<double>> runs(5);
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> const rates = run_once(record_size, records);
            for (std::size_t i = 0; i < rates.size(); ++i) runs[i].push_back(rates[i]);
        }
        double const boost = median(runs[0]);
        rows.push_back({record_size, Kind::fixed, median(runs[1]), median(runs[2]), boost});
        rows.push_back({record_size, Kind::variable, median(runs[3]), median(runs[4]), boost});
    }
    return rows;
}

char const* kind_name(Kind kind) { return kind == Kind::fixed ? "fixed" : "variable"; }

void print_table(std::vector<Row> const& rows) {
    std::printf("records/s, millions (median of runs); queues of %zu records; %u hardware threads\n\n", kCapacity,
                std::thread::hardware_concurrency());
    std::printf("%6s  %-8s  %11s  %11s  %11s  %10s  %15s  %13s\n", "bytes", "kind", "ringel try", "ringel block",
                "boost", "try/boost", "blocking/boost", "try/blocking");
    for (Row const& row : rows)
        std::printf("%6zu  %-8s  %11.2f  %11.2f  %11.2f  %10.2f  %15.2f  %13.2f\n", row.record_size,
                    kind_name(row.kind), row.try_rate / 1e6, row.blocking_rate / 1e6, row.boost_rate / 1e6,
                    row.try_rate / row.boost_rate, row.blocking_rate / row.boost_rate,
                    row.try_rate / row.blocking_rate);
}

void print_json(std::vector<Row> const& rows) {
    std::printf("{\"capacity\": %zu, \"hardware_threads\": %u, \"results\": [", kCapacity,
                std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& row = rows[i];
        std::printf(
            "%s{\"record_size\": %zu, \"kind\": \"%s\", \"ringel_try\": %.0f, \"ringel_blocking\": %.0f, "
            "\"boost\": %.0f, \"try_over_boost\": %.3f, \"blocking_over_boost\": %.3f, "
            "\"try_over_blocking\": %.3f}",
            i == 0 ? "" : ", ", row.record_size, kind_name(row.kind), row.try_rate, row.blocking_rate,
            row.boost_rate, row.try_rate / row.boost_rate, row.blocking_rate / row.boost_rate,
            row.try_rate / row.blocking_rate);
    }
    std::printf("]}\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    double scale = 1.0;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        if (option == "--json") {
            json = true;
        } else if (option == "--scale" && i + 1 < argc) {
            scale = std::atof(argv[++i]);
        } else if (option == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--json] [--scale F] [--rounds N]\n", argv[0]);
            return 1;
        }
    }
    std::vector<Row> const rows = measure(scale, rounds);
    if (json) {
        print_json(rows);
    } else {
        print_table(rows);
    }
    return 0;
}
