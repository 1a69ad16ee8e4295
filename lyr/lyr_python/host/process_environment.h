// The process environment around a call. A script's os.environ assignments
// reach the process environment; the host undoes them after the call, and
// the resident interpreter's os.environ is brought to what the host set
// before the next one.
#ifndef LYR_PYTHON_HOST_PROCESS_ENVIRONMENT_H
#define LYR_PYTHON_HOST_PROCESS_ENVIRONMENT_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ozk_py {

using ENVIRONMENT_MAP = std::map<std::string, std::string>;
/// Shared and never changed once read, so that two reads of the same
/// environment can be told equal by their pointers.
using ENVIRONMENT = std::shared_ptr<const ENVIRONMENT_MAP>;

/// The process environment now. Read twice a call, and a call usually sees
/// one of two environments (the host's, and the host's with the one variable
/// the call sets): a read that finds one of the last two again hands out the
/// same map.
ENVIRONMENT read_environment();

/// Brings the process environment back to `saved`. Returns the environment
/// as the call left it, which is what the interpreter's os.environ holds.
ENVIRONMENT restore_environment(const ENVIRONMENT& saved);

/// What turns `from` into `to`: (name, value) pairs, a null value removing
/// the name. The values point into `to`.
using ENVIRONMENT_CHANGES = std::vector<std::pair<std::string, const std::string*>>;
ENVIRONMENT_CHANGES environment_changes(const ENVIRONMENT& from, const ENVIRONMENT& to);

}  // namespace ozk_py

#endif
