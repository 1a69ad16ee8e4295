// The process environment around a call. A script's os.environ assignments
// reach the process environment; the host undoes them after the call, and
// the resident interpreter's os.environ is brought to what the host set
// before the next one. Only what the call itself changed is undone: another
// host thread may set a variable while a call runs, and keeps it.
#ifndef LYR_PYTHON_HOST_PROCESS_ENVIRONMENT_H
#define LYR_PYTHON_HOST_PROCESS_ENVIRONMENT_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ozk_py {

using ENVIRONMENT_MAP = std::map<std::string, std::string>;
/// Shared and never changed once read, so that two reads of the same
/// environment can be told equal by their pointers.
using ENVIRONMENT = std::shared_ptr<const ENVIRONMENT_MAP>;

/// The process environment now. A read that finds one of the last two
/// environments again hands out the same map.
ENVIRONMENT read_environment();

/// (name, value) pairs, no value removing the name.
using ENVIRONMENT_CHANGES = std::vector<std::pair<std::string, std::optional<std::string>>>;
/// What turns `from` into `to`.
ENVIRONMENT_CHANGES environment_changes(const ENVIRONMENT& from, const ENVIRONMENT& to);

/// The variables the current call set or removed, each with the value it
/// had before the call's first change. One per process, like the call; its
/// members run with the GIL held, or with no interpreter up.
class CALL_ENVIRONMENT {
public:
    /// Before the call changes `name`.
    void note_change(const std::string& name);
    /// When the change has already happened (the interpreter's start-up).
    void note_change(const std::string& name, std::optional<std::string> before);
    void note_changes_since(const ENVIRONMENT& before);
    /// Sets `name` for the rest of the call only.
    void set_for_call(const std::string& name, const std::string& value);
    /// Puts every noted variable back and forgets them. Returns their names.
    std::vector<std::string> end_call();

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> noted_;
};

CALL_ENVIRONMENT& call_environment();

}  // namespace ozk_py

#endif
