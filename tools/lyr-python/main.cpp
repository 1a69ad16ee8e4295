// lyr-python: runs a statement or a script through LYR_PYTHON_MGR exactly as
// a native tool would.
//
//   lyr-python -c "print(1)"
//   lyr-python mirel_sign --vky=k.vky
//   lyr-python ./tool.py a b
//   lyr-python --call query_opn_enum --opn_enum 7     (call_command.cpp)
//
// Exit status: 0 when the run succeeded, 1 when it failed, 2 for an unknown
// option or a --call usage error, 70 after an internal error.
#include "call_command.h"
#include "command_output.h"
#include "lyr_python_mgr.h"

#include "host/ozk_py.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

using lyr_cli::EXIT_FAILED;
using lyr_cli::EXIT_INTERNAL_ERROR;
using lyr_cli::EXIT_USAGE;

void print_usage(std::FILE* stream) {
    std::fputs(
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
        "LYR_PROGRAMMER_BIN_DIR. Interpreter: LYR_PYTHON_INTERPRETER=resident|fresh.\n"
        "\n"
        "Exit status: 0 success, 1 failure, 2 unknown option or usage error,\n"
        "70 internal error.\n",
        stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) {
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("lyr-python %s\nPython %s\n", LYR_PYTHON_VERSION, py_version());
            return 0;
        }
        if (std::strcmp(argv[1], "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--call") == 0)
            return lyr_cli::run_call_command(argc - 1, argv + 1);
        std::fprintf(stderr, "lyr-python: unknown option %s\n", argv[1]);
        print_usage(stderr);
        return EXIT_USAGE;
    }

    std::vector<char const*> arguments(argv + 1, argv + argc);
    arguments.push_back(nullptr);
    try {
        return LYR_PYTHON_MGR::run_python_file(argc - 1, arguments.data()) ? 0 : EXIT_FAILED;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "Internal Error: %s\n", error.what());
        return EXIT_INTERNAL_ERROR;
    }
}
