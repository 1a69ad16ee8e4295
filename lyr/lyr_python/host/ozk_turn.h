// Turn-taking between all processes of one machine that share a resource the
// operating system cannot share for them, such as a fixed loopback port.
//
// A turn is named; at most one holder of a name exists at a time, whatever
// process or user holds it, and the operating system gives the turn back when
// its holder dies, so a crash or kill -9 leaves no stale lock.
//
//   Linux    a listening Unix socket bound to an abstract name. Abstract names
//            need no file and no permission, so every user can take part, and
//            they belong to the network namespace, exactly as the loopback
//            port that the turn guards does: processes in another namespace
//            have another port and another turn. A waiter connects to the
//            holder's socket and sleeps until that connection is reset, which
//            the kernel does when the holder closes the socket or dies.
//   Windows  a named mutex in the global namespace that every user may wait
//            on and release; a holder that dies abandons it, and the next
//            waiter gets it.
//
// Threads of one process exclude each other too. A thread that already holds
// a turn and asks for it again gets it at once, as a nested turn that gives
// nothing back, so a call made from inside a turn never waits for itself.
// A process forked inside a turn does not inherit it.
//
// Taking and giving back a turn costs a socket made and closed, several
// microseconds of kernel work. A holder that uses the turn again and again
// may keep it between uses, stepped out of it, as long as it gives it back
// as soon as anyone else asks: on Linux a waiter's connection makes the
// holder's socket readable (wanted_signal()), which the holder watches.
#ifndef LYR_PYTHON_HOST_OZK_TURN_H
#define LYR_PYTHON_HOST_OZK_TURN_H

#include "host_api.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ozk_turn {

enum class TURN_STATE {
    HELD,         ///< this caller holds the turn
    NESTED,       ///< this thread held it already; the outer holder gives it back
    TIMED_OUT,    ///< another holder kept it for the whole wait
    UNAVAILABLE,  ///< the system gave no means to take part (no socket, no mutex)
};

class LYR_HOST_API MACHINE_TURN {
public:
    MACHINE_TURN() = default;
    ~MACHINE_TURN() { release(); }
    MACHINE_TURN(MACHINE_TURN&& other) noexcept;
    MACHINE_TURN& operator=(MACHINE_TURN&& other) noexcept;
    MACHINE_TURN(const MACHINE_TURN&) = delete;
    MACHINE_TURN& operator=(const MACHINE_TURN&) = delete;

    /// Waits until the turn `name` is this caller's or `limit` has passed.
    /// When the caller is still waiting after `notice_after`, `on_long_wait`
    /// is called once, on the waiting thread.
    static MACHINE_TURN take(const char* name, std::chrono::milliseconds limit,
                             std::chrono::milliseconds notice_after,
                             const std::function<void()>& on_long_wait);

    TURN_STATE state() const { return state_; }
    /// For an UNAVAILABLE turn, the system's error number that refused it
    /// (errno, or GetLastError() on Windows); 0 otherwise.
    int error() const { return error_; }
    /// Gives the turn back (a nested or missing turn: nothing). Idempotent.
    void release();

    /// A held turn's descriptor that becomes readable once someone else, in
    /// this process or another, waits for the turn. -1 for a turn not held,
    /// and on Windows, where a named mutex cannot tell.
    std::intptr_t wanted_signal() const;
    /// Keeps a held turn without being inside it: a take on this thread then
    /// waits, and asks, like anyone else's, instead of nesting.
    void step_out();
    /// Enters a kept turn again, on the calling thread.
    void step_in();

private:
    std::intptr_t native_ = -1;  // the bound socket, or the mutex handle
    std::string name_;
    std::uint64_t generation_ = 0;
    TURN_STATE state_ = TURN_STATE::UNAVAILABLE;
    int error_ = 0;
};

}  // namespace ozk_turn

#endif
