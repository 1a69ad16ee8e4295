#include "reporting/failure_reason.h"

#include "host/lyr_common.h"
#include "reporting/messages.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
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

// ": " and the system's text for `error`, or nothing when it gave none.
std::string system_error_text(int error) {
    if (error == 0) return "";
    return ": " + std::system_category().message(error);
}

void print_wait_notice() {
    LYR_COMMON_MSG::print_msg(LYR_MSG_INFO, 0,
                              "waiting for another program's call on %s:%s to end (at most %d s)",
                              REASON_ADDRESS, REASON_PORT,
                              static_cast<int>(REASON_TURN_LIMIT.count() / 1000));
}

// Reported by the watch set when another process, or another thread of this
// one, asks for the turn that this process keeps. Window serials count up
// from 1, and the set's own wake-up has the tag above this one.
constexpr std::uint64_t TURN_ASKED_FOR = ~std::uint64_t(0) - 1;

// The process's one listener thread. It parks between windows and, while a
// window is open, serves the window's sockets as they become readable. It is
// made at the first window, and again in a forked child, which has none of
// its parent's threads. All window and turn state is guarded by its lock.
//
// Taking the machine's turn and giving it back cost a socket made and closed
// per call, as much kernel work as the window itself, so the service keeps
// the turn between windows and hands it on only when someone asks for it:
// at once between windows, else as the window closes. Unasked, it goes back
// after REASON_TURN_KEEP without a window, so that a process stopped in a
// debugger soon after a call holds up no one for longer than that.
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

    enum class OPENED { YES, NESTED, NO, PORT_IN_USE, TURN_TIMED_OUT, TURN_UNAVAILABLE };

    // Takes the turn for the calling thread's call, and binds the port for
    // `handle`'s window, on the calling thread, and shows it to the listener
    // thread. NESTED when a window of this thread's is open already (a call
    // made from inside a call, which that window hears); NO when no listener
    // can run or the port cannot be listened on, with the system's reason in
    // `handle.open_error`, as for TURN_UNAVAILABLE. `owns_turn` tells whether
    // the call has to leave the turn (leave_turn()) when it ends.
    OPENED open(FAILURE_REASON_HANDLE& handle, bool& owns_turn) {
        std::unique_lock<std::mutex> lock(mutex_);
        owns_turn = false;
        if (!start_thread(handle.open_error)) return OPENED::NO;
        const CLAIM claim = claim_kept_turn();
        if (claim == CLAIM::CLAIMED) owns_turn = true;
        if (claim == CLAIM::NONE) {
            lock.unlock();
            ozk_turn::MACHINE_TURN fresh = ozk_turn::MACHINE_TURN::take(
                REASON_TURN_NAME, REASON_TURN_LIMIT, REASON_TURN_NOTICE, print_wait_notice);
            lock.lock();
            if (fresh.state() == ozk_turn::TURN_STATE::TIMED_OUT) return OPENED::TURN_TIMED_OUT;
            // Without the turn the port may be another process's window
            // between its turn and its bind, and this one would hear that
            // process's script: no window at all.
            if (fresh.state() == ozk_turn::TURN_STATE::UNAVAILABLE) {
                handle.open_error = fresh.error();
                return OPENED::TURN_UNAVAILABLE;
            }
            // Else held, or nested in a turn that this thread holds itself.
            if (fresh.state() == ozk_turn::TURN_STATE::HELD) {
                adopt(std::move(fresh));
                owns_turn = true;
            }
        }
        if (window_) return OPENED::NESTED;
        handle.listening = ozk_sock::listen_on(REASON_ADDRESS, REASON_PORT, &handle.port_in_use,
                                               &handle.open_error);
        // A child forked inside the last window holds a copy of its port
        // until its fork handler has run, which may be a moment later.
        const auto child_limit = clock::now() + std::chrono::milliseconds(500);
        while (!handle.listening.valid() && handle.port_in_use && forked_in_window_ &&
               clock::now() < child_limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            handle.listening = ozk_sock::listen_on(REASON_ADDRESS, REASON_PORT,
                                                   &handle.port_in_use, &handle.open_error);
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

    // The end of the calling thread's call: the turn is kept for the next
    // one, unless someone asked for it meanwhile or it cannot tell.
    void leave_turn() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!turn_busy_ || turn_user_ != std::this_thread::get_id()) return;
        turn_busy_ = false;
        turn_user_ = std::thread::id();
        turn_.step_out();
        if (turn_wanted_ || turn_.wanted_signal() < 0)
            give_back_turn();
        else
            turn_idle_since_ = clock::now();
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
    // The kept turn, for the calling thread, when no call is using it. A
    // call of another thread that uses it meanwhile is waited for as any
    // other holder: the fresh take asks, and gets it as that call ends.
    enum class CLAIM { CLAIMED, NESTED, NONE };
    CLAIM claim_kept_turn() {
        if (turn_.state() != ozk_turn::TURN_STATE::HELD) return CLAIM::NONE;
        if (turn_busy_)
            return turn_user_ == std::this_thread::get_id() ? CLAIM::NESTED : CLAIM::NONE;
        turn_busy_ = true;
        turn_user_ = std::this_thread::get_id();
        turn_.step_in();
        return CLAIM::CLAIMED;
    }

    void adopt(ozk_turn::MACHINE_TURN&& fresh) {
        turn_ = std::move(fresh);
        turn_busy_ = true;
        turn_user_ = std::this_thread::get_id();
        turn_wanted_ = false;
        turn_watched_ = turn_.wanted_signal() >= 0;
        if (!turn_watched_) return;
        watch_.add(turn_.wanted_signal(), TURN_ASKED_FOR);
        watch_.wake();  // so that the thread's wait ends in time to give it back
    }

    void give_back_turn() {
        if (turn_watched_) watch_.remove(turn_.wanted_signal());
        turn_watched_ = false;
        turn_wanted_ = false;
        turn_.release();
    }

    void turn_asked_for() {
        if (turn_.state() != ozk_turn::TURN_STATE::HELD) return;
        if (!turn_busy_) return give_back_turn();
        // Level-triggered: it stays readable until the turn is given back.
        if (turn_watched_) watch_.remove(turn_.wanted_signal());
        turn_watched_ = false;
        turn_wanted_ = true;
    }

    // How long the thread may wait before it must look at the kept turn.
    int turn_timeout_ms() {
        if (turn_.state() != ozk_turn::TURN_STATE::HELD || !turn_watched_) return -1;
        if (turn_busy_) return static_cast<int>(REASON_TURN_KEEP.count());
        const auto left = turn_idle_since_ + REASON_TURN_KEEP - clock::now();
        if (left <= clock::duration::zero()) {
            give_back_turn();
            return -1;
        }
        return static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
               1;
    }

    // Tried again at every window while it fails: what was short (threads,
    // descriptors) may be there by the next call.
    bool start_thread(int& error) {
        if (thread_) return true;
        if (!watch_.open()) {
            error = watch_.error();
            return false;
        }
        thread_ = std::make_unique<THR_SERVICE_THREAD>([this] { run(); }, "lyr-reasons");
        if (thread_->started()) return true;
        error = thread_->error();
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
        for (const ozk_sock::TCP_SOCKET& connection : handle.connections) watch_.remove(connection);
        handle.connections.clear();
        // The port is free from here on.
        watch_.close_watched(handle.listening, forked_in_window_);
        if (window_ == &handle) window_ = nullptr;
    }

    void run() {
        ozk_sock::SOCKET_LIBRARY library;  // for the thread's life
        int timeout_ms = -1;
        for (;;) {
            const std::vector<std::uint64_t> tags = watch_.wait(timeout_ms);
            std::lock_guard<std::mutex> lock(mutex_);
            if (quitting_) return;
            for (const std::uint64_t tag : tags) {
                if (tag == TURN_ASKED_FOR)
                    turn_asked_for();
                else if (window_ && tag == serial_)
                    step(*window_);  // else a closed window's
            }
            timeout_ms = turn_timeout_ms();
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
    // The turn while this process keeps it; `turn_busy_` while a call of
    // `turn_user_` uses it, `turn_wanted_` once someone asked meanwhile.
    ozk_turn::MACHINE_TURN turn_;
    bool turn_busy_ = false;
    std::thread::id turn_user_;
    bool turn_wanted_ = false;
    bool turn_watched_ = false;
    clock::time_point turn_idle_since_;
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

#if !defined(_WIN32)
// Registered when the library is loaded, so before the call lock registers its
// own at the first call. Fork handlers registered later prepare first: a fork
// then waits for another thread's call to end before it takes these locks,
// which that call still needs to finish its window.
const bool fork_handlers_registered =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
#endif

LISTENER_SERVICE& listener_service() {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (!current_service) current_service = new LISTENER_SERVICE;
    return *current_service;
}

}  // namespace

unsigned reason_listener_thread(FAILURE_REASON_HANDLE* handle) {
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
    switch (listener_service().open(handle_, owns_turn_)) {
        case LISTENER_SERVICE::OPENED::YES: window_ = WINDOW::OPEN; break;
        // The outer call's window hears this call's script.
        case LISTENER_SERVICE::OPENED::NESTED: window_ = WINDOW::NONE; break;
        case LISTENER_SERVICE::OPENED::NO: window_ = WINDOW::NO_LISTENER; break;
        case LISTENER_SERVICE::OPENED::PORT_IN_USE: window_ = WINDOW::PORT_IN_USE; break;
        case LISTENER_SERVICE::OPENED::TURN_TIMED_OUT: window_ = WINDOW::TURN_TIMED_OUT; break;
        case LISTENER_SERVICE::OPENED::TURN_UNAVAILABLE: window_ = WINDOW::TURN_UNAVAILABLE; break;
    }
}

REASON_LISTENER::~REASON_LISTENER() {
    if (!finished_) close_window(false);
}

void REASON_LISTENER::close_window(bool drain) {
    if (generation_ != thr_fork_generation()) {
        // A forked child that goes on with its parent's call: the fork
        // handlers closed the window's descriptors and the turn already.
        handle_.listening.release();
        for (ozk_sock::TCP_SOCKET& connection : handle_.connections) connection.release();
        return;
    }
    if (window_ == WINDOW::OPEN) listener_service().close(handle_, drain);
    if (owns_turn_) listener_service().leave_turn();
    owns_turn_ = false;
}

void REASON_LISTENER::finish(bool success, const std::string& function_name,
                             const std::string& file_name) {
    finished_ = true;
    close_window(!success);
    if (success) return;
    post_failure(handle_, function_name, file_name);
    warn_unheard();
}

// After a failure's messages: one line when the call could not have heard
// its script's reasons.
void REASON_LISTENER::warn_unheard() const {
    constexpr const char* UNHEARD = "the failure reasons of this call could not be received because ";
    const std::string why = system_error_text(handle_.open_error);
    switch (window_) {
    case WINDOW::OPEN:
    case WINDOW::NONE:
        return;
    case WINDOW::NO_LISTENER:
        LYR_COMMON_MSG::print_msg(LYR_MSG_WARNING, 0, "%sno listener could be opened on %s:%s%s",
                                  UNHEARD, REASON_ADDRESS, REASON_PORT, why.c_str());
        return;
    case WINDOW::PORT_IN_USE:
        LYR_COMMON_MSG::print_msg(LYR_MSG_WARNING, 0, "%s%s:%s is in use by another program",
                                  UNHEARD, REASON_ADDRESS, REASON_PORT);
        return;
    case WINDOW::TURN_TIMED_OUT:
        LYR_COMMON_MSG::print_msg(LYR_MSG_WARNING, 0,
                                  "%sanother program's call kept %s:%s for more than %d s", UNHEARD,
                                  REASON_ADDRESS, REASON_PORT,
                                  static_cast<int>(REASON_TURN_LIMIT.count() / 1000));
        return;
    case WINDOW::TURN_UNAVAILABLE:
        LYR_COMMON_MSG::print_msg(LYR_MSG_WARNING, 0,
                                  "%sthe machine-wide turn for %s:%s could not be taken%s", UNHEARD,
                                  REASON_ADDRESS, REASON_PORT, why.c_str());
        return;
    }
}

}  // namespace lyr_python
