#include "reporting/failure_reason.h"

#include "host/lyr_common.h"
#include "reporting/internal_error.h"
#include "reporting/messages.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#  include <pthread.h>
#  include <unistd.h>
#endif

namespace lyr_python {

namespace {

using clock = std::chrono::steady_clock;

// One receive from `connection`. False while nothing has arrived yet.
bool receive_reasons(FAILURE_REASON_HANDLE& handle, const ozk_sock::TCP_SOCKET& connection) {
    std::vector<char> buffer(REASON_RECEIVE_LIMIT + 1, '\0');
    bool would_block = false;
    const long count =
        ozk_sock::receive_now(connection, buffer.data(), REASON_RECEIVE_LIMIT, would_block);
    if (would_block) return false;
    if (count > 0) {
        handle.reasons.assign(buffer.data(), static_cast<std::size_t>(count));
        handle.received = true;
    }
    ozk_sock::shutdown_send(connection);
    return true;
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

// The process's one listener thread. It parks between windows and, while a
// window is open, serves the window's sockets as they become readable. It is
// made at the first window, and again in a forked child, which has none of
// its parent's threads. All window state is guarded by its lock.
class LISTENER_SERVICE {
public:
    LISTENER_SERVICE() : generation_(thr_fork_generation()) {}
    ~LISTENER_SERVICE() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quitting_ = true;
        }
        watch_.wake();
        thread_.reset();  // joins
    }

    std::uint64_t generation() const { return generation_; }
    std::mutex& mutex() { return mutex_; }
    // In the parent, with the lock held across the fork.
    void forked() {
        if (window_) forked_in_window_ = true;
    }

    enum class OPENED { YES, PORT_IN_USE, NO };

    // Binds the port for `handle`'s window, on the calling thread, and shows
    // it to the listener thread. NO when a window is open already (a call
    // made from inside a call), or no listener can run.
    OPENED open(FAILURE_REASON_HANDLE& handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (window_ || !start_thread()) return OPENED::NO;
        handle.listening = ozk_sock::listen_on(REASON_ADDRESS, REASON_PORT, &handle.port_in_use);
        // A child forked inside the last window holds a copy of its port
        // until its fork handler has run, which may be a moment later.
        const auto child_limit = clock::now() + std::chrono::milliseconds(500);
        while (!handle.listening.valid() && handle.port_in_use && forked_in_window_ &&
               clock::now() < child_limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handle.listening =
                ozk_sock::listen_on(REASON_ADDRESS, REASON_PORT, &handle.port_in_use);
        }
        forked_in_window_ = false;
        if (!handle.listening.valid())
            return handle.port_in_use ? OPENED::PORT_IN_USE : OPENED::NO;
        window_ = &handle;
        ++serial_;
        watch_.add(handle.listening, serial_);
        return OPENED::YES;
    }

    // Closes `handle`'s window. With `drain`, it first takes what has arrived
    // or is queued, and waits at most REASON_DRAIN_LIMIT while a connection
    // is still open without having sent anything: the script has returned,
    // so no new connection will come.
    void close(FAILURE_REASON_HANDLE& handle, bool drain) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (drain) {
            step(handle);
            const auto deadline = clock::now() + REASON_DRAIN_LIMIT;
            heard_.wait_until(lock, deadline, [&] {
                return handle.received || handle.connections.empty();
            });
        }
        forget(handle);
    }

    // In a forked child: the descriptors of the parent's thread and window,
    // which no one in the child will close.
    void close_descriptors_in_child() {
#if !defined(_WIN32)
        watch_.close_in_child();
        if (!window_) return;
        if (window_->listening.valid()) ::close(static_cast<int>(window_->listening.release()));
        for (ozk_sock::TCP_SOCKET& connection : window_->connections)
            if (connection.valid()) ::close(static_cast<int>(connection.release()));
#endif
    }

private:
    bool start_thread() {
        if (thread_) return true;
        if (!watch_.valid()) return false;
        thread_ = std::make_unique<THR_SERVICE_THREAD>([this] { run(); }, "lyr-reasons");
        if (thread_->started()) return true;
        thread_.reset();
        return false;
    }

    // Takes what the window's sockets hold and watches what is still open.
    // Once a text has arrived the window has its reasons: nothing is watched
    // any more, and the connections are closed at once, so that a peer that
    // sends more than the limit gets an error instead of waiting for a reader.
    void step(FAILURE_REASON_HANDLE& handle) {
        const std::size_t known = handle.connections.size();
        for (std::size_t i = 0; i < known; ++i) watch_.remove(handle.connections[i]);
        watch_.remove(handle.listening);
        reason_listener_thread(&handle);
        if (handle.received) {
            handle.connections.clear();
            heard_.notify_all();
            return;
        }
        for (const ozk_sock::TCP_SOCKET& connection : handle.connections)
            watch_.add(connection, serial_);
        if (handle.connections.size() < REASON_CONNECTION_LIMIT)
            watch_.add(handle.listening, serial_);
        if (handle.connections.empty()) heard_.notify_all();
    }

    void forget(FAILURE_REASON_HANDLE& handle) {
        watch_.remove(handle.listening);
        for (const ozk_sock::TCP_SOCKET& connection : handle.connections) watch_.remove(connection);
        handle.connections.clear();
        handle.listening.close();  // the port is free from here on
        if (window_ == &handle) window_ = nullptr;
    }

    void run() {
        ozk_sock::SOCKET_LIBRARY library;  // for the thread's life
        for (;;) {
            const std::vector<std::uint64_t> tags = watch_.wait();
            std::lock_guard<std::mutex> lock(mutex_);
            if (quitting_) return;
            for (const std::uint64_t tag : tags)
                if (window_ && tag == serial_) step(*window_);  // else a closed window's
        }
    }

    const std::uint64_t generation_;
    std::mutex mutex_;
    std::condition_variable heard_;
    bool quitting_ = false;
    FAILURE_REASON_HANDLE* window_ = nullptr;
    bool forked_in_window_ = false;
    std::uint64_t serial_ = 0;
    ozk_sock::WATCH_SET watch_;
    std::unique_ptr<THR_SERVICE_THREAD> thread_;
};

// The service of this process, replaced in a forked child (there the
// parent's is left as it is: its lock and thread belong to the parent).
// Stopped and joined when the library is unloaded or the process exits.
std::mutex service_mutex;
LISTENER_SERVICE* current_service = nullptr;

#if !defined(_WIN32)
void before_fork() {
    service_mutex.lock();
    if (current_service) current_service->mutex().lock();
}
void after_fork_in_parent() {
    if (current_service) {
        current_service->forked();
        current_service->mutex().unlock();
    }
    service_mutex.unlock();
}
void after_fork_in_child() {
    // The old service's lock stays taken in the child, unused from now on.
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

}  // namespace

unsigned reason_listener_thread(FAILURE_REASON_HANDLE* handle) {
    if (!handle) LYR_INTERNAL_ERROR("handle != NULL");
    if (handle->received || !handle->listening.valid()) return 0;
    while (handle->connections.size() < REASON_CONNECTION_LIMIT) {
        ozk_sock::TCP_SOCKET connection = ozk_sock::accept_queued(handle->listening);
        if (!connection.valid()) break;
        handle->connections.push_back(std::move(connection));
    }
    auto& connections = handle->connections;
    for (auto it = connections.begin(); it != connections.end();) {
        if (!receive_reasons(*handle, *it)) {
            ++it;
            continue;
        }
        if (handle->received) return 0;
        it = connections.erase(it);  // closed, or failed, without a word
    }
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
    switch (listener_service().open(handle_)) {
        case LISTENER_SERVICE::OPENED::YES: window_ = WINDOW::OPEN; break;
        case LISTENER_SERVICE::OPENED::PORT_IN_USE: window_ = WINDOW::PORT_IN_USE; break;
        case LISTENER_SERVICE::OPENED::NO: window_ = WINDOW::NONE; break;
    }
}

REASON_LISTENER::~REASON_LISTENER() {
    if (!finished_) close_window(false);
}

void REASON_LISTENER::close_window(bool drain) {
    if (window_ == WINDOW::OPEN) {
        if (generation_ == thr_fork_generation()) {
            listener_service().close(handle_, drain);
        } else {
            // A forked child that goes on with its parent's call: the fork
            // handler closed the window's descriptors already.
            handle_.listening.release();
            for (ozk_sock::TCP_SOCKET& connection : handle_.connections) connection.release();
        }
    }
    turn_.release();
}

void REASON_LISTENER::finish(bool success, const std::string& function_name,
                             const std::string& file_name) {
    finished_ = true;
    close_window(!success);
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
