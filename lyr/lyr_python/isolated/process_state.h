// The host's process state that a call's child takes on, read on the
// calling thread at the moment of each call.
//
// A call's child is forked from a worker that was started long before, so
// everything a process inherits (credentials, limits, signals, umask, ...)
// is the worker's unless it crosses again with each call. Credentials are
// never taken on by a child: a worker that does not run as the host does now
// is replaced by one started from the host as it is (a root worker does not
// drop privileges on a host's behalf). The rest a child sets for itself; what
// it may not set (a lower nice value, a higher hard limit, another session)
// also asks for a new worker.
#ifndef LYR_PYTHON_ISOLATED_PROCESS_STATE_H
#define LYR_PYTHON_ISOLATED_PROCESS_STATE_H

#include "isolated/wire.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lyr_python::isolated {

/// Who the process is: ids, groups and capabilities.
struct CREDENTIALS {
    uid_t uid[3] = {};  // real, effective, saved
    gid_t gid[3] = {};
    std::vector<gid_t> groups;
    std::uint64_t capabilities[5] = {};  // inheritable, permitted, effective, bounding, ambient

    bool operator==(const CREDENTIALS& other) const;
    bool operator!=(const CREDENTIALS& other) const { return !(*this == other); }
};

/// What a child sets for itself before a call, and the credentials that
/// its worker must share (they do not cross).
struct PROCESS_STATE {
    CREDENTIALS credentials;
    mode_t umask = 022;
    rlimit limits[RLIM_NLIMITS] = {};
    int nice = 0;
    cpu_set_t affinity{};
    bool no_new_privs = false;
    pid_t process_group = 0;
    pid_t session = 0;
    std::uint64_t blocked = 0;  // bit n-1 for signal n, the calling thread's mask
    std::uint64_t ignored = 0;
};

/// This process's state as the calling thread sees it: one read of the
/// kernel's status file and a few system calls.
PROCESS_STATE current_process_state();

void write_process_state(WIRE_WRITER& out, const PROCESS_STATE& state);
PROCESS_STATE read_process_state(WIRE_READER& in);

/// Makes this process's state `wanted`, changing only what differs from
/// `now`. Empty when all of it could be taken on; otherwise what could not
/// ("setpriority: Permission denied"), with the process half changed.
/// `keep_unblocked` stays out of the blocked mask (0: none).
std::string take_on_process_state(const PROCESS_STATE& wanted, const PROCESS_STATE& now,
                                  int keep_unblocked);

}  // namespace lyr_python::isolated

#endif
