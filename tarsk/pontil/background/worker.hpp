// The one worker thread of the process that writes the records of every
// background logger. It starts when a record first needs it, writes while
// there are records, polls briefly when they stop (so a steady stream of
// calls never pays for a wake-up), then sleeps until a logging thread wakes
// it. Around fork() it is stopped, every record is written and flushed, and
// the child starts its own worker when it first logs.
#pragma once

#include "channel.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pontil::background {

class Worker {
public:
    // The process's worker; never destroyed, since loggers may write while
    // static objects are destroyed at exit.
    static Worker& instance();

    void add(std::shared_ptr<Channel> channel);
    void remove(const Channel* channel);

    // Called after a record is published: wakes the worker when it sleeps and
    // starts it when it is not running. One load when it is awake.
    void record_published() {
        // The published record before the worker's state, against the
        // worker's state before its last look at the queues.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (state_.load(std::memory_order_relaxed) != State::awake) wake_or_start();
    }

    // Writes and flushes every queued record of every logger on the calling
    // thread (interpreter exit).
    void write_everything();

    // Around fork(): the worker is stopped and every record written before
    // the process is copied; the parent's worker goes on, the child's starts
    // when first needed, with the parent's queued records dropped.
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

private:
    enum class State : int { stopped, awake, sleeping, stopping };

    Worker() = default;
    void wake_or_start();
    void start();  // with `control_` held
    void run();
    bool write_round();
    void flush_written();
    bool refresh_channels();
    bool any_queued() const;
    void sleep_until_woken();
    void stop_and_join();  // with `control_` held
    std::vector<std::shared_ptr<Channel>> registered_channels();

    // Guards `channels_` and the thread's start and stop.
    std::mutex control_;
    std::vector<std::shared_ptr<Channel>> channels_;
    std::atomic<std::uint64_t> generation_{0};
    std::thread thread_;
    bool running_before_fork_ = false;

    alignas(64) std::atomic<State> state_{State::stopped};
    std::atomic<std::uint32_t> wake_word_{0};

    // The worker thread's own view: the channels it serves, and which of
    // them it wrote to since it last flushed.
    std::vector<std::shared_ptr<Channel>> serving_;
    std::vector<bool> written_;
    std::uint64_t serving_generation_ = ~std::uint64_t{0};
};

}  // namespace pontil::background
