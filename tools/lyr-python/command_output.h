// What lyr-python gives back: its exit statuses.
#ifndef LYR_PYTHON_TOOLS_COMMAND_OUTPUT_H
#define LYR_PYTHON_TOOLS_COMMAND_OUTPUT_H

namespace lyr_cli {

/// The run or the call failed.
inline constexpr int EXIT_FAILED = 1;
/// An unknown option, or a --call command line that does not parse.
inline constexpr int EXIT_USAGE = 2;
/// The library raised an internal error.
inline constexpr int EXIT_INTERNAL_ERROR = 70;

}  // namespace lyr_cli

#endif
