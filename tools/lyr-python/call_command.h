// lyr-python --call: one member of LYR_PYTHON_MGR called from the shell with
// the arguments a native tool would give it, and its results printed.
#ifndef LYR_PYTHON_TOOLS_CALL_COMMAND_H
#define LYR_PYTHON_TOOLS_CALL_COMMAND_H

namespace lyr_cli {

/// Runs `lyr-python --call ARG...`; argv[0] is the "--call" itself.
/// Returns the exit status (command_output.h).
int run_call_command(int argc, char** argv);

}  // namespace lyr_cli

#endif
