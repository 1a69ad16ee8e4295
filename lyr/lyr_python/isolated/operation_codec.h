// How an operation crosses into a call's child process. Both sides come from
// the operation's description (operations/operation_list.h): the host side
// writes the arguments (and the current values of the out-parameters, so one
// the body leaves untouched comes back unchanged) and reads back the return
// value and the out-parameters; the child side reads the arguments, runs the
// operation's body in its own process and writes what it gave. One fold over
// the parameters does the writing and the reading, so the two agree on the
// order by construction.
#ifndef LYR_PYTHON_ISOLATED_OPERATION_CODEC_H
#define LYR_PYTHON_ISOLATED_OPERATION_CODEC_H

#include "isolated/wire.h"
#include "operations/operation_list.h"

#include <cstdint>
#include <functional>

namespace lyr_python::isolated {

/// The operation a CALL frame names: its row in the operations' table, or
/// SCRIPT_RUNNER for run_python_file, which has no row.
using OPERATION_CODE = std::uint32_t;
inline constexpr OPERATION_CODE SCRIPT_RUNNER = static_cast<OPERATION_CODE>(OPERATION_ID::COUNT);
constexpr OPERATION_CODE code_of(OPERATION_ID id) { return static_cast<OPERATION_CODE>(id); }

struct CALL_NAMES;
/// What the line about a call of row `id` that did not return names: the
/// row's script (its file name, without directory or extension) and
/// function, or the caller's where the row leaves them to the caller.
CALL_NAMES call_names(OPERATION_ID id, const CALL_NAMES& callers);

/// The host side: runs operation `ID` with the member's parameters in a
/// child and gives the member's result, the out-parameters written back.
template <OPERATION_ID ID>
typename ARGS<ID>::RESULT run_in_child(ARGS<ID>& args);
/// The host side of run_python_file.
bool run_script_runner_in_child(int argc, char const** argv);

/// Runs `operation` in this (child) process: reads its arguments from `in`,
/// runs its body and writes its return value to `result` and its
/// out-parameters (scalars only) to `outputs`, the latter also when the
/// body raises an internal error. Unknown operations throw WIRE_ERROR.
/// The body moves large blocks instead of copying them (CHILD_CALL_MOVES):
/// the host writes a bitstream straight into the script's bytearray,
/// asked on the call socket that `host_socket` gives, and a returned
/// bytearray that nothing else reaches is lent to the host as it is, in
/// place of the body's copy.
void run_operation_in_child(OPERATION_CODE operation, WIRE_READER& in, WIRE_WRITER& result,
                            WIRE_WRITER& outputs, std::function<int()> host_socket);

}  // namespace lyr_python::isolated

#include "isolated/isolated_call.h"

#endif
