// The wake-up channel of a dispatcher: after each stored message a producer
// sends a one-byte datagram to the dispatcher's own loopback socket, which
// wakes a reader sleeping in a receive. No message data travels over it.
//
// Producers read `wake_fd` without the interpreter lock while the owner may
// close the socket. A producer announces itself in `senders` before it reads
// the handle; shutting the channel first invalidates the handle and then
// waits until no producer is inside a send, so a handle is never used after
// its socket was closed and the system reused its number.
//
// The counters of open channels are listed process-wide, so that the child
// of fork(), which has none of the parent's producer threads, starts them at
// zero: a producer that was inside a send when the parent forked would
// otherwise hold a shut in the child for ever.
#pragma once

#include <glue/ref.hpp>
#include <tarsk/dravel.hpp>

#include <atomic>
#include <string>

namespace dravel {

using tarsk::dravel::invalid_socket;
using tarsk::dravel::PlatformSocket;
using tarsk::dravel::WakeTarget;

// Sends one wake-up from `fd` to `address`, leaving the errno of a failed
// send in `failure` unless an earlier failure is there already.
void send_and_keep_failure(PlatformSocket fd, const sockaddr_in& address, std::atomic<int>& failure) noexcept;

// Sends the wake-up unless the channel is shut (see send_and_keep_failure).
// Any thread, no GIL. Inlined into the pushes, which it costs a few
// instructions when no channel is open.
[[gnu::always_inline]] inline void send_wakeup(WakeTarget& target, std::atomic<int>& senders,
                                               std::atomic<int>& failure) noexcept {
    senders.fetch_add(1, std::memory_order_seq_cst);
    PlatformSocket fd = std::atomic_ref<PlatformSocket>(target.wake_fd).load(std::memory_order_seq_cst);
    if (fd != invalid_socket) send_and_keep_failure(fd, target.wake_addr, failure);
    senders.fetch_sub(1, std::memory_order_release);
}

// Invalidates the handle and waits for sends in progress; returns the handle
// the channel had (invalid_socket when it had none). Runs without the GIL.
PlatformSocket shut_wake_channel(WakeTarget& target, std::atomic<int>& senders) noexcept;

using WakeKind = tarsk::dravel::WakeChannel;

// An eventfd channel has no destination address: its family stays AF_UNSPEC.
inline bool is_event_channel(const WakeTarget& target) noexcept { return target.wake_addr.sin_family == 0; }

// Sends one wake-up from `fd`: a datagram to `address`, or an eventfd
// increment when `address` is an eventfd channel's. 0, or the errno of the
// failed send.
int send_wake(PlatformSocket fd, const sockaddr_in& address) noexcept;

// Shuts the channel (see shut_wake_channel), then sends one last wake-up
// when `last_wakeup`, and closes an eventfd, which the channel owns (a
// socket belongs to its Python object). Runs without the GIL.
void shut_and_release(WakeTarget& target, std::atomic<int>& senders, bool last_wakeup) noexcept;

// Opens a new eventfd as the channel (non-blocking, closed on exec). The
// channel must be shut. OSError when the system refuses; with the GIL.
void open_event_channel(WakeTarget& target, std::atomic<int>& senders);

// The `wake_channel` texts.
WakeKind wake_kind_of(PyObject* text);
glue::Ref wake_kind_text(WakeKind kind);

// Binds `sock` to (host, 0), takes the address and port the system chose as
// the channel's destination, and then publishes the socket's handle. The
// channel must be shut. With the GIL.
void open_wake_channel(WakeTarget& target, std::atomic<int>& senders, PyObject* sock, PyObject* host);

// The current handle, for the owner of the channel.
PlatformSocket wake_handle(WakeTarget& target) noexcept;

// A second handle of the same socket, owned by the caller, so that a reader
// never receives on a number the system may have given to another socket
// after the owner closed this one. invalid_socket when `fd` is invalid or
// cannot be duplicated.
PlatformSocket duplicate_handle(PlatformSocket fd) noexcept;
void close_handle(PlatformSocket fd) noexcept;

// Sleeps until a datagram arrives on `fd` and consumes it (a longer one
// whole), or until the receive wait limit (below) has passed. Returns false
// when the socket can no longer be read.
bool wait_for_datagram(PlatformSocket fd) noexcept;

// The same for an eventfd: sleeps until it is signalled (taking every
// pending wake-up at once) or the longest sleep has passed.
bool wait_for_event(PlatformSocket fd) noexcept;

// Limits every receive on the socket of `fd` to the longest sleep.
void limit_receive_wait(PlatformSocket fd) noexcept;

// How long a reader sleeps at most before it looks at its queue again on its
// own: a wake-up datagram that could not be sent (the loopback interface
// down, say) must not leave it asleep with records queued.
inline constexpr int longest_sleep_ms = 100;

// With the GIL: logs through the module's `logger` (a warning), once per
// dispatcher, that a producer could not send a wake-up datagram, when
// `failure` holds one; `reported` remembers it was logged. A logger that
// fails is reported as unraisable.
void report_wake_failure(const std::atomic<int>& failure, bool& reported) noexcept;

// fork(): called with the GIL around the system call.
void lock_wake_channels_for_fork() noexcept;
void unlock_wake_channels_in_parent() noexcept;
void reset_wake_senders_in_child() noexcept;

}  // namespace dravel
