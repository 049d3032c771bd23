// A sink that sends each record to a syslog collector as an RFC 5424
// message: over UDP, one datagram per record, or over TCP with octet-counting
// framing (RFC 6587).
//
// UDP records leave from the caller's thread. TCP records are framed on the
// caller's thread and queued; one sender thread per sink connects, writes
// them in order and, when the collector goes away, reconnects with a growing
// pause, keeping the unsent records at the head of the queue, so the caller
// never waits for the network. The queue is bounded; records that find it
// full are dropped, never reordered. Pending records are
// drained, with a time limit, at flush, at destruction and at process exit;
// a forked child drops its parent's pending records and its connection and
// opens its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "tarsk/logger_core.hpp"

namespace tarsk::detail {

struct SyslogTarget {
    std::string host;
    std::uint16_t port = 514;
    bool tcp = false;
    int facility = 1;
    std::string app_name;
};

class TcpSender;

class SyslogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Resolves the host at once; an unknown host, a port of 0 or an empty
    // host throw std::invalid_argument.
    explicit SyslogSink(const SyslogTarget& target);
    ~SyslogSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Waits, for a bounded time, until the queued TCP records are written.
    void flush_() override;

private:
    // The RFC 5424 message of `msg`, without framing.
    std::string message_of(const spdlog::details::log_msg& msg);

    SyslogTarget target_;
    std::string hostname_;  // this machine's name, as RFC 5424 allows it
    std::string app_name_;  // sanitised, or "-"
    int udp_fd_ = -1;
    std::shared_ptr<TcpSender> sender_;
    struct sockaddr_storage_holder;
    std::unique_ptr<sockaddr_storage_holder> address_;
};

}  // namespace tarsk::detail
