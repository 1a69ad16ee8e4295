#include "ozk_turn.h"

#include "ozk_fd.h"
#include "ozk_thr.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#if defined(_WIN32)
#  include <windows.h>
#  include <sddl.h>
#else
#  include <poll.h>
#  include <pthread.h>
#  include <sys/socket.h>
#  include <sys/un.h>
#  include <unistd.h>
#  include <cerrno>
#endif

namespace ozk_turn {

namespace {

using clock = std::chrono::steady_clock;

// The turns this thread holds, by name, so that asking again nests.
thread_local std::string held_here;

int milliseconds_until(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Calls the notice once, when the wait has lasted `notice_after`.
struct NOTICE {
    clock::time_point at;
    const std::function<void()>& call;
    bool given = false;
    void check() {
        if (given || clock::now() < at) return;
        given = true;
        if (call) call();
    }
    // The next point at which the waiter must look up from its wait.
    clock::time_point next(clock::time_point deadline) const {
        return given || at > deadline ? deadline : at;
    }
};

#if !defined(_WIN32)

// A forked child must not keep its parent's turn: the atfork handler closes
// the descriptors of the turns held at the fork in the child.
constexpr int HELD_SLOTS = 4;
std::atomic<int> held_descriptors[HELD_SLOTS] = {{-1}, {-1}, {-1}, {-1}};

void close_held_in_child() {
    for (std::atomic<int>& slot : held_descriptors) {
        const int fd = slot.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    held_here.clear();
}

void remember_held(int fd) {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, close_held_in_child) == 0;
    (void)registered;
    for (std::atomic<int>& slot : held_descriptors) {
        int expected = -1;
        if (slot.compare_exchange_strong(expected, fd)) return;
    }
}

void forget_held(int fd) {
    for (std::atomic<int>& slot : held_descriptors) {
        int expected = fd;
        if (slot.compare_exchange_strong(expected, -1)) return;
    }
}

struct ABSTRACT_NAME {
    sockaddr_un address{};
    socklen_t length = 0;
    explicit ABSTRACT_NAME(const char* name) {
        address.sun_family = AF_UNIX;
        // A leading zero byte puts the name in the abstract namespace.
        const std::size_t room = sizeof(address.sun_path) - 1;
        const std::size_t size = std::min(std::strlen(name), room);
        std::memcpy(address.sun_path + 1, name, size);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// The bound, listening socket when the name was free; -1 with `error` set
// otherwise.
int try_to_hold(const ABSTRACT_NAME& name, int& error) {
    const int fd = ozk_fd::off_standard_streams(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::bind(fd, name.get(), name.length) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    error = errno;
    ::close(fd);
    return -1;
}

// Sleeps until the holder lets go or `timeout_ms` has passed. The holder never
// accepts: a connection stays queued on its socket and is reset when that
// socket goes, by close or by the holder's death.
void wait_for_holder(const ABSTRACT_NAME& name, int timeout_ms) {
    const int fd = ozk_fd::off_standard_streams(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
        return;
    }
    if (::connect(fd, name.get(), name.length) == 0) {
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, timeout_ms) < 0 && errno == EINTR) {
        }
    } else {
        // Refused: bound but not yet listening, or just let go. Full backlog:
        // try again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 2)));
    }
    close_quietly(fd);
}

#endif

}  // namespace

MACHINE_TURN::MACHINE_TURN(MACHINE_TURN&& other) noexcept
    : native_(other.native_),
      name_(std::move(other.name_)),
      generation_(other.generation_),
      state_(other.state_),
      error_(other.error_) {
    other.native_ = -1;
    other.state_ = TURN_STATE::UNAVAILABLE;
}

MACHINE_TURN& MACHINE_TURN::operator=(MACHINE_TURN&& other) noexcept {
    if (this != &other) {
        release();
        native_ = other.native_;
        name_ = std::move(other.name_);
        generation_ = other.generation_;
        state_ = other.state_;
        error_ = other.error_;
        other.native_ = -1;
        other.state_ = TURN_STATE::UNAVAILABLE;
    }
    return *this;
}

void MACHINE_TURN::step_out() {
    if (state_ == TURN_STATE::HELD && held_here == name_) held_here.clear();
}

void MACHINE_TURN::step_in() {
    if (state_ == TURN_STATE::HELD) held_here = name_;
}

#if defined(_WIN32)

namespace {

// Every user's process may wait on the mutex and release it: Everyone gets
// SYNCHRONIZE and MUTEX_MODIFY_STATE, nothing more.
HANDLE open_machine_mutex(const std::string& name) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x00100001;;;WD)", 1,
                                                               &descriptor, nullptr))
        attributes.lpSecurityDescriptor = descriptor;
    HANDLE mutex = nullptr;
    for (const char* scope : {"Global\\", "Local\\"}) {
        const std::string full = scope + name;
        mutex = ::CreateMutexA(descriptor ? &attributes : nullptr, FALSE, full.c_str());
        if (!mutex) mutex = ::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, full.c_str());
        if (mutex) break;
    }
    if (descriptor) ::LocalFree(descriptor);
    return mutex;
}

}  // namespace

MACHINE_TURN MACHINE_TURN::take(const char* name, std::chrono::milliseconds limit,
                                std::chrono::milliseconds notice_after,
                                const std::function<void()>& on_long_wait) {
    MACHINE_TURN turn;
    if (held_here == name) {
        turn.state_ = TURN_STATE::NESTED;
        return turn;
    }
    std::string mutex_name = name;
    for (char& c : mutex_name)
        if (c == '\\') c = '/';
    HANDLE mutex = open_machine_mutex(mutex_name);
    if (!mutex) {
        turn.error_ = static_cast<int>(::GetLastError());
        return turn;
    }
    const auto start = clock::now();
    const auto deadline = start + limit;
    NOTICE notice{start + notice_after, on_long_wait};
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(
            mutex, static_cast<DWORD>(milliseconds_until(notice.next(deadline))));
        // An abandoned mutex is ours: its holder died inside its turn.
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
        if (waited != WAIT_TIMEOUT) {
            turn.error_ = static_cast<int>(::GetLastError());
            ::CloseHandle(mutex);
            return turn;
        }
        if (clock::now() >= deadline) {
            ::CloseHandle(mutex);
            turn.state_ = TURN_STATE::TIMED_OUT;
            return turn;
        }
        notice.check();
    }
    turn.native_ = reinterpret_cast<std::intptr_t>(mutex);
    turn.name_ = name;
    turn.state_ = TURN_STATE::HELD;
    held_here = name;
    return turn;
}

std::intptr_t MACHINE_TURN::wanted_signal() const { return -1; }

void MACHINE_TURN::release() {
    if (state_ == TURN_STATE::HELD && native_ != -1) {
        HANDLE mutex = reinterpret_cast<HANDLE>(native_);
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
        if (held_here == name_) held_here.clear();
    }
    native_ = -1;
    state_ = TURN_STATE::UNAVAILABLE;
}

#else

MACHINE_TURN MACHINE_TURN::take(const char* name, std::chrono::milliseconds limit,
                                std::chrono::milliseconds notice_after,
                                const std::function<void()>& on_long_wait) {
    MACHINE_TURN turn;
    if (held_here == name) {
        turn.state_ = TURN_STATE::NESTED;
        return turn;
    }
    const ABSTRACT_NAME address(name);
    const auto start = clock::now();
    const auto deadline = start + limit;
    NOTICE notice{start + notice_after, on_long_wait};
    for (;;) {
        int error = 0;
        const int fd = try_to_hold(address, error);
        if (fd >= 0) {
            turn.native_ = fd;
            turn.name_ = name;
            turn.generation_ = thr_fork_generation();
            turn.state_ = TURN_STATE::HELD;
            remember_held(fd);
            held_here = name;
            return turn;
        }
        if (error != EADDRINUSE) {  // no socket to hold it with (no descriptor, say)
            turn.error_ = error;
            return turn;
        }
        if (clock::now() >= deadline) {
            turn.state_ = TURN_STATE::TIMED_OUT;
            return turn;
        }
        notice.check();
        wait_for_holder(address, std::max(1, milliseconds_until(notice.next(deadline))));
    }
}

void MACHINE_TURN::release() {
    // In a forked child the atfork handler has closed the descriptor already,
    // and its number may belong to something else by now.
    if (state_ == TURN_STATE::HELD && native_ >= 0 && generation_ == thr_fork_generation()) {
        forget_held(static_cast<int>(native_));
        ::close(static_cast<int>(native_));
        if (held_here == name_) held_here.clear();
    }
    native_ = -1;
    state_ = TURN_STATE::UNAVAILABLE;
}

// The holder's socket listens and never accepts, so every waiter's
// connection stays queued on it: readable from the first waiter on.
std::intptr_t MACHINE_TURN::wanted_signal() const {
    return state_ == TURN_STATE::HELD && generation_ == thr_fork_generation() ? native_ : -1;
}

#endif

}  // namespace ozk_turn
