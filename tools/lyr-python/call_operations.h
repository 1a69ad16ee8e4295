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
#include <vector>

namespace lyr_cli {

/// One value a call hands back: its return value ("result") or one of its
/// out-parameters, named as in lyr_python_mgr.h.
struct CALL_VALUE {
    enum class KIND { BYTES, TEXT, NUMBER, FLAG };
    std::string name;
    KIND kind = KIND::TEXT;
    std::optional<std::string> bytes;  // BYTES; empty optional for a null buffer
    std::string text;                  // TEXT
    std::uint32_t number = 0;          // NUMBER
    bool flag = false;                 // FLAG
};

/// `bytes` is empty for a null buffer.
CALL_VALUE bytes_value(const char* name, std::optional<std::string> bytes);
CALL_VALUE text_value(const char* name, std::string text);
CALL_VALUE number_value(const char* name, std::uint32_t number);
CALL_VALUE flag_value(const char* name, bool flag);

/// What one call gave: whether it returned its operation's failure value,
/// and the values it wrote, the return value first.
struct CALL_OUTCOME {
    bool succeeded = false;
    std::vector<CALL_VALUE> values;
};

/// A command line that parses but cannot be carried out (an input file that
/// cannot be read, a map entry given twice). Thrown before the library runs.
class INPUT_ERROR : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One operation: its command-line form and the call it makes.
struct OPERATION {
    CLI::App* command = nullptr;
    std::function<CALL_OUTCOME()> call;
    bool has_byte_result = false;
    std::string out = "-";  // --out: a file, or "-" for standard output
};

using OPERATIONS = std::vector<std::unique_ptr<OPERATION>>;

/// Adds one subcommand per public member of LYR_PYTHON_MGR to `call`.
void add_operations(CLI::App& call, OPERATIONS& operations);

}  // namespace lyr_cli

#endif
