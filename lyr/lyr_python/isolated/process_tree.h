// Stopping a call's process and everything it started.
#ifndef LYR_PYTHON_ISOLATED_PROCESS_TREE_H
#define LYR_PYTHON_ISOLATED_PROCESS_TREE_H

#include <string>
#include <sys/types.h>

namespace lyr_python::isolated {

/// Kills the process of `pidfd` (whose id is `pid`) and its descendants.
/// Each is stopped first and its children read only once it has stopped, so
/// none can fork past the walk; then all are killed at once. The process is
/// a subreaper, so what its script started and left (a daemon) is still
/// below it.
void kill_process_tree(int pidfd, pid_t pid);

/// Sends `signal_number` to the process of `pidfd`; false when it is gone.
bool signal_process(int pidfd, int signal_number);

/// Waits up to `limit_ms` for the process of `pidfd` to end.
bool wait_for_end(int pidfd, int limit_ms);

/// The whole text of a small file such as one of /proc; "" when it cannot
/// be read.
std::string read_small_file(const std::string& path);

}  // namespace lyr_python::isolated

#endif
