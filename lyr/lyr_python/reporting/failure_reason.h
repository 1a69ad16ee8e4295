// The failure-reason channel: while a script runs, the library listens on
// 127.0.0.1:57343 for the text the script sends (at most 2048 bytes, reasons
// joined by REASON_SEPARATOR). After a failed call the reasons are posted
// behind the execution-failure message.
//
// The port is one per machine, so every process that uses the library takes
// its turn before it listens (see ozk_turn.h): two calls' listening windows
// never overlap, on one machine, whatever process or user makes them, and a
// script's reasons reach its own call only. A call that waits for its turn
// says so after a second; after REASON_TURN_LIMIT it runs without listening.
// A call that cannot take part in the turns (the system refuses the turn's
// socket, say for want of descriptors) does not listen either: its window
// could hear another process's script.
// Between its calls a process keeps the turn while no one asks for it, at
// most REASON_TURN_KEEP unasked.
//
// The call binds the port for its window itself, before the script runs, so
// no reason sent while the function runs is refused. One thread of the
// process serves every window in turn while its script runs, so that a
// script's send never waits for a reader; between windows it parks. A window
// that nothing connected to is closed by the call alone, with no hand-over. After a failure the completion takes what has already arrived or
// is queued and waits at most half a second for a receive that is under way;
// after a success it does not wait at all.
#ifndef LYR_PYTHON_REPORTING_FAILURE_REASON_H
#define LYR_PYTHON_REPORTING_FAILURE_REASON_H

#include "host/ozk_sock.h"
#include "host/ozk_thr.h"
#include "host/ozk_turn.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lyr_python {

inline constexpr const char* REASON_SEPARATOR = " !@#$^&*() ";
inline constexpr const char* REASON_ADDRESS = "127.0.0.1";
inline constexpr const char* REASON_PORT = "57343";
inline constexpr std::size_t REASON_RECEIVE_LIMIT = 2048;
/// How long a failed call's completion waits while a connection is open
/// without having sent anything.
inline constexpr std::chrono::milliseconds REASON_DRAIN_LIMIT{500};
/// The machine-wide turn for the port, and how long a call waits for it:
/// after REASON_TURN_NOTICE it says that it waits, after REASON_TURN_LIMIT it
/// runs without listening.
inline constexpr const char* REASON_TURN_NAME = "lyr_python failure-reason port 127.0.0.1:57343";
inline constexpr std::chrono::milliseconds REASON_TURN_NOTICE{1000};
inline constexpr std::chrono::milliseconds REASON_TURN_LIMIT{60000};
/// How long a process keeps the turn after its last window while no one
/// asks for it; anyone who asks gets it at once (see failure_reason.cpp).
inline constexpr std::chrono::milliseconds REASON_TURN_KEEP{100};

/// One call's window: the port while it is open, the connections made to it,
/// and the text that the first of them to send anything delivered. Guarded
/// by the listener's lock; the listener thread and the call both act on it.
struct FAILURE_REASON_HANDLE {
    bool received = false;
    std::string reasons;

    ozk_sock::TCP_SOCKET listening;
    /// Connected and not yet heard from. Every connection is served, so that
    /// a peer that connects and sends nothing cannot stand in for the script.
    std::vector<ozk_sock::TCP_SOCKET> connections;
    /// The port could not be bound because another socket has it.
    bool port_in_use = false;
    /// Why the window or the turn could not be had: the system's error
    /// number, 0 when it gave none.
    int open_error = 0;
};

/// How many connections one window holds at a time; later ones wait queued.
inline constexpr std::size_t REASON_CONNECTION_LIMIT = 16;

/// One step of a window, never blocking: accepts what is queued, then
/// receives once from each connection that has something, until one has
/// delivered a text; a connection that closes or fails is dropped.
/// Returns 0.
unsigned reason_listener_thread(FAILURE_REASON_HANDLE* handle);

/// One call's listener. The constructor takes the machine's turn for the
/// port (waiting, see above, unless the process kept it) and opens the
/// window, binding the port on the calling thread; finish() closes the
/// window, leaves the turn to be kept or handed on and, after a failure, posts the execution-failure message (file
/// form when `function_name` is empty), one reason message per piece of the
/// received text, and a warning when the reasons could not be received. If
/// the call unwinds instead, the destructor closes the window, posting
/// nothing.
class REASON_LISTENER {
public:
    REASON_LISTENER();
    ~REASON_LISTENER();
    REASON_LISTENER(const REASON_LISTENER&) = delete;
    REASON_LISTENER& operator=(const REASON_LISTENER&) = delete;

    void finish(bool success, const std::string& function_name, const std::string& file_name);

private:
    enum class WINDOW { OPEN, NONE, NO_LISTENER, PORT_IN_USE, TURN_TIMED_OUT, TURN_UNAVAILABLE };
    void warn_unheard() const;
    void close_window(bool drain);

    FAILURE_REASON_HANDLE handle_;
    bool owns_turn_ = false;
    WINDOW window_ = WINDOW::NONE;
    std::uint64_t generation_ = 0;
    bool finished_ = false;
};

}  // namespace lyr_python

#endif
