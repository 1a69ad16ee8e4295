// The few TCP operations the failure-reason listener needs, over POSIX
// sockets or Winsock 2. Every socket and descriptor is owned by a move-only
// type, so nothing outlives its owner.
#ifndef LYR_PYTHON_HOST_OZK_SOCK_H
#define LYR_PYTHON_HOST_OZK_SOCK_H

#include "host_api.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ozk_sock {

using NATIVE_SOCKET = std::intptr_t;
constexpr NATIVE_SOCKET INVALID_NATIVE_SOCKET = -1;

/// The socket library's start-up and clean-up (WSAStartup / WSACleanup on
/// Windows, nothing elsewhere).
class LYR_HOST_API SOCKET_LIBRARY {
public:
    SOCKET_LIBRARY();
    ~SOCKET_LIBRARY();
    SOCKET_LIBRARY(const SOCKET_LIBRARY&) = delete;
    SOCKET_LIBRARY& operator=(const SOCKET_LIBRARY&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

class LYR_HOST_API TCP_SOCKET {
public:
    TCP_SOCKET() = default;
    explicit TCP_SOCKET(NATIVE_SOCKET native) : native_(native) {}
    TCP_SOCKET(TCP_SOCKET&& other) noexcept : native_(other.release()) {}
    TCP_SOCKET& operator=(TCP_SOCKET&& other) noexcept;
    TCP_SOCKET(const TCP_SOCKET&) = delete;
    TCP_SOCKET& operator=(const TCP_SOCKET&) = delete;
    ~TCP_SOCKET() { close(); }

    bool valid() const { return native_ != INVALID_NATIVE_SOCKET; }
    NATIVE_SOCKET get() const { return native_; }
    NATIVE_SOCKET release();
    void close();

private:
    NATIVE_SOCKET native_ = INVALID_NATIVE_SOCKET;
};

/// Wakes a thread blocked in WATCH_SET::wait() from another thread: a pipe
/// on POSIX, a loopback datagram socket on Windows.
class LYR_HOST_API WAKE_SIGNAL {
public:
    WAKE_SIGNAL();
    ~WAKE_SIGNAL();
    WAKE_SIGNAL(const WAKE_SIGNAL&) = delete;
    WAKE_SIGNAL& operator=(const WAKE_SIGNAL&) = delete;

    /// Makes the signal's ends where the constructor could not: true once
    /// valid, else the system's error number is error().
    bool open();
    bool valid() const;
    int error() const { return error_; }
    void signal();
    /// Takes back every signal not yet seen, so that a signal given for one
    /// wait does not end the next.
    void clear();
    NATIVE_SOCKET readable_end() const { return read_end_; }
    NATIVE_SOCKET writable_end() const { return write_end_; }

private:
    NATIVE_SOCKET read_end_ = INVALID_NATIVE_SOCKET;
    NATIVE_SOCKET write_end_ = INVALID_NATIVE_SOCKET;
    int error_ = 0;
};

/// A TCP listener on address:port (IPv4, address reuse, backlog SOMAXCONN),
/// or an invalid socket when any step fails; `address_in_use`, when given,
/// tells whether the bind failed because another socket has the address,
/// and `error` the system's error number of the step that failed.
LYR_HOST_API TCP_SOCKET listen_on(const char* address, const char* port,
                                  bool* address_in_use = nullptr, int* error = nullptr);
/// A connection already queued on `listener`, without waiting: an invalid
/// socket when none is. The connection does not block either.
LYR_HOST_API TCP_SOCKET accept_queued(const TCP_SOCKET& listener);
/// One receive of at most `capacity` bytes from a socket that does not
/// block: the count, 0 when the peer closed, negative on error;
/// `would_block` tells that nothing has arrived yet.
LYR_HOST_API long receive_now(const TCP_SOCKET& socket, char* buffer, std::size_t capacity,
                              bool& would_block);

/// Sockets that one thread waits on while others add and remove them. A
/// socket may be removed and closed at any time, also while the thread waits:
/// the wait holds no reference that would keep it, or its port, alive.
/// epoll on Linux; select over a copy of the set, woken on every change, on
/// Windows.
class LYR_HOST_API WATCH_SET {
public:
    WATCH_SET();
    ~WATCH_SET();
    WATCH_SET(const WATCH_SET&) = delete;
    WATCH_SET& operator=(const WATCH_SET&) = delete;

    /// Makes what the constructor could not (descriptors may have run out
    /// then): true once valid, else the system's error number is error().
    bool open();
    bool valid() const;
    int error() const { return error_; }
    /// Reports `tag` when `socket` is readable (a listener: a connection is
    /// queued), until it is removed, or until it is closed where no other
    /// descriptor (a forked child's copy, say) shares it.
    void add(NATIVE_SOCKET socket, std::uint64_t tag);
    void add(const TCP_SOCKET& socket, std::uint64_t tag) { add(socket.get(), tag); }
    void remove(NATIVE_SOCKET socket);
    void remove(const TCP_SOCKET& socket) { remove(socket.get()); }
    /// Stops watching `socket` and closes it. Linux forgets a socket with
    /// its last descriptor, so the close alone does, one system call fewer,
    /// unless `maybe_shared` says that a forked child may hold a copy.
    void close_watched(TCP_SOCKET& socket, bool maybe_shared);
    /// Ends a wait under way, or the next one.
    void wake();
    /// Waits until a socket is readable, wake() was called or `timeout_ms`
    /// has passed (-1: no limit); the tags of the readable sockets, perhaps
    /// none.
    std::vector<std::uint64_t> wait(int timeout_ms = -1);
    /// In a forked child: closes what the set is made of, without a word to
    /// anyone (the set is not used there again).
    void close_in_child();

private:
    NATIVE_SOCKET poller_ = INVALID_NATIVE_SOCKET;  // epoll (Linux)
    WAKE_SIGNAL wake_;
    int error_ = 0;
    std::mutex mutex_;                               // the set (Windows)
    std::vector<std::pair<NATIVE_SOCKET, std::uint64_t>> sockets_;
};
LYR_HOST_API void shutdown_send(const TCP_SOCKET& socket);

}  // namespace ozk_sock

#endif
