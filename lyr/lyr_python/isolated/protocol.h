// The kinds of frame of the isolated lifetime, each the first byte of its
// frame. Three sockets, all SOCK_SEQPACKET:
//   control (host <-> worker, one per worker, at descriptor 3 in the worker)
//     host:   START build, environment                   once, first
//     worker: WORKER_READY build, pid | WORKER_FAILED text   once, after start-up
//     host:   REQUEST_CHILD      worker: CHILD pid + [call, status, pidfd] | NO_CHILD text
//   status (host <-> worker, one per call)
//     host:   KILL_CHILD (or closing it)                 worker: CHILD_ENDED wait-status
//   call (host <-> child, one per call)
//     host:   CALL operation, process state, time limit, descriptors, cwd,
//             environment, bin directory, arguments
//     child:  STATE_REFUSED text (nothing ran; a new worker is needed) or
//             MESSAGE ... (host answers ACK) ... then RESULT | INTERNAL_ERROR | FAILURE
//     child:  BLOCK_WANTED index, address, size (its bytearray for an argument
//             block)   host: BLOCK_WRITTEN written [, file where not written]
//     host:   LENT_FILE index (a lent block it may not read)   child: LENT_FILE [file]
//     host:   LENT_RELEASE index, bytes (copied so far; the child frees them)
//   rescue (child -> worker, through the worker's abstract socket): a child
//     whose script closed its call socket gets a copy of it back.
#ifndef LYR_PYTHON_ISOLATED_PROTOCOL_H
#define LYR_PYTHON_ISOLATED_PROTOCOL_H

#include <csignal>
#include <cstdint>

namespace lyr_python::isolated {

enum FRAME_KIND : std::uint8_t {
    WORKER_READY = 1,
    WORKER_FAILED,
    REQUEST_CHILD,
    CHILD,
    KILL_CHILD,
    CHILD_ENDED,
    CALL,
    MESSAGE,
    ACK,
    RESULT,
    INTERNAL_ERROR,
    FAILURE,
    LENT_FILE,
    LENT_RELEASE,
    START,
    NO_CHILD,
    STATE_REFUSED,
    BLOCK_WANTED,
    BLOCK_WRITTEN,
};

/// Where the worker finds its control socket.
inline constexpr int WORKER_CONTROL_FD = 3;

/// Which of the host's standard descriptors a CALL frame carries.
inline constexpr std::uint8_t HAS_STDIN = 1, HAS_STDOUT = 2, HAS_STDERR = 4, HAS_CWD = 8;

/// The signal that makes a call's child print the Python traceback of its
/// threads before it is stopped at its time limit.
inline int traceback_signal() { return SIGRTMAX - 1; }

}  // namespace lyr_python::isolated

#endif
