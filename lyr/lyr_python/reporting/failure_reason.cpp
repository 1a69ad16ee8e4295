#include "reporting/failure_reason.h"

#include "core/internal_error.h"
#include "host/lyr_common.h"
#include "reporting/messages.h"

#include <cstring>
#include <memory>
#include <vector>

#if !defined(_WIN32)
#  include <pthread.h>
#  include <unistd.h>
#endif

namespace lyr_python {

namespace {

using clock = std::chrono::steady_clock;
using STATE = FAILURE_REASON_HANDLE::STATE;
using REQUEST = FAILURE_REASON_HANDLE::REQUEST;

void set_state(FAILURE_REASON_HANDLE& handle, STATE state) {
    {
        std::lock_guard<std::mutex> lock(handle.mutex);
        handle.state = state;
    }
    handle.state_changed.notify_all();
}

REQUEST read_request(FAILURE_REASON_HANDLE& handle, clock::time_point& deadline) {
    std::lock_guard<std::mutex> lock(handle.mutex);
    deadline = handle.drain_deadline;
    return handle.request;
}

int milliseconds_until(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `socket` is readable. Before any request it waits without limit
// but wakes for one; once draining, it waits only until the drain deadline.
// False when the listener is to end without reading.
bool wait_until_readable(FAILURE_REASON_HANDLE& handle, const ozk_sock::TCP_SOCKET& socket,
                         bool& draining, clock::time_point& deadline) {
    using ozk_sock::WAIT_RESULT;
    for (;;) {
        const WAIT_RESULT result = draining
                                       ? ozk_sock::wait_readable(socket, nullptr,
                                                                 milliseconds_until(deadline))
                                       : ozk_sock::wait_readable(socket, handle.wake, -1);
        if (result == WAIT_RESULT::READABLE) return true;
        if (result != WAIT_RESULT::WOKEN) return false;
        const REQUEST request = read_request(handle, deadline);
        if (request == REQUEST::STOP) return false;
        if (request == REQUEST::DRAIN) draining = true;
    }
}

// Waits for a connection. A failed call's drain takes only a connection that
// is already queued: the script has returned, so nothing new will come.
bool wait_for_connection(FAILURE_REASON_HANDLE& handle, const ozk_sock::TCP_SOCKET& listener,
                         bool& draining, clock::time_point& deadline) {
    using ozk_sock::WAIT_RESULT;
    const WAIT_RESULT result = ozk_sock::wait_readable(listener, handle.wake, -1);
    if (result == WAIT_RESULT::READABLE) return true;
    if (result != WAIT_RESULT::WOKEN || read_request(handle, deadline) != REQUEST::DRAIN)
        return false;
    draining = true;
    return ozk_sock::wait_readable(listener, nullptr, 0) == WAIT_RESULT::READABLE;
}

void receive_reasons(FAILURE_REASON_HANDLE& handle, const ozk_sock::TCP_SOCKET& connection) {
    std::vector<char> buffer(REASON_RECEIVE_LIMIT + 1, '\0');
    const long count = ozk_sock::receive_once(connection, buffer.data(), REASON_RECEIVE_LIMIT);
    if (count > 0) {
        handle.reasons.assign(buffer.data(), static_cast<std::size_t>(count));
        handle.received = true;
    }
}

void request(FAILURE_REASON_HANDLE& handle, REQUEST what) {
    {
        std::lock_guard<std::mutex> lock(handle.mutex);
        handle.request = what;
        handle.drain_deadline = clock::now() + REASON_DRAIN_LIMIT;
    }
    handle.wake->signal();
}

void post_failure(const FAILURE_REASON_HANDLE& handle, const std::string& function_name,
                  const std::string& file_name) {
    post_message(function_name.empty() ? new_execution_failure_file_msg(file_name)
                                       : new_execution_failure_msg(function_name, file_name));
    if (!handle.received || handle.reasons.empty()) return;
    const std::vector<std::string> pieces = LYR_COMMON::split_string(
        handle.reasons, REASON_SEPARATOR, true, false, 4294967295u, {}, "", true);
    for (const std::string& piece : pieces)
        post_message(new_execution_failure_reason_msg(std::string(piece.c_str())));
}

void print_wait_notice() {
    LYR_COMMON_MSG::print_msg(LYR_MSG_INFO, 0,
                              "waiting for another program's call on %s:%s to end (at most %d s)",
                              REASON_ADDRESS, REASON_PORT,
                              static_cast<int>(REASON_TURN_LIMIT.count() / 1000));
}

// The process's one listener thread. It parks between calls and serves one
// window at a time; it is made at the first window, and again in a forked
// child, which has none of its parent's threads.
class LISTENER_SERVICE {
public:
    LISTENER_SERVICE() : generation_(thr_fork_generation()) {}
    ~LISTENER_SERVICE() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quitting_ = true;
        }
        wanted_.notify_all();
        thread_.reset();  // joins
    }

    std::uint64_t generation() const { return generation_; }

    // Hands `handle` to the thread. False when the thread is serving a window
    // already (a call made from inside a call) or cannot be started.
    bool open(FAILURE_REASON_HANDLE& handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (serving_ || pending_ || !wake_.valid()) return false;
        if (!thread_) {
            thread_ = std::make_unique<THR_SERVICE_THREAD>([this] { run(); }, "lyr-reasons");
            if (!thread_->started()) {
                thread_.reset();
                return false;
            }
        }
        wake_.clear();  // what the last window was sent after it ended
        handle.wake = &wake_;
        pending_ = &handle;
        wanted_.notify_all();
        return true;
    }

    // In a forked child: the descriptors the parent's thread used, which no
    // one of the child will close.
    void close_descriptors_in_child() {
#if !defined(_WIN32)
        for (ozk_sock::NATIVE_SOCKET end : {wake_.readable_end(), wake_.writable_end()})
            if (end != ozk_sock::INVALID_NATIVE_SOCKET) ::close(static_cast<int>(end));
        for (FAILURE_REASON_HANDLE* handle : {serving_, pending_}) {
            if (!handle) continue;
            const ozk_sock::NATIVE_SOCKET listening = handle->listening.load();
            if (listening != ozk_sock::INVALID_NATIVE_SOCKET) ::close(static_cast<int>(listening));
        }
#endif
    }

    std::mutex& mutex() { return mutex_; }

private:
    void run() {
        ozk_sock::SOCKET_LIBRARY library;  // for the thread's life
        for (;;) {
            FAILURE_REASON_HANDLE* handle = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wanted_.wait(lock, [this] { return quitting_ || pending_; });
                if (quitting_) return;
                handle = serving_ = pending_;
                pending_ = nullptr;
            }
            if (library.ok()) reason_listener_thread(handle);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                serving_ = nullptr;
            }
            set_state(*handle, STATE::ENDED);  // the handle may go from here on
        }
    }

    const std::uint64_t generation_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    bool quitting_ = false;
    FAILURE_REASON_HANDLE* pending_ = nullptr;
    FAILURE_REASON_HANDLE* serving_ = nullptr;
    ozk_sock::WAKE_SIGNAL wake_;
    std::unique_ptr<THR_SERVICE_THREAD> thread_;
};

// The service of this process, replaced in a forked child (the parent's is
// left as it is there: its mutex and thread belong to the parent). Stopped
// and joined when the library is unloaded or the process exits.
std::mutex service_mutex;
LISTENER_SERVICE* current_service = nullptr;

#if !defined(_WIN32)
void before_fork() {
    service_mutex.lock();
    if (current_service) current_service->mutex().lock();
}
void after_fork_in_parent() {
    if (current_service) current_service->mutex().unlock();
    service_mutex.unlock();
}
void after_fork_in_child() {
    // The forking thread holds both locks in the child too; the old service's
    // lock stays taken with it, unused.
    if (current_service) current_service->close_descriptors_in_child();
    current_service = nullptr;
    service_mutex.unlock();
}
#endif

struct SERVICE_OWNER {
    ~SERVICE_OWNER() {
        std::lock_guard<std::mutex> lock(service_mutex);
        if (current_service && current_service->generation() == thr_fork_generation())
            delete current_service;
        current_service = nullptr;
    }
} service_owner;

LISTENER_SERVICE& listener_service() {
    std::lock_guard<std::mutex> lock(service_mutex);
#if !defined(_WIN32)
    static const bool fork_handlers =
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)fork_handlers;
#endif
    if (!current_service) current_service = new LISTENER_SERVICE;
    return *current_service;
}

void wait_until_ended(FAILURE_REASON_HANDLE& handle) {
    std::unique_lock<std::mutex> lock(handle.mutex);
    handle.state_changed.wait(lock, [&] { return handle.state == STATE::ENDED; });
}

}  // namespace

unsigned reason_listener_thread(FAILURE_REASON_HANDLE* handle) {
    if (!handle) LYR_INTERNAL_ERROR("handle != NULL");
    struct GIVE_UP_UNLESS_LISTENING {
        FAILURE_REASON_HANDLE& handle;
        bool listening = false;
        ~GIVE_UP_UNLESS_LISTENING() {
            if (!listening) set_state(handle, STATE::GAVE_UP);
        }
    } ready{*handle};

    if (!handle->wake || !handle->wake->valid()) return 0;
    bool in_use = false;
    ozk_sock::TCP_SOCKET listener = ozk_sock::listen_on(REASON_ADDRESS, REASON_PORT, &in_use);
    if (!listener.valid()) {
        std::lock_guard<std::mutex> lock(handle->mutex);
        handle->port_in_use = in_use;
        return 0;
    }
    struct PUBLISHED {
        FAILURE_REASON_HANDLE& handle;
        PUBLISHED(FAILURE_REASON_HANDLE& h, ozk_sock::NATIVE_SOCKET s) : handle(h) {
            handle.listening.store(s);
        }
        ~PUBLISHED() { handle.listening.store(ozk_sock::INVALID_NATIVE_SOCKET); }
    } published(*handle, listener.get());
    ready.listening = true;
    set_state(*handle, STATE::LISTENING);

    bool draining = false;
    clock::time_point deadline{};
    if (!wait_for_connection(*handle, listener, draining, deadline)) return 0;
    ozk_sock::TCP_SOCKET connection = ozk_sock::accept_connection(listener);
    if (!connection.valid()) return 0;
    if (wait_until_readable(*handle, connection, draining, deadline))
        receive_reasons(*handle, connection);
    ozk_sock::shutdown_send(connection);
    return 0;
}

REASON_LISTENER::REASON_LISTENER() : generation_(thr_fork_generation()) {
    turn_ = ozk_turn::MACHINE_TURN::take(REASON_TURN_NAME, REASON_TURN_LIMIT, REASON_TURN_NOTICE,
                                         print_wait_notice);
    if (turn_.state() == ozk_turn::TURN_STATE::TIMED_OUT) {
        window_ = WINDOW::TURN_TIMED_OUT;
        return;
    }
    // Without a turn to take (no means on this system) the window opens
    // uncoordinated, as it always could.
    if (!listener_service().open(handle_)) return;
    window_ = WINDOW::OPEN;
    std::unique_lock<std::mutex> lock(handle_.mutex);
    handle_.state_changed.wait_for(lock, REASON_READY_LIMIT,
                                   [this] { return handle_.state != STATE::STARTING; });
    if (handle_.state == STATE::GAVE_UP && handle_.port_in_use) window_ = WINDOW::PORT_IN_USE;
}

REASON_LISTENER::~REASON_LISTENER() {
    if (!finished_) close_window(true);
}

void REASON_LISTENER::close_window(bool success) {
    const bool handed_over = window_ == WINDOW::OPEN || window_ == WINDOW::PORT_IN_USE;
    // A forked child that goes on with its parent's call has no listener
    // thread to wait for.
    if (handed_over && generation_ == thr_fork_generation()) {
        request(handle_, success ? REQUEST::STOP : REQUEST::DRAIN);
        wait_until_ended(handle_);
    }
    turn_.release();
}

void REASON_LISTENER::finish(bool success, const std::string& function_name,
                             const std::string& file_name) {
    finished_ = true;
    close_window(success);
    if (success) return;
    post_failure(handle_, function_name, file_name);
    if (window_ == WINDOW::PORT_IN_USE)
        LYR_COMMON_MSG::print_msg(LYR_MSG_WARNING, 0,
                                  "the failure reasons of this call could not be received because "
                                  "%s:%s is in use by another program",
                                  REASON_ADDRESS, REASON_PORT);
    else if (window_ == WINDOW::TURN_TIMED_OUT)
        LYR_COMMON_MSG::print_msg(LYR_MSG_WARNING, 0,
                                  "the failure reasons of this call could not be received because "
                                  "another program's call kept %s:%s for more than %d s",
                                  REASON_ADDRESS, REASON_PORT,
                                  static_cast<int>(REASON_TURN_LIMIT.count() / 1000));
}

}  // namespace lyr_python
