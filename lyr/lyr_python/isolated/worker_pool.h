// The isolated lifetime's workers, as a call's conversation sees them: a
// call counts as running on one of them and leases a child of it. See
// worker_pool.cpp for the design.
#ifndef LYR_PYTHON_ISOLATED_WORKER_POOL_H
#define LYR_PYTHON_ISOLATED_WORKER_POOL_H

#include "isolated/process_state.h"
#include "isolated/wire.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lyr_python::isolated {

/// A spare child handed out for one call.
struct CHILD_LEASE {
    pid_t pid = 0;
    UNIQUE_FD call;
    UNIQUE_FD status;
    UNIQUE_FD pidfd;
    pid_t worker = 0;
    // What the status socket said: how the child ended, or that the worker
    // went away (the child may live on and answer all the same).
    std::optional<int> wait_status;
    bool worker_gone = false;
};

/// Counts a call as running on the least busy worker from construction to
/// destruction.
class RUNNING_CALL {
public:
    RUNNING_CALL();
    ~RUNNING_CALL();
    RUNNING_CALL(const RUNNING_CALL&) = delete;
    RUNNING_CALL& operator=(const RUNNING_CALL&) = delete;
    /// A child of a worker that runs as the host does now; `refused_by`
    /// names a worker to retire first (its child could not take on the
    /// host's state).
    CHILD_LEASE lease_child(const CREDENTIALS& credentials, pid_t refused_by = 0);

private:
    std::size_t index_;
};

/// An internal error "Python call process failed: WHY".
[[noreturn]] void call_machinery_failed(const std::string& why);

/// "was ended by signal 11 (SIGSEGV, Segmentation fault)", "exited with status 3".
std::string how_it_ended(int wait_status);

/// The host's environment as it is now.
std::vector<std::string> environment_now();

}  // namespace lyr_python::isolated

#endif
