/*
 * Lets one thread wait on a changing set of TCP sockets while other threads add sockets, remove
 * them or wake it. listen_on makes the listener, a WATCH_SET reports by tag which sockets are
 * readable, accept_queued then takes a waiting connection, and receive_now reads from it without
 * blocking. The set includes the read end of a WAKE_SIGNAL among what it waits on, so one byte
 * sent from another thread ends the wait. On Windows the set is a vector under a mutex that each
 * wait copies for select; elsewhere the kernel's epoll instance holds it and the mutex is unused.
 * Failures come back as invalid sockets or false with an error number, not as exceptions.
 */
#include "ozk_sock.h"
#include "ozk_fd.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <fcntl.h>
#  include <netdb.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/epoll.h>
#  include <sys/socket.h>
#  include <sys/types.h>
#  include <unistd.h>
#  include <cerrno>
#endif

#include <cstring>
#include <memory>

namespace ozk_sock {

namespace {

// Ignores the invalid value, so that moved-from sockets and ends that were never made can be
// passed without a check.
void close_native(NATIVE_SOCKET native) {
    if (native == INVALID_NATIVE_SOCKET) return;
#if defined(_WIN32)
    ::closesocket(static_cast<::SOCKET>(native));
#else
    ::close(static_cast<int>(native));
#endif
}

struct ADDRINFO_DELETER {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using ADDRINFO_LIST = std::unique_ptr<addrinfo, ADDRINFO_DELETER>;

}  // namespace

#if defined(_WIN32)
SOCKET_LIBRARY::SOCKET_LIBRARY() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
// WSACleanup must balance a successful WSAStartup, so a failed start is not undone.
SOCKET_LIBRARY::~SOCKET_LIBRARY() {
    if (ok_) ::WSACleanup();
}
#else
SOCKET_LIBRARY::SOCKET_LIBRARY() : ok_(true) {}
SOCKET_LIBRARY::~SOCKET_LIBRARY() = default;
#endif

// The socket held so far is closed before the other's is taken over. Without the self-check,
// assigning a socket to itself would close it.
TCP_SOCKET& TCP_SOCKET::operator=(TCP_SOCKET&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.release();
    }
    return *this;
}

// Hands the descriptor to the caller, who must close it from now on; this object's destructor then
// finds nothing to close.
NATIVE_SOCKET TCP_SOCKET::release() {
    NATIVE_SOCKET native = native_;
    native_ = INVALID_NATIVE_SOCKET;
    return native;
}

// Releasing first leaves the object invalid, so a second close, or the destructor after a close,
// does nothing and cannot hit a descriptor number that was reused meanwhile.
void TCP_SOCKET::close() { close_native(release()); }

// A failure here is only recorded in error_; calling open() later tries again.
WAKE_SIGNAL::WAKE_SIGNAL() { open(); }

#if defined(_WIN32)
bool WAKE_SIGNAL::open() {
    if (valid()) return true;
    ::SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (receiver == INVALID_SOCKET) {
        error_ = ::WSAGetLastError();
        return false;
    }
    // The port stays 0, so bind picks a free one. getsockname writes the picked port back into the
    // same address, which the sender connects to below; a connected sender can then use plain
    // send.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error_ = ::WSAGetLastError();
        ::closesocket(receiver);
        return false;
    }
    ::SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sender == INVALID_SOCKET ||
        ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error_ = ::WSAGetLastError();
        if (sender != INVALID_SOCKET) ::closesocket(sender);
        ::closesocket(receiver);
        return false;
    }
    // The members are set only once both ends work, so a failed open leaves the signal as it was
    // and can be repeated.
    read_end_ = static_cast<NATIVE_SOCKET>(receiver);
    write_end_ = static_cast<NATIVE_SOCKET>(sender);
    return true;
}
void WAKE_SIGNAL::signal() {
    if (write_end_ != INVALID_NATIVE_SOCKET) ::send(static_cast<::SOCKET>(write_end_), "w", 1, 0);
}
#else
bool WAKE_SIGNAL::open() {
    if (valid()) return true;
    int ends[2];
    // Non-blocking on both ends: signal() must not hang on a full pipe, and the read loop in
    // clear() ends when the pipe is empty instead of waiting for the next byte.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = errno;
        return false;
    }
    const int read_end = ozk_fd::off_standard_streams(ends[0]);
    const int write_end = ozk_fd::off_standard_streams(ends[1]);
    if (read_end < 0 || write_end < 0) {
        // Read before the closes below, which may change errno.
        error_ = errno;
        close_native(read_end);
        close_native(write_end);
        return false;
    }
    read_end_ = read_end;
    write_end_ = write_end;
    return true;
}
void WAKE_SIGNAL::signal() {
    if (write_end_ == INVALID_NATIVE_SOCKET) return;
    const char byte = 'w';
    // A full pipe already wakes the reader; nothing to retry.
    [[maybe_unused]] ssize_t written = ::write(static_cast<int>(write_end_), &byte, 1);
}
#endif

#if defined(_WIN32)
// The receiving socket blocks, so each datagram is taken only after a select with zero timeout has
// seen one. Three signals given since the last clear take three rounds, and the fourth select ends
// the loop.
void WAKE_SIGNAL::clear() {
    if (read_end_ == INVALID_NATIVE_SOCKET) return;
    const ::SOCKET end = static_cast<::SOCKET>(read_end_);
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(end, &readable);
        timeval none{0, 0};
        if (::select(0, &readable, nullptr, nullptr, &none) <= 0) return;
        char byte;
        if (::recv(end, &byte, 1, 0) <= 0) return;
    }
}
#else
// Reads up to 64 bytes at a time until the pipe is empty: 100 pending signals take reads of 64 and
// 36 bytes, and a third that fails at once and ends the loop.
void WAKE_SIGNAL::clear() {
    if (read_end_ == INVALID_NATIVE_SOCKET) return;
    char bytes[64];
    while (::read(static_cast<int>(read_end_), bytes, sizeof(bytes)) > 0) {
    }
}
#endif

WAKE_SIGNAL::~WAKE_SIGNAL() {
    close_native(read_end_);
    close_native(write_end_);
}

// Testing one end is enough, because open() sets both together.
bool WAKE_SIGNAL::valid() const { return read_end_ != INVALID_NATIVE_SOCKET; }

namespace {

// Looks at the last error, so it must run right after the failed call, before anything that could
// replace that error.
bool bind_failed_in_use() {
#if defined(_WIN32)
    return ::WSAGetLastError() == WSAEADDRINUSE;
#else
    return errno == EADDRINUSE;
#endif
}

}  // namespace

namespace {

int last_socket_error() {
#if defined(_WIN32)
    return ::WSAGetLastError();
#else
    return errno;
#endif
}

}  // namespace

TCP_SOCKET listen_on(const char* address, const char* port, bool* address_in_use, int* error) {
    if (address_in_use) *address_in_use = false;
    int ignored = 0;
    // Binds to the caller's variable or to a throwaway one, so that each step below can record its
    // error without a null check.
    int& failure = error ? *error : ignored;
    failure = 0;
    addrinfo hints{};
    // With a null address, AI_PASSIVE gives the wildcard address, so the listener accepts on every
    // local interface; with an address given it has no effect.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw_list = nullptr;
    const int resolved = ::getaddrinfo(address, port, &hints, &raw_list);
    if (resolved != 0 || !raw_list) {
#if defined(EAI_SYSTEM)
        // getaddrinfo has its own error codes, which are not errno values. Only EAI_SYSTEM leaves
        // the reason in errno; the others are mapped, so an unknown host name, for example, gives
        // EINVAL.
        failure = resolved == EAI_SYSTEM ? errno : resolved == EAI_MEMORY ? ENOMEM : EINVAL;
#else
        failure = resolved;
#endif
        return TCP_SOCKET();
    }
    ADDRINFO_LIST list(raw_list);

#if defined(_WIN32)
    TCP_SOCKET listener(static_cast<NATIVE_SOCKET>(
        ::socket(list->ai_family, list->ai_socktype, list->ai_protocol)));
    if (static_cast<::SOCKET>(listener.get()) == INVALID_SOCKET) {
        failure = last_socket_error();
        listener.release();
        return TCP_SOCKET();
    }
    const char* option_value = "\x01\x00\x00\x00";
    const int option_length = sizeof(int);
#else
    TCP_SOCKET listener(ozk_fd::off_standard_streams(
        ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol)));
    if (!listener.valid()) {
        failure = last_socket_error();
        return TCP_SOCKET();
    }
    const int one = 1;
    const void* option_value = &one;
    const socklen_t option_length = sizeof(one);
#endif
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR,
                     static_cast<const char*>(option_value), option_length) != 0) {
        failure = last_socket_error();
        return TCP_SOCKET();
    }
    // Linux refuses a port that another socket listens on, even with address
    // reuse, at bind (or at listen when neither listened yet). Windows lets
    // address reuse take over such a port, so there nothing is reported.
    if (::bind(listener.get(), list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        // Both reads of the error come before the return, where the listener's destructor closes
        // the socket and may change it.
        failure = last_socket_error();
        if (address_in_use) *address_in_use = bind_failed_in_use();
        return TCP_SOCKET();
    }
    return listener;
}

TCP_SOCKET accept_queued(const TCP_SOCKET& listener) {
#if defined(_WIN32)
    const ::SOCKET native = static_cast<::SOCKET>(listener.get());
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native, &readable);
    timeval none{0, 0};
    if (::select(0, &readable, nullptr, nullptr, &none) <= 0) return TCP_SOCKET();
    ::SOCKET connection = ::accept(native, nullptr, nullptr);
    if (connection == INVALID_SOCKET) return TCP_SOCKET();
    // Makes the connection non-blocking, which receive_now relies on here, as its recv has no
    // per-call flag for that.
    u_long on = 1;
    ::ioctlsocket(connection, FIONBIO, &on);
    return TCP_SOCKET(static_cast<NATIVE_SOCKET>(connection));
#else
    // The listener itself blocks: ask first whether anything is queued.
    pollfd entry{static_cast<int>(listener.get()), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0 || !(entry.revents & POLLIN)) return TCP_SOCKET();
    for (;;) {
        const int connection = ::accept4(static_cast<int>(listener.get()), nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A signal handler that interrupts the accept is no failure, so the call is repeated; any
        // other error gives an invalid socket.
        if (connection < 0 && errno == EINTR) continue;
        return connection < 0 ? TCP_SOCKET()
                              : TCP_SOCKET(ozk_fd::off_standard_streams(connection));
    }
#endif
}

// A negative count with would_block false is a real error; with would_block true the connection is
// still good and the caller can try again later.
long receive_now(const TCP_SOCKET& socket, char* buffer, std::size_t capacity, bool& would_block) {
    would_block = false;
#if defined(_WIN32)
    const int count = ::recv(static_cast<::SOCKET>(socket.get()), buffer, static_cast<int>(capacity), 0);
    if (count < 0) would_block = ::WSAGetLastError() == WSAEWOULDBLOCK;
    return count;
#else
    for (;;) {
        // MSG_DONTWAIT keeps this one call from blocking whatever mode the socket is in.
        const ssize_t count = ::recv(static_cast<int>(socket.get()), buffer, capacity, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) would_block = errno == EAGAIN || errno == EWOULDBLOCK;
        return static_cast<long>(count);
    }
#endif
}

// Closes only the sending direction: the peer reads end of stream after the data already sent,
// while this side can still receive.
void shutdown_send(const TCP_SOCKET& socket) {
#if defined(_WIN32)
    ::shutdown(static_cast<::SOCKET>(socket.get()), SD_SEND);
#else
    ::shutdown(static_cast<int>(socket.get()), SHUT_WR);
#endif
}

#if defined(_WIN32)
WATCH_SET::WATCH_SET() { open(); }
WATCH_SET::~WATCH_SET() = default;
bool WATCH_SET::valid() const { return wake_.valid(); }

bool WATCH_SET::open() {
    if (wake_.open()) return true;
    error_ = wake_.error();
    return false;
}

// The set changes before the signal is given. The other way round, the waiting thread could wake,
// copy the old set and go back to sleep without the new socket.
void WATCH_SET::add(NATIVE_SOCKET socket, std::uint64_t tag) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.emplace_back(socket, tag);
    }
    wake_.signal();
}

void WATCH_SET::remove(NATIVE_SOCKET socket) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = sockets_.begin(); it != sockets_.end(); ++it)
            if (it->first == socket) {
                sockets_.erase(it);
                break;
            }
    }
    wake_.signal();
}

// Waits on a copy, so that add() and remove() are not held up by the mutex during the select. A
// socket removed after the copy was taken can therefore still have its tag returned once.
std::vector<std::uint64_t> WATCH_SET::wait(int timeout_ms) {
    std::vector<std::pair<NATIVE_SOCKET, std::uint64_t>> watched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watched = sockets_;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<::SOCKET>(wake_.readable_end()), &readable);
    for (const auto& entry : watched) FD_SET(static_cast<::SOCKET>(entry.first), &readable);
    std::vector<std::uint64_t> tags;
    // A socket closed while select waits ends the wait with an error; the
    // caller just waits again over the new set.
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit) <= 0)
        return tags;
    if (FD_ISSET(static_cast<::SOCKET>(wake_.readable_end()), &readable)) wake_.clear();
    for (const auto& entry : watched)
        if (FD_ISSET(static_cast<::SOCKET>(entry.first), &readable)) tags.push_back(entry.second);
    return tags;
}

void WATCH_SET::close_in_child() {}

// Removal comes first because it finds the entry by the socket's value, which close() resets.
void WATCH_SET::close_watched(TCP_SOCKET& socket, bool) {
    remove(socket);
    socket.close();
}
#else
WATCH_SET::WATCH_SET() { open(); }

// The wake signal first, so that the poller, once made, watches it at once.
bool WATCH_SET::open() {
    if (valid()) return true;
    if (!wake_.open()) {
        error_ = wake_.error();
        return false;
    }
    poller_ = ozk_fd::off_standard_streams(::epoll_create1(EPOLL_CLOEXEC));
    if (poller_ < 0) {
        error_ = errno;
        poller_ = INVALID_NATIVE_SOCKET;
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // The all-ones tag marks the wake signal. wait() swallows it, so a caller must not add a
    // socket under that tag.
    event.data.u64 = ~std::uint64_t(0);
    ::epoll_ctl(static_cast<int>(poller_), EPOLL_CTL_ADD, static_cast<int>(wake_.readable_end()),
                &event);
    return true;
}

WATCH_SET::~WATCH_SET() { close_native(poller_); }

bool WATCH_SET::valid() const { return poller_ >= 0 && wake_.valid(); }

void WATCH_SET::add(NATIVE_SOCKET socket, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(static_cast<int>(poller_), EPOLL_CTL_ADD, static_cast<int>(socket), &event);
}

// Needs a descriptor that is still open, so it has to come before the close.
void WATCH_SET::remove(NATIVE_SOCKET socket) {
    ::epoll_ctl(static_cast<int>(poller_), EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

// Takes at most 8 events a call. The watches are level-triggered, so further ready sockets, and
// those whose data was not read, are reported by a later call. A failed or interrupted wait gives
// -1, the loop does not run, and the result is empty as after a timeout.
std::vector<std::uint64_t> WATCH_SET::wait(int timeout_ms) {
    epoll_event events[8];
    std::vector<std::uint64_t> tags;
    const int count = ::epoll_wait(static_cast<int>(poller_), events, 8, timeout_ms);
    for (int i = 0; i < count; ++i) {
        // epoll_event is packed on x86-64: its data is read by value, never
        // bound to a reference at a misaligned address.
        const std::uint64_t tag = events[i].data.u64;
        if (tag == ~std::uint64_t(0))
            wake_.clear();
        else
            tags.push_back(tag);
    }
    return tags;
}

// A forked child shares the parent's epoll instance, so removing sockets there would also stop the
// parent's watch; closing the child's own descriptors leaves it alone. The members keep their old
// numbers.
void WATCH_SET::close_in_child() {
    for (NATIVE_SOCKET native : {poller_, wake_.readable_end(), wake_.writable_end()})
        if (native >= 0) ::close(static_cast<int>(native));
}

void WATCH_SET::close_watched(TCP_SOCKET& socket, bool maybe_shared) {
    // While a child holds a copy, closing this descriptor does not end the watch: epoll would go
    // on reporting the tag, and the closed number could no longer be used to remove it.
    if (maybe_shared) remove(socket);
    socket.close();
}
#endif

// The byte stays queued until a wait clears it, so a wake given while no thread waits is not lost.
void WATCH_SET::wake() { wake_.signal(); }

}  // namespace ozk_sock
