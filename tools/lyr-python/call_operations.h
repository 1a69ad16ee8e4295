// The operations of lyr-python --call and the values a call gives back.
#ifndef LYR_PYTHON_TOOLS_CALL_OPERATIONS_H
#define LYR_PYTHON_TOOLS_CALL_OPERATIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace lyr_cli {

/// The bytes of a buffer the library returned; none for a null buffer.
using BUFFER = std::optional<std::string>;

/// One value a call gives back, of its type in lyr_python_mgr.h: a buffer, a
/// text, a 32-bit number or a flag.
using VALUE = std::variant<BUFFER, std::string, std::uint32_t, bool>;

/// A value under its name in lyr_python_mgr.h: "result" for the return value,
/// the parameter's own name for an out-parameter.
struct OUTPUT {
    std::string name;
    VALUE value;
};

/// What one operation's call gave: whether the member returned its failure
/// value, and the outputs it wrote, the return value first.
struct OPERATION_RESULT {
    bool succeeded = false;
    std::vector<OUTPUT> outputs;
};

/// A command line that parses but cannot be carried out (an input file that
/// cannot be read, a map entry given twice). Thrown before the library runs.
class INPUT_ERROR : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One operation: its subcommand, and the call it makes with the options
/// parsed into that subcommand.
struct OPERATION {
    CLI::App* command = nullptr;
    std::function<OPERATION_RESULT()> call;
    std::string out = "-";  // --out of an operation with a byte result: a file, or "-"
};

using OPERATIONS = std::vector<std::unique_ptr<OPERATION>>;

/// Adds one subcommand per public member of LYR_PYTHON_MGR to `call`.
void add_operations(CLI::App& call, OPERATIONS& operations);

/// LYR_PYTHON_MGR's script runner on `argc` elements of `argv`, which ends
/// with a null element: plain lyr-python's run, and --call run_python_file's.
bool run_command_line(int argc, char const** argv);

}  // namespace lyr_cli

#endif
