// The failure-reason channel: while a script runs, a listener thread accepts
// one loopback connection on port 57343 and keeps the text the script sends
// (at most 2048 bytes, reasons joined by REASON_SEPARATOR). After a failed
// call the reasons are posted behind the execution-failure message.
//
// The listener is listening before the script runs, so no reason sent while
// the function runs is refused. It is never killed: the completion wakes it
// and joins it. After a failure the completion takes what has already
// arrived or is queued and waits at most half a second for a receive that is
// under way; after a success it does not wait at all.
#ifndef LYR_PYTHON_REPORTING_FAILURE_REASON_H
#define LYR_PYTHON_REPORTING_FAILURE_REASON_H

#include "host/ozk_sock.h"
#include "host/ozk_thr.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace lyr_python {

inline constexpr const char* REASON_SEPARATOR = " !@#$^&*() ";
inline constexpr const char* REASON_ADDRESS = "127.0.0.1";
inline constexpr const char* REASON_PORT = "57343";
inline constexpr std::size_t REASON_RECEIVE_LIMIT = 2048;
/// How long a failed call's completion waits for a receive under way.
inline constexpr std::chrono::milliseconds REASON_DRAIN_LIMIT{500};
/// How long an operation waits for its listener to be ready.
inline constexpr std::chrono::milliseconds REASON_READY_LIMIT{1000};

/// What the operation and its listener thread share.
struct FAILURE_REASON_HANDLE {
    bool received = false;
    std::string reasons;

    enum class STATE { STARTING, LISTENING, GAVE_UP };
    enum class REQUEST { NONE, STOP, DRAIN };
    std::mutex mutex;
    std::condition_variable state_changed;
    STATE state = STATE::STARTING;
    REQUEST request = REQUEST::NONE;
    std::chrono::steady_clock::time_point drain_deadline{};
    ozk_sock::WAKE_SIGNAL wake;
};

/// The listener thread's body; always returns 0.
unsigned reason_listener_thread(FAILURE_REASON_HANDLE* handle);

/// Ends the listener (see above), then after a failure posts the
/// execution-failure message (file form when `function_name` is empty) and
/// one reason message per piece of the received text.
void finish_reason_listener(bool success, THR_HANDLE* thread, FAILURE_REASON_HANDLE* handle,
                            std::string function_name, std::string file_name);

/// One call's listener: started by the constructor, which returns once the
/// listener listens or has given up; finish() completes it. If the call
/// unwinds instead, the destructor stops and joins the thread, posting
/// nothing.
class REASON_LISTENER {
public:
    REASON_LISTENER();
    ~REASON_LISTENER();
    REASON_LISTENER(const REASON_LISTENER&) = delete;
    REASON_LISTENER& operator=(const REASON_LISTENER&) = delete;

    void finish(bool success, const std::string& function_name, const std::string& file_name);

private:
    FAILURE_REASON_HANDLE handle_;
    THR_HANDLE thread_ = 0;
    bool finished_ = false;
};

}  // namespace lyr_python

#endif
