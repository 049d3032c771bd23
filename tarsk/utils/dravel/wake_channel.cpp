/*
 * Runs the wake-up channel: it opens the channel over a bound UDP socket or a Linux eventfd, sends
 * wake-ups from producers, shuts the channel against concurrent senders, and provides the reader's
 * waits, each capped at `longest_sleep_ms`. Both open functions write `wake_addr` first and
 * publish the handle last with a sequentially consistent store. Shutting swaps the handle out and
 * yields until the channel's senders counter drops to zero. A mutex-guarded set of sender counters
 * lets the fork hooks zero them in the child. A failed send keeps its first errno, which the
 * reader logs once through the module logger.
 */
#include "wake_channel.hpp"

#include "module_state.hpp"

#include <glue/convert.hpp>
#include <glue/errors.hpp>
#include <glue/methods.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#include <sys/time.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace dravel {
namespace {

constexpr char wake_byte = 1;

// The sender counters of the open channels.
std::mutex channels_mutex;
// Holds one pointer per open channel, inserted when a channel opens and erased when it is shut;
// the fork hooks are its only readers.
std::unordered_set<std::atomic<int>*> open_channels;

void list_channel(std::atomic<int>& senders) {
    std::lock_guard lock(channels_mutex);
    open_channels.insert(&senders);
}

void unlist_channel(std::atomic<int>& senders) noexcept {
    std::lock_guard lock(channels_mutex);
    open_channels.erase(&senders);
}

// `wake_fd` is a plain field; the atomic_ref makes the owner's swaps and the producers' lock-free
// reads atomic.
std::atomic_ref<PlatformSocket> handle_of(WakeTarget& target) noexcept {
    return std::atomic_ref<PlatformSocket>(target.wake_fd);
}

// `(host, port) = sock.getsockname()`, with the interpreter's unpacking texts.
std::pair<glue::Ref, glue::Ref> unpack_pair(PyObject* value) {
    // An AF_INET socket's getsockname gives an exact (host, port) tuple, which takes this path;
    // any other iterable is unpacked item by item below.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2)
        return {glue::Ref::borrow(PyTuple_GET_ITEM(value, 0)), glue::Ref::borrow(PyTuple_GET_ITEM(value, 1))};
    glue::Ref iterator = glue::check(PyObject_GetIter(value));
    glue::Ref items[2];
    // With one item the loop stops at count 1 and raises "need more than 1 value to unpack"; with
    // none, "need more than 0 values to unpack".
    for (Py_ssize_t count = 0; count < 2; ++count) {
        items[count] = glue::Ref::steal(PyIter_Next(iterator.get()));
        if (items[count]) continue;
        if (PyErr_Occurred()) throw glue::error_already_set();
        glue::raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count,
                           count == 1 ? "" : "s");
    }
    // A third item raises "too many values to unpack (expected 2)", while an error from the
    // iterator itself propagates unchanged.
    glue::Ref extra = glue::Ref::steal(PyIter_Next(iterator.get()));
    if (extra) glue::raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    if (PyErr_Occurred()) throw glue::error_already_set();
    return {items[0], items[1]};
}

std::uint16_t to_port(PyObject* port) {
    // 65535 passes, while 65536 raises OverflowError before the narrowing cast.
    std::uint64_t value = glue::to_unsigned64(port, "uint16_t");
    if (value > UINT16_MAX) glue::raise(PyExc_OverflowError, "value too large to convert to uint16_t");
    return static_cast<std::uint16_t>(value);
}

PlatformSocket to_handle(PyObject* fileno) {
    std::uint64_t value = glue::to_unsigned64(fileno, "PLATFORM_SOCKET");
    if (value > static_cast<std::uint64_t>(INT32_MAX))
        glue::raise(PyExc_OverflowError, "value too large to convert to PLATFORM_SOCKET");
    return static_cast<PlatformSocket>(value);
}

sockaddr_in bound_address(PyObject* sock) {
    // The address is always built as IPv4; the host text is encoded to bytes and parsed by
    // inet_pton below.
    glue::Ref name = glue::call_method(sock, "getsockname");
    auto [host, port] = unpack_pair(name.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to_port(port.get()));
    glue::Ref encoded = glue::call_method(host.get(), "encode");
    const char* text = PyBytes_AsString(encoded.get());
    if (text == nullptr) throw glue::error_already_set();
    // An address that does not parse leaves the destination at 0.0.0.0.
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

}  // namespace

// A zero family marks an eventfd, which gets an 8-byte increment of 1; otherwise one byte goes to
// `address`. Interrupted calls are retried, and any other failure returns its errno.
int send_wake(PlatformSocket fd, const sockaddr_in& address) noexcept {
    constexpr std::uint64_t increment = 1;
    for (;;) {
        ssize_t sent = address.sin_family == 0
                           ? write(fd, &increment, sizeof increment)
                           : sendto(fd, &wake_byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void shut_and_release(WakeTarget& target, std::atomic<int>& senders, bool last_wakeup) noexcept {
    // The address is copied before the shut and decides both the last wake-up and whether to
    // close, so both act on the channel that was open.
    sockaddr_in address = target.wake_addr;
    PlatformSocket fd = shut_wake_channel(target, senders);
    if (fd == invalid_socket) return;
    // This is sent after every producer has left, so a reader sleeping on its duplicated handle
    // returns promptly instead of waiting out its sleep.
    if (last_wakeup) send_wake(fd, address);
    if (address.sin_family == 0) close(fd);
}

void open_event_channel(WakeTarget& target, std::atomic<int>& senders) {
#if defined(__linux__)
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    errno = ENOSYS;  // eventfd is Linux's
    int fd = -1;
#endif
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw glue::error_already_set();
    }
    // The zeroed address, family 0, is what marks the channel as an eventfd to `send_wake` and
    // `is_event_channel`.
    target.wake_addr = sockaddr_in{};
    // The counter is listed before the handle is published, so the fork reset covers any producer
    // that can see the handle.
    list_channel(senders);
    handle_of(target).store(fd, std::memory_order_seq_cst);
}

WakeKind wake_kind_of(PyObject* text) {
    if (!PyUnicode_Check(text)) glue::raise(PyExc_TypeError, "wake_channel must be a str");
    if (PyUnicode_CompareWithASCIIString(text, "udp") == 0) return WakeKind::udp;
    if (PyUnicode_CompareWithASCIIString(text, "eventfd") == 0) return WakeKind::eventfd;
    glue::raise(PyExc_ValueError, "wake_channel must be 'udp' or 'eventfd'");
}

glue::Ref wake_kind_text(WakeKind kind) { return glue::str(kind == WakeKind::eventfd ? "eventfd" : "udp"); }

// The relaxed load skips the compare-exchange once a failure is kept; the exchange from 0 means
// that when two producers fail at once, only one errno is stored.
void send_and_keep_failure(PlatformSocket fd, const sockaddr_in& address, std::atomic<int>& failure) noexcept {
    int error = send_wake(fd, address);
    if (error == 0 || failure.load(std::memory_order_relaxed) != 0) return;
    int none = 0;
    failure.compare_exchange_strong(none, error, std::memory_order_relaxed);
}

// `reported` is a plain bool, so calls must not overlap; the reader makes them holding the GIL.
// With the constant at 100 the text ends "looks at its queue every 100 ms instead".
void report_wake_failure(const std::atomic<int>& failure, bool& reported) noexcept {
    int error = failure.load(std::memory_order_relaxed);
    if (error == 0 || reported) return;
    reported = true;
    std::string text = std::string("a wake-up datagram could not be sent (") + std::strerror(error) +
                       "); the reader looks at its queue every " + std::to_string(longest_sleep_ms) +
                       " ms instead";
    // A failing logger must not throw out of this noexcept function, so its Python error becomes
    // an unraisable report.
    try {
        glue::Ref logger = module_global(module_state().logger);
        glue::Ref message = glue::str(text.c_str());
        glue::call_method(logger.get(), "warn", message.get());
    } catch (const glue::error_already_set&) {
        glue::report_unraisable("tarsk.utils.dravel.dravel.logger");
    }
}

// A store-then-load handshake on each side. The producer stores its count
// and then loads the handle; the closer stores the invalid handle and then
// loads the count. With both pairs sequentially consistent, at least one side
// sees the other's store: either the producer sees the invalid handle and
// sends nothing, or the closer sees the producer counted and waits for its
// send. With acquire loads both could read the old values, and a send could
// follow the socket's close.
PlatformSocket shut_wake_channel(WakeTarget& target, std::atomic<int>& senders) noexcept {
    PlatformSocket fd = handle_of(target).exchange(invalid_socket, std::memory_order_seq_cst);
    while (senders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    unlist_channel(senders);
    return fd;
}

void open_wake_channel(WakeTarget& target, std::atomic<int>& senders, PyObject* sock, PyObject* host) {
    // Port 0 lets the system pick a free port, which `bound_address` then reads back after the
    // bind.
    glue::Ref address = glue::check(Py_BuildValue("(Oi)", host, 0));
    glue::call_method(sock, "bind", address.get());
    target.wake_addr = bound_address(sock);
    glue::Ref fileno = glue::call_method(sock, "fileno");
    PlatformSocket fd = to_handle(fileno.get());
    list_channel(senders);
    // Published last: a producer that sees the handle also sees the address.
    handle_of(target).store(fd, std::memory_order_seq_cst);
}

PlatformSocket wake_handle(WakeTarget& target) noexcept {
    return handle_of(target).load(std::memory_order_seq_cst);
}

PlatformSocket duplicate_handle(PlatformSocket fd) noexcept {
    if (fd == invalid_socket) return invalid_socket;
    // The copy has its own descriptor number, which the caller must close with `close_handle`.
    PlatformSocket copy = dup(fd);
    return copy < 0 ? invalid_socket : copy;
}

void close_handle(PlatformSocket fd) noexcept {
    if (fd != invalid_socket) close(fd);
}

bool wait_for_datagram(PlatformSocket fd) noexcept {
    char byte;
    ssize_t received = recv(fd, &byte, 1, 0);
    // EAGAIN and EWOULDBLOCK arise when the SO_RCVTIMEO limit expires; like EINTR they count as a
    // normal wake, so the reader looks at its queue again.
    return received >= 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool wait_for_event(PlatformSocket fd) noexcept {
    pollfd watched{fd, POLLIN, 0};
    // A return of 0 means the timeout expired, which is treated as a wake.
    int ready = poll(&watched, 1, longest_sleep_ms);
    if (ready < 0) return errno == EINTR;
    std::uint64_t count;
    // The read resets the eventfd counter to zero; EAGAIN means another reader already drained it
    // and is not an error.
    if (ready > 0 && read(fd, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) return false;
    return true;
}

void limit_receive_wait(PlatformSocket fd) noexcept {
    // With 100 ms this gives 0 seconds and 100000 microseconds.
    timeval limit{longest_sleep_ms / 1000, (longest_sleep_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The mutex is held across fork(), so the child inherits the set in a consistent state; afterwards
// each side releases it.
void lock_wake_channels_for_fork() noexcept { channels_mutex.lock(); }

void unlock_wake_channels_in_parent() noexcept { channels_mutex.unlock(); }

void reset_wake_senders_in_child() noexcept {
    // In the child no producer is inside a send, so zeroing lets a later shut stop waiting on
    // counts left over from the parent.
    for (std::atomic<int>* senders : open_channels) senders->store(0);
    channels_mutex.unlock();
}

}  // namespace dravel
