#include "worker.hpp"

#include <algorithm>
#include <chrono>
#include <new>

namespace pontil::background {
namespace {

// Records a round writes from one logger before it looks at the others.
constexpr std::size_t records_per_round = 256;
// How long the worker polls after the last record before it sleeps.
constexpr auto poll_interval = std::chrono::microseconds(50);
constexpr int polls_before_sleeping = 20;

// Ends a thread handle's lifetime without its destructor, for a thread that
// no longer exists (in the child after fork).
void forget_thread(std::thread& thread) noexcept { new (&thread) std::thread(); }

}  // namespace

Worker& Worker::instance() {
    static auto* worker = new Worker();
    return *worker;
}

void Worker::add(std::shared_ptr<Channel> channel) {
    std::lock_guard lock(control_);
    channels_.push_back(std::move(channel));
    generation_.fetch_add(1, std::memory_order_seq_cst);
}

void Worker::remove(const Channel* channel) {
    std::lock_guard lock(control_);
    std::erase_if(channels_, [&](const std::shared_ptr<Channel>& held) { return held.get() == channel; });
    generation_.fetch_add(1, std::memory_order_seq_cst);
}

void Worker::wake_or_start() {
    State state = state_.load(std::memory_order_seq_cst);
    if (state == State::sleeping) {
        // One waker is enough; a failed exchange means another thread woke it.
        if (state_.compare_exchange_strong(state, State::awake, std::memory_order_seq_cst)) {
            wake_word_.fetch_add(1, std::memory_order_seq_cst);
            wake_word_.notify_one();
        }
        return;
    }
    if (state == State::stopped) {
        std::lock_guard lock(control_);
        if (state_.load(std::memory_order_seq_cst) == State::stopped) start();
    }
    // While stopping, a fork is under way: the worker is started again after it.
}

void Worker::start() {
    state_.store(State::awake, std::memory_order_seq_cst);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        state_.store(State::stopped, std::memory_order_seq_cst);
        throw;
    }
}

void Worker::run() {
    int idle_polls = 0;
    while (state_.load(std::memory_order_acquire) != State::stopping) {
        refresh_channels();
        if (write_round()) {
            idle_polls = 0;
            continue;
        }
        flush_written();
        if (idle_polls < polls_before_sleeping) {
            ++idle_polls;
            std::this_thread::sleep_for(poll_interval);
            continue;
        }
        sleep_until_woken();
        idle_polls = 0;
    }
    serving_.clear();
    written_.clear();
    serving_generation_ = ~std::uint64_t{0};
}

// Takes the registered channels when they changed. The worker never waits
// for `control_`, which the thread that stops it holds.
bool Worker::refresh_channels() {
    const std::uint64_t generation = generation_.load(std::memory_order_seq_cst);
    if (generation == serving_generation_) return true;
    std::unique_lock lock(control_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    serving_ = channels_;
    written_.assign(serving_.size(), false);
    serving_generation_ = generation_.load(std::memory_order_relaxed);
    return true;
}

bool Worker::write_round() {
    bool wrote = false;
    for (std::size_t i = 0; i < serving_.size(); ++i) {
        Channel& channel = *serving_[i];
        std::unique_lock lock(channel.consumer, std::try_to_lock);
        if (!lock.owns_lock()) continue;  // a thread that flushes writes them
        if (channel.write_some(records_per_round) != 0) written_[i] = wrote = true;
    }
    return wrote;
}

// Records reach the operating system once the worker has nothing left to
// write, so a process that ends abruptly loses at most the last moments.
void Worker::flush_written() {
    for (std::size_t i = 0; i < serving_.size(); ++i) {
        if (!written_[i]) continue;
        std::unique_lock lock(serving_[i]->consumer, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        serving_[i]->flush();
        written_[i] = false;
    }
}

bool Worker::any_queued() const {
    return std::any_of(serving_.begin(), serving_.end(),
                       [](const std::shared_ptr<Channel>& channel) { return channel->queue.size() != 0; });
}

void Worker::sleep_until_woken() {
    const std::uint32_t word = wake_word_.load(std::memory_order_seq_cst);
    State awake = State::awake;
    if (!state_.compare_exchange_strong(awake, State::sleeping, std::memory_order_seq_cst)) return;
    // A record published before the state changed is seen here; one
    // published after it finds the worker asleep and wakes it.
    const bool stale = generation_.load(std::memory_order_seq_cst) != serving_generation_;
    if (stale || any_queued()) {
        State sleeping = State::sleeping;
        state_.compare_exchange_strong(sleeping, State::awake, std::memory_order_seq_cst);
        return;
    }
    wake_word_.wait(word, std::memory_order_seq_cst);
}

std::vector<std::shared_ptr<Channel>> Worker::registered_channels() {
    std::lock_guard lock(control_);
    return channels_;
}

void Worker::write_everything() {
    for (const std::shared_ptr<Channel>& channel : registered_channels()) {
        std::lock_guard lock(channel->consumer);
        channel->write_all_and_flush();
    }
}

void Worker::stop_and_join() {
    const State previous = state_.exchange(State::stopping, std::memory_order_seq_cst);
    running_before_fork_ = previous != State::stopped;
    if (!running_before_fork_) return;
    wake_word_.fetch_add(1, std::memory_order_seq_cst);
    wake_word_.notify_one();
    thread_.join();
}

void Worker::before_fork() {
    control_.lock();
    stop_and_join();
    for (const std::shared_ptr<Channel>& channel : channels_) {
        channel->consumer.lock();
        channel->write_all_and_flush();
    }
}

void Worker::after_fork_in_parent() {
    for (const std::shared_ptr<Channel>& channel : channels_) channel->consumer.unlock();
    state_.store(State::stopped, std::memory_order_seq_cst);
    // Records logged while the fork went on wait for the worker too.
    const bool needed = running_before_fork_ || std::any_of(channels_.begin(), channels_.end(), [](const auto& channel) {
                            return channel->queue.size() != 0;
                        });
    try {
        if (needed) start();
    } catch (...) {
        // The next record starts it, and reports the failure to its caller.
    }
    control_.unlock();
}

void Worker::after_fork_in_child() {
    forget_thread(thread_);
    for (const std::shared_ptr<Channel>& channel : channels_) {
        channel->queue.reset();
        channel->waiting_for_room.store(0, std::memory_order_relaxed);
        channel->consumer.unlock();
    }
    state_.store(State::stopped, std::memory_order_seq_cst);
    control_.unlock();
}

}  // namespace pontil::background
