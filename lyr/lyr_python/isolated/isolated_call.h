// The host side of the isolated lifetime: one call, run in a child process
// of the library's worker. See isolated_call.cpp (a call's conversation)
// and worker_pool.cpp (the workers) for the design.
#ifndef LYR_PYTHON_ISOLATED_ISOLATED_CALL_H
#define LYR_PYTHON_ISOLATED_ISOLATED_CALL_H

#include "isolated/operation_codec.h"
#include "isolated/wire.h"

#include <functional>
#include <string>

namespace lyr_python::isolated {

/// What the line about a call that did not return names: the script and
/// the function (empty for a whole script; both empty for a statement).
struct CALL_NAMES {
    std::string script;
    std::string function;
};

struct HOST_CALL {
    OPERATION_CODE operation;
    CALL_NAMES names;
    std::function<void(WIRE_WRITER&)> write_arguments;
    /// Reads the return value; runs only when the member returned.
    std::function<void(WIRE_READER&)> read_result;
    /// Reads the out-parameters; runs when the member returned or raised an
    /// internal error, never when the child ended without an answer.
    std::function<void(WIRE_READER&)> read_outputs;
};

/// True when LYR_PYTHON_INTERPRETER selects the isolated lifetime and this
/// process is not the worker or one of its children. An unknown value is an
/// internal error.
bool isolation_wanted();

/// Runs the call in a child. Returns when the child answered (the readers
/// have run), or after the one line that says how it ended without an
/// answer (crash, exit, time limit); rethrows an internal error of the
/// child as the same exception. A worker that cannot start is an internal
/// error whose text starts "Python worker process could not start".
void run_isolated(const HOST_CALL& call);

/// The worker's process id, or 0 when none runs (for tests).
int worker_process_id();

}  // namespace lyr_python::isolated

#endif
