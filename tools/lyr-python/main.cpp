// lyr-python: runs a statement or a script through LYR_PYTHON_MGR exactly as
// a native tool would.
//
//   lyr-python -c "print(1)"
//   lyr-python mirel_sign --vky=k.vky
//   lyr-python ./tool.py a b
//   lyr-python --call query_opn_enum --opn_enum 7     (call_command.cpp)
//
// Exit status: 0 when the run succeeded, 1 when it failed or its output could
// not be written, 2 for an unknown option or a --call usage error, 70 after an
// internal error.
#include "call_command.h"
#include "call_operations.h"
#include "command_output.h"

#include "host/ozk_py.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using lyr_cli::EXIT_FAILED;
using lyr_cli::EXIT_INTERNAL_ERROR;
using lyr_cli::EXIT_USAGE;

const char* const PROGRAM = "lyr-python";

// Isolation needs Linux; elsewhere the library accepts only the other two.
#if defined(__linux__)
#define LIFETIMES "isolated|resident|fresh (default isolated)"
#else
#define LIFETIMES "resident|fresh (default resident)"
#endif

const char* const USAGE =
    "usage: lyr-python -c STATEMENT\n"
    "       lyr-python SCRIPT [ARG...]\n"
    "       lyr-python --call [--json] OPERATION [OPTION...]\n"
    "       lyr-python --version | --help\n"
    "\n"
    "SCRIPT is a default script name of the programmer tool (mirel_sign, ktool, ...)\n"
    "or a .py / .pyc file. It runs as __main__ with sys.argv = [path, ARG...];\n"
    "a failing script's reasons sent to 127.0.0.1:57343 are reported.\n"
    "\n"
    "--call runs one member of LYR_PYTHON_MGR (query_opn_enum, modify_bitstream, ...)\n"
    "with its arguments as options and prints what it returns;\n"
    "lyr-python --call --help lists the operations.\n"
    "\n"
    "Directories: LYR_PROGRAMMER_COMMON_DIR, LYR_PROGRAMMER_UNSHIPPED_DIR,\n"
    "LYR_PROGRAMMER_BIN_DIR.\n"
    "Interpreter: LYR_PYTHON_INTERPRETER=" LIFETIMES ".\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 unknown option or usage error,\n"
    "70 internal error.\n";

// What --version and --help print; a lost write fails them.
int print(const std::string& text) {
    return lyr_cli::status_after_output(0, lyr_cli::write_standard_output(text, PROGRAM));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) {
        if (std::strcmp(argv[1], "--version") == 0)
            return print(std::string("lyr-python ") + LYR_PYTHON_VERSION + "\nPython " +
                         py_version() + "\n");
        if (std::strcmp(argv[1], "--help") == 0) return print(USAGE);
        if (std::strcmp(argv[1], "--call") == 0)
            return lyr_cli::run_call_command(argc - 1, argv + 1);
        std::fprintf(stderr, "%s: unknown option %s\n", PROGRAM, argv[1]);
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }

    std::vector<char const*> arguments(argv + 1, argv + argc);
    arguments.push_back(nullptr);
    try {
        return lyr_cli::run_command_line(argc - 1, arguments.data()) ? 0 : EXIT_FAILED;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "Internal Error: %s\n", error.what());
        return EXIT_INTERNAL_ERROR;
    }
}
