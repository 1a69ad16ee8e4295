// What lyr-python gives back: its exit statuses, and standard output written
// so that a lost write is a failure, as it is for python3.
#ifndef LYR_PYTHON_TOOLS_COMMAND_OUTPUT_H
#define LYR_PYTHON_TOOLS_COMMAND_OUTPUT_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace lyr_cli {

/// The run or the call failed, or what it printed could not be written.
inline constexpr int EXIT_FAILED = 1;
/// An unknown option, or a --call command line that does not parse.
inline constexpr int EXIT_USAGE = 2;
/// The library raised an internal error.
inline constexpr int EXIT_INTERNAL_ERROR = 70;

/// Writes `text` to standard output and flushes it. When it does not all
/// arrive (a full device, a broken pipe with SIGPIPE ignored, ...), prints
/// "PROGRAM: cannot write standard output: REASON" on standard error and
/// returns false.
inline bool write_standard_output(const std::string& text, const char* program) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                         std::fflush(stdout) == 0;
    if (written) return true;
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write standard output%s%s\n", program, error ? ": " : "",
                 error ? std::strerror(error) : "");
    std::fflush(stderr);
    return false;
}

/// The exit status after standard output was or was not written: a lost
/// write fails a run that had succeeded; another failure keeps its status.
inline int status_after_output(int status, bool written) {
    return written || status != 0 ? status : EXIT_FAILED;
}

}  // namespace lyr_cli

#endif
