#include "syslog_sink.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/details/os.h>

namespace tarsk::detail {

struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

struct SyslogSink::sockaddr_storage_holder {
    // Every address the host resolved to, in the resolver's order.
    std::vector<SocketAddress> addresses;
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a connection attempt, a stalled write, and the drains at flush,
// destruction and exit may take; and the pauses between connection attempts.
constexpr milliseconds connect_timeout{1000};
constexpr milliseconds send_timeout{1000};
constexpr milliseconds drain_limit{1000};
constexpr milliseconds first_pause{50};
constexpr milliseconds longest_pause{1000};
// Bounds of the TCP queue and of one write.
constexpr std::size_t queue_byte_limit = 16u << 20;
constexpr std::size_t queue_record_limit = 100000;
constexpr std::size_t batch_byte_limit = 64u << 10;
// The largest UDP payload over IPv4.
constexpr std::size_t datagram_limit = 65507;

constexpr std::array<std::pair<std::string_view, int>, 26> facilities = {{
    {"kern", 0},     {"user", 1},    {"mail", 2},     {"daemon", 3},   {"auth", 4},     {"syslog", 5},
    {"lpr", 6},      {"news", 7},    {"uucp", 8},     {"cron", 9},     {"authpriv", 10}, {"ftp", 11},
    {"ntp", 12},     {"security", 13}, {"audit", 13}, {"console", 14}, {"local0", 16},  {"local1", 17},
    {"local2", 18},  {"local3", 19}, {"local4", 20},  {"local5", 21},  {"local6", 22},  {"local7", 23},
    {"alert", 14},   {"clock", 15},
}};

// spdlog levels to syslog severities: trace and debug are debug (7), info is
// informational (6), warn warning (4), error error (3), critical critical (2).
int severity_of(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::info: return 6;
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    case spdlog::level::critical: return 2;
    default: return static_cast<int>(level) > spdlog::level::critical ? 2 : 7;
    }
}

// A header field of RFC 5424: printable ASCII without spaces, at most
// `limit` characters; anything else becomes '_', an empty field "-".
std::string header_field(std::string_view text, std::size_t limit) {
    std::string field;
    for (char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        field.push_back(byte >= 33 && byte <= 126 ? c : '_');
    }
    return field.empty() ? "-" : field;
}

std::string this_hostname() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return "-";
    return header_field(name.data(), 255);
}

// "2026-12-13T12:00:00.123456Z".
void append_timestamp(spdlog::memory_buf_t& out, spdlog::log_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    auto fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// The length of the longest prefix of `text` up to `limit` bytes that does
// not end inside a UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

bool peer_has_closed(int fd) {
    // The collector never writes to us: anything readable is its close or an error.
    pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    return poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

int connect_with_timeout(const sockaddr_storage& address, socklen_t length) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t error_length = sizeof error;
        if (poll(&entry, 1, static_cast<int>(connect_timeout.count())) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0) {
            result = 0;
        }
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    // Writes block, but no longer than send_timeout each.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{static_cast<time_t>(send_timeout.count() / 1000),
                    static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

}  // namespace

// The queue and thread of one TCP sink.
class TcpSender {
public:
    // Connects to the first of `addresses` that accepts.
    explicit TcpSender(std::vector<SocketAddress> addresses);
    ~TcpSender();

    // Queues one framed record, or drops it when the queue is full.
    void push(std::string frame);
    // Waits until every queued record is written or `limit` has passed.
    void drain(milliseconds limit);

    // Fork handling, for every live sender of the process.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child();

private:
    void run();
    // Writes `batch` on the connection, making one first when there is none;
    // returns how many of its records were written whole.
    std::size_t write_batch(const std::vector<std::string>& batch);
    void disconnect();

    std::vector<SocketAddress> addresses_;

    std::mutex mutex_;
    // Held by pointer: a child process replaces them, as the parent's threads
    // may have been waiting on them when it forked.
    std::unique_ptr<std::condition_variable> wake_ = std::make_unique<std::condition_variable>();
    std::unique_ptr<std::condition_variable> idle_ = std::make_unique<std::condition_variable>();
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool busy_ = false;  // the thread holds records taken from the queue
    bool stopping_ = false;
    bool hurry_ = false;  // a flush or the end waits: retry a lost connection now
    Clock::time_point stop_deadline_{};
    std::unique_ptr<std::thread> thread_;  // started by the first record

    int fd_ = -1;  // used by the sender thread only
};

namespace {

// Every live TCP sender, for the fork handlers and the drain at exit. Never
// destroyed, so senders that outlive static destruction still find it.
struct SenderRegistry {
    std::mutex mutex;
    std::vector<TcpSender*> senders;
};

void drain_all_at_exit();

SenderRegistry& sender_registry() {
    static SenderRegistry* registry = [] {
        auto* made = new SenderRegistry;
        pthread_atfork(
            [] {
                SenderRegistry& r = sender_registry();
                r.mutex.lock();
                for (TcpSender* sender : r.senders) sender->before_fork();
            },
            [] {
                SenderRegistry& r = sender_registry();
                for (TcpSender* sender : r.senders) sender->after_fork_in_parent();
                r.mutex.unlock();
            },
            [] {
                SenderRegistry& r = sender_registry();
                for (TcpSender* sender : r.senders) sender->after_fork_in_child();
                r.mutex.unlock();
            });
        std::atexit(drain_all_at_exit);
        return made;
    }();
    return *registry;
}

// Records still queued when the process exits without destroying their
// loggers get one bounded chance to leave.
void drain_all_at_exit() {
    SenderRegistry& registry = sender_registry();
    std::lock_guard lock(registry.mutex);
    const auto deadline = Clock::now() + drain_limit;
    for (TcpSender* sender : registry.senders) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        sender->drain(std::max(left, milliseconds{0}));
    }
}

}  // namespace

TcpSender::TcpSender(std::vector<SocketAddress> addresses) : addresses_(std::move(addresses)) {
    SenderRegistry& registry = sender_registry();
    std::lock_guard lock(registry.mutex);
    registry.senders.push_back(this);
}

TcpSender::~TcpSender() {
    {
        SenderRegistry& registry = sender_registry();
        std::lock_guard lock(registry.mutex);
        std::erase(registry.senders, this);
    }
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        hurry_ = true;
        stop_deadline_ = Clock::now() + drain_limit;
        thread = std::move(thread_);
    }
    wake_->notify_all();
    if (thread && thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    disconnect();
}

void TcpSender::push(std::string frame) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= queue_record_limit || queued_bytes_ + frame.size() > queue_byte_limit) return;
        queued_bytes_ += frame.size();
        queue_.push_back(std::move(frame));
        if (!thread_) thread_ = std::make_unique<std::thread>(&TcpSender::run, this);
    }
    wake_->notify_one();
}

void TcpSender::drain(milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!thread_) return;
    hurry_ = true;
    wake_->notify_all();
    idle_->wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

void TcpSender::after_fork_in_child() {
    // The parent sends what it queued, on its own connection; the sender
    // thread does not exist here, so its object is left alone, not joined.
    (void)thread_.release();
    (void)wake_.release();
    (void)idle_.release();
    wake_ = std::make_unique<std::condition_variable>();
    idle_ = std::make_unique<std::condition_variable>();
    queue_.clear();
    queued_bytes_ = 0;
    busy_ = false;
    stopping_ = false;
    hurry_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    mutex_.unlock();
}

void TcpSender::disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::size_t TcpSender::write_batch(const std::vector<std::string>& batch) {
    if (fd_ >= 0 && peer_has_closed(fd_)) disconnect();
    for (const SocketAddress& address : addresses_) {
        if (fd_ >= 0) break;
        fd_ = connect_with_timeout(address.address, address.length);
    }
    if (fd_ < 0) return 0;

    std::string buffer;
    for (const std::string& frame : batch) buffer += frame;
    std::size_t sent = 0;
    while (sent < buffer.size()) {
        const ssize_t n = send(fd_, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The collector is slow, not gone: keep writing until asked to stop.
            std::lock_guard lock(mutex_);
            if (!stopping_ || Clock::now() < stop_deadline_) continue;
        }
        disconnect();
        break;
    }
    // Records written whole count as sent; a partly written one goes again
    // whole on the next connection.
    std::size_t whole = 0;
    std::size_t covered = 0;
    for (const std::string& frame : batch) {
        covered += frame.size();
        if (covered > sent) break;
        ++whole;
    }
    return whole;
}

void TcpSender::run() {
    milliseconds pause = first_pause;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_->wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || (stopping_ && Clock::now() >= stop_deadline_)) break;

        std::vector<std::string> batch;
        std::size_t batch_bytes = 0;
        while (!queue_.empty() && (batch.empty() || batch_bytes + queue_.front().size() <= batch_byte_limit)) {
            batch_bytes += queue_.front().size();
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        queued_bytes_ -= batch_bytes;
        busy_ = true;
        lock.unlock();

        const std::size_t written = write_batch(batch);

        lock.lock();
        busy_ = false;
        // What was not written goes back to the head of the queue, in order.
        for (std::size_t i = batch.size(); i > written; --i) {
            queued_bytes_ += batch[i - 1].size();
            queue_.push_front(std::move(batch[i - 1]));
        }
        if (written < batch.size()) {
            if (stopping_ && Clock::now() >= stop_deadline_) break;
            // The pause grows up to longest_pause; a flush or the end cuts it short.
            auto wake_at = Clock::now() + pause;
            if (stopping_) wake_at = std::min(wake_at, stop_deadline_);
            wake_->wait_until(lock, wake_at, [&] { return hurry_; });
            pause = hurry_ ? first_pause : std::min(pause * 2, longest_pause);
            hurry_ = false;
        } else {
            pause = first_pause;
        }
        if (queue_.empty()) idle_->notify_all();
    }
    busy_ = false;
    idle_->notify_all();
}

SyslogSink::SyslogSink(const SyslogTarget& target)
    : target_(target), hostname_(this_hostname()), app_name_(header_field(target.app_name, 48)),
      address_(std::make_unique<sockaddr_storage_holder>()) {
    if (target_.host.empty()) throw std::invalid_argument("syslog host must not be empty");
    if (target_.port == 0) throw std::invalid_argument("syslog port must be 1 to 65535");
    if (target_.facility < 0 || target_.facility > 23) throw std::invalid_argument("unknown syslog facility");

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = target_.tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target_.port);
    const int status = getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        throw std::invalid_argument(
            fmt::format("cannot resolve syslog host '{}': {}", target_.host, gai_strerror(status)));
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address;
        std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address_->addresses.push_back(address);
    }
    freeaddrinfo(found);

    if (target_.tcp) {
        sender_ = std::make_shared<TcpSender>(address_->addresses);
    } else {
        // Datagrams go to the first address: nothing tells whether it listens.
        udp_fd_ = socket(address_->addresses.front().address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_fd_ < 0) throw std::runtime_error(fmt::format("cannot open a UDP socket: {}", std::strerror(errno)));
    }
}

SyslogSink::~SyslogSink() {
    sender_.reset();
    if (udp_fd_ >= 0) close(udp_fd_);
}

std::string SyslogSink::message_of(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    std::string_view body(text.data(), text.size());
    constexpr std::string_view eol = SPDLOG_EOL;
    if (body.ends_with(eol)) body.remove_suffix(eol.size());

    spdlog::memory_buf_t out;
    const int priority = target_.facility * 8 + severity_of(msg.level);
    fmt::format_to(std::back_inserter(out), "<{}>1 ", priority);
    append_timestamp(out, msg.time);
    // The process id is read per record: a forked child reports its own.
    fmt::format_to(std::back_inserter(out), " {} {} {} - -", hostname_, app_name_, getpid());
    if (!body.empty()) {
        out.push_back(' ');
        out.append(body.data(), body.data() + body.size());
    }
    return std::string(out.data(), out.size());
}

void SyslogSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string message = message_of(msg);
    if (sender_) {
        std::string frame = fmt::format("{} ", message.size());
        frame += message;
        sender_->push(std::move(frame));
        return;
    }
    const std::size_t size = utf8_prefix(message, datagram_limit);
    // A datagram the socket cannot take at once is dropped: the caller never waits.
    (void)sendto(udp_fd_, message.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_->addresses.front().address),
                 address_->addresses.front().length);
}

void SyslogSink::flush_() {
    if (sender_) sender_->drain(drain_limit);
}

}  // namespace tarsk::detail

namespace tarsk {

int syslog_facility_code(const std::string& name) {
    for (const auto& [facility_name, code] : detail::facilities) {
        if (facility_name == name) return code;
    }
    return -1;
}

}  // namespace tarsk
