#include "reporting/failure_reason.h"

#include "host/lyr_common.h"
#include "reporting/internal_error.h"
#include "reporting/messages.h"

#include <cstring>
#include <vector>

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
                                       : ozk_sock::wait_readable(socket, &handle.wake, -1);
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
    const WAIT_RESULT result = ozk_sock::wait_readable(listener, &handle.wake, -1);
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
    handle.wake.signal();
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

    ozk_sock::SOCKET_LIBRARY library;
    if (!library.ok() || !handle->wake.valid()) return 0;
    ozk_sock::TCP_SOCKET listener = ozk_sock::listen_on(REASON_ADDRESS, REASON_PORT);
    if (!listener.valid()) return 0;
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

void finish_reason_listener(bool success, THR_HANDLE* thread, FAILURE_REASON_HANDLE* handle,
                            std::string function_name, std::string file_name) {
    request(*handle, success ? REQUEST::STOP : REQUEST::DRAIN);
    thr_thread_wait(*thread);
    *thread = 0;
    if (!success) post_failure(*handle, function_name, file_name);
}

REASON_LISTENER::REASON_LISTENER() {
    thread_ = thr_thread_create(reason_listener_thread, &handle_, 0);
    std::unique_lock<std::mutex> lock(handle_.mutex);
    if (thread_ == 0) {
        handle_.state = STATE::GAVE_UP;
        return;
    }
    handle_.state_changed.wait_for(lock, REASON_READY_LIMIT,
                                   [this] { return handle_.state != STATE::STARTING; });
}

REASON_LISTENER::~REASON_LISTENER() {
    if (finished_ || thread_ == 0) return;
    request(handle_, REQUEST::STOP);
    thr_thread_wait(thread_);
}

void REASON_LISTENER::finish(bool success, const std::string& function_name,
                             const std::string& file_name) {
    finished_ = true;
    if (thread_ == 0) {
        if (!success) post_failure(handle_, function_name, file_name);
        return;
    }
    finish_reason_listener(success, &thread_, &handle_, function_name, file_name);
}

}  // namespace lyr_python
